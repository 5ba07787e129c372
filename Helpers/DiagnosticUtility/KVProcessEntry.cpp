#include "KVProcessEntry.h"

#include "GWLogger.h"
#include "GWStrings.h"
#include "KVDiagnosticUtilityMain.h"

#include <csignal>
#include <cstring>
#include <exception>

namespace {

std::vector<std::string>& storedArguments()
{
    static std::vector<std::string> arguments;
    return arguments;
}

}  // namespace

bool GWRespawnIfNeeded(int argc, char** argv, char** envp)
{
    (void)envp;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "-respawn") == 0) {
            GWSyslog("re-spawn to 32-bit was unsuccessful");
            return true;
        }
    }
    // No older system to re-execute for on this platform.
    return false;
}

void KVStoreArguments(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && GWIsValidUTF8(argv[i])) {
            arguments.emplace_back(argv[i]);
        }
    }
    storedArguments() = std::move(arguments);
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

const std::vector<std::string>& KVArguments()
{
    return storedArguments();
}

std::optional<std::string> KVArgumentFollowing(const std::string& argument)
{
    const auto& arguments = storedArguments();
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == argument) {
            if (i + 1 < arguments.size()) {
                return arguments[i + 1];
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

int KVProcessMain(int argc, char** argv, char** envp, KVModeDispatcher dispatcher)
{
    // Writing to a closed pipe (a reader that went away) must fail the write,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        GWLogger::preinit();
        GWRespawnIfNeeded(argc, argv, envp);
        KVStoreArguments(argc, argv);
        return dispatcher(argc, argv, envp);
    } catch (const std::exception& exception) {
        logEscapedException(exception.what());
    } catch (...) {
        logEscapedException("unknown exception");
    }
    return kKVExitFailure;
}
