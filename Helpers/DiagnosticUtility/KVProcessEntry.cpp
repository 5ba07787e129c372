#include "KVProcessEntry.h"

#include "GWLogger.h"
#include "KVDiagnosticUtilityMain.h"

#include <csignal>
#include <cstring>
#include <exception>

bool GWRespawnIfNeeded(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "-respawn") == 0) {
            GWSyslog("re-spawn to 32-bit was unsuccessful");
            return true;
        }
    }
    // No older system to re-execute for on this platform.
    return false;
}

namespace {

// Nothing past main may end the process through std::terminate: an abort
// would leave a core file and a status that reads as a crash, and no line
// saying what went wrong.
void logEscapedException(const char* what) noexcept
{
    try {
        GWLog(kGWLogLevelError, nullptr, "exception: %@", what);
    } catch (...) {
    }
}

}  // namespace

int KVProcessMain(int argc, char** argv, char** envp, KVModeDispatcher dispatcher)
{
    // Writing to a closed pipe (a reader that went away) must fail the write,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        GWLogger::preinit();
        GWRespawnIfNeeded(argc, argv);
        return dispatcher(argc, argv, envp);
    } catch (const std::exception& exception) {
        logEscapedException(exception.what());
    } catch (...) {
        logEscapedException("unknown exception");
    }
    return kKVExitFailure;
}
