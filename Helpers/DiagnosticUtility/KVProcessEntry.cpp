#include "KVProcessEntry.h"

#include "GWLogger.h"
#include "GWStrings.h"
#include "KVDiagnosticUtilityMain.h"

#include <csignal>
#include <cstring>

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

int KVProcessMain(int argc, char** argv, char** envp)
{
    // Writing to a closed pipe (a reader that went away) must fail the write,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    GWLogger::preinit();
    GWRespawnIfNeeded(argc, argv, envp);
    KVStoreArguments(argc, argv);
    return KVDiagnosticUtilityMain(argc, argv, envp);
}
