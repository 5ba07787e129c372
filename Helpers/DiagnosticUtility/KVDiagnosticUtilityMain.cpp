#include "KVDiagnosticUtilityMain.h"

#include "GWEnvironment.h"
#include "GWError.h"
#include "GWLogger.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWStrings.h"
#include "GWTask.h"
#include "KVCommandLineHelp.h"
#include "KVGatherDiagnostics.h"
#include "KVNetworkDiagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kUsageLine =
    "usage: kestrova-diag --gatherLogs|--gatherLogsWithJobData ARCHIVE USER | --netDiagnostics | --logEnable | --logDisable\n";

constexpr const char* kUsage =
    "usage: kestrova-diag --gatherLogs ARCHIVE USER\n"
    "       kestrova-diag --gatherLogsWithJobData ARCHIVE USER\n"
    "       kestrova-diag --netDiagnostics\n"
    "       kestrova-diag --logEnable | --logDisable\n";

// Runs a tool to completion and ignores how it ended: the logging switches
// report nothing back, whatever the tools said.
void runTool(const std::string& tool, const std::vector<std::string>& arguments)
{
    auto path = GWPlatformPaths::toolPath(tool);
    if (!path) {
        return;
    }
    try {
        GWTask task(*path, arguments);
        task.launch();
        task.waitUntilExit();
    } catch (const GWTaskLaunchError&) {
    }
}

// Switches the scheduler's debug logging and restarts it so the change takes
// effect. Without systemd there is no service manager to ask; cupsctl itself
// already asks a running scheduler to reload.
int runLoggingMode(bool enable)
{
    runTool("cupsctl", {enable ? "--debug-logging" : "--no-debug-logging"});
    if (GWPlatformPaths::isSystemdRunning()) {
        runTool("systemctl", {"try-restart", "cups.service"});
    }
    return 0;
}

int runGatheringMode(int argc, char** argv, bool includeJobContents)
{
    if (argc < 4 || argv[2] == nullptr || argv[3] == nullptr || !GWIsValidUTF8(argv[2]) ||
        !GWIsValidUTF8(argv[3])) {
        std::fprintf(stderr, "kestrova-diag: %s needs an archive path and a user name\n%s", argv[1], kUsage);
        return kKVExitUsage;
    }
    std::string archivePath = argv[2];
    // zip and the collector may run in other folders: a relative path means
    // the caller's working directory, settled before anything else.
    if (!archivePath.starts_with('/')) {
        std::vector<char> cwd(4096);
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE || cwd.size() > (size_t(1) << 20)) {
                std::fprintf(stderr, "kestrova-diag: no archive was written: the working directory is unknown (%s)\n",
                             std::strerror(errno));
                return kKVExitFailedGathering;
            }
            cwd.resize(cwd.size() * 2);
        }
        archivePath = GWPath::stringByAppendingPathComponent(cwd.data(), archivePath);
    }
    // Every later step (the permission check, zip, the rename) must mean the
    // same file, so "." and ".." are settled here once.
    archivePath = KVArchivePathWithSuffix(GWPath::stringByStandardizingPath(archivePath));
    std::string userName = argv[3];

    KVGatherDiagnostics gather;
    gather.gatherLogs(archivePath, userName, includeJobContents);

    if (!gather.archiveWritten()) {
        GWError error = GWError::posix(ENOENT, "no archive was written");
        GWLog(kGWLogLevelError, nullptr, "couldn't set zip file attrs: %@", error);
        std::fprintf(stderr, "kestrova-diag: no archive was written to %s: %s\n", archivePath.c_str(),
                     gather.failureReason().c_str());
        return kKVExitFailedGathering;
    }
    // The archive was born owner-only and already belongs to the invoking
    // user; nothing at the path is changed afterwards, since the folder may be
    // theirs and hold something else by then.
    if (!gather.collectionComplete()) {
        std::fprintf(stderr, "kestrova-diag: %s lacks something that could not be collected; its .manifest.plist says what\n",
                     archivePath.c_str());
        return kKVExitIncompleteGathering;
    }
    return 0;
}

}  // namespace

KVDiagnosticMode KVDiagnosticModeForArgument(std::optional<std::string_view> argument)
{
    if (!argument || !GWIsValidUTF8(*argument)) {
        return KVDiagnosticMode::Desktop;
    }
    const std::string_view arg = *argument;
    if (arg == "--logEnable") {
        return KVDiagnosticMode::LogEnable;
    }
    if (arg == "--logDisable") {
        return KVDiagnosticMode::LogDisable;
    }
    if (arg == "--netDiagnostics") {
        return KVDiagnosticMode::NetDiagnostics;
    }
    if (arg.starts_with("--gatherLogs")) {
        return arg == "--gatherLogsWithJobData" ? KVDiagnosticMode::GatherLogsWithJobData
                                                : KVDiagnosticMode::GatherLogs;
    }
    return KVDiagnosticMode::Desktop;
}

std::string KVArchivePathWithSuffix(const std::string& archivePath)
{
    if (archivePath.ends_with("zip")) {
        return archivePath;
    }
    return GWPath::stringByAppendingPathExtension(archivePath, "zip");
}

namespace {
KVDesktopFace desktopFace = nullptr;
}  // namespace

void KVSetDesktopFace(KVDesktopFace face)
{
    desktopFace = face;
}

int KVDiagnosticUtilityMain(int argc, char** argv, char** envp)
{
    (void)envp;
    GWEnvironment::setSuiteName("Kestrova", "com.holvek.kestrova");

    if (auto status = KVRunInformationOption(argc, argv)) {
        return *status;
    }
    std::optional<std::string_view> argument;
    if (argc > 1 && argv[1] != nullptr) {
        argument = argv[1];
    }
    switch (KVDiagnosticModeForArgument(argument)) {
    case KVDiagnosticMode::LogEnable:
        return runLoggingMode(true);
    case KVDiagnosticMode::LogDisable:
        return runLoggingMode(false);
    case KVDiagnosticMode::NetDiagnostics:
        return KVNetworkDiagnostics().run();
    case KVDiagnosticMode::GatherLogs:
        return runGatheringMode(argc, argv, false);
    case KVDiagnosticMode::GatherLogsWithJobData:
        return runGatheringMode(argc, argv, true);
    case KVDiagnosticMode::Desktop:
        if (desktopFace != nullptr) {
            return desktopFace(argc, argv);
        }
        break;
    }
    // No window in this build: say how to use the tool instead.
    std::fputs(kUsageLine, stderr);
    return kKVExitUsage;
}
