#include "KVDiagnosticUtilityMain.h"

#include "GWEnvironment.h"
#include "GWError.h"
#include "GWLogger.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWStrings.h"
#include "GWTask.h"
#include "KVAnalyzeMode.h"
#include "KVCommandLineHelp.h"
#include "KVGatherDiagnostics.h"
#include "KVNetworkDiagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kUsageLine =
    "usage: kestrova-diag --gatherLogs|--gatherLogsWithJobData ARCHIVE USER | --netDiagnostics | --logEnable | "
    "--logDisable | --logStatus | --analyze [--json] ARCHIVE...\n";

constexpr const char* kUsage =
    "usage: kestrova-diag --gatherLogs ARCHIVE USER\n"
    "       kestrova-diag --gatherLogsWithJobData ARCHIVE USER\n"
    "       kestrova-diag --netDiagnostics\n"
    "       kestrova-diag --logEnable | --logDisable | --logStatus\n"
    "       kestrova-diag --analyze [--json] ARCHIVE|FOLDER...\n";

// How a scheduler command ended: its status (none when it could not be
// run), what it wrote, and why it failed, in one line.
struct SchedulerRun {
    std::optional<int> status;
    std::string output;
    std::string reason;

    bool succeeded() const { return status == 0; }
};

// The last line a tool wrote, as the reason it gives; cupsctl ends its
// message without a line feed.
std::string lastLineOf(std::string_view output)
{
    std::string text = GWTrimWhitespaceAndNewlines(output);
    size_t feed = text.find_last_of('\n');
    if (feed == std::string::npos) {
        return text;
    }
    return GWTrimWhitespaceAndNewlines(std::string_view(text).substr(feed + 1));
}

// Runs the command to its end with its standard output and error caught
// together, so that what it says on failure becomes part of the one line
// this mode writes.
SchedulerRun runSchedulerCommand(GWPlatformPaths::SchedulerControl control)
{
    GWPlatformPaths::Command command = GWPlatformPaths::command(control);
    const std::string name(GWPlatformPaths::toolName(command.tool));
    SchedulerRun run;
    auto path = GWPlatformPaths::toolPath(command.tool);
    if (!path) {
        run.reason = name + " is not installed";
        return run;
    }
    try {
        GWTask task(*path, command.arguments);
        task.setStandardOutput(GWTask::Output::Pipe);
        task.setStandardError(GWTask::Output::Pipe);
        task.launch();
        run.output = task.readDataToEndOfFile();
        run.status = task.waitUntilExit();
    } catch (const GWTaskLaunchError& error) {
        run.reason = error.what();
        return run;
    }
    if (!run.succeeded()) {
        run.reason = name + " ended with status " + std::to_string(*run.status);
        if (std::string said = lastLineOf(run.output); !said.empty()) {
            run.reason += ": " + said;
        }
    }
    return run;
}

// The scheduler's own answer, read through its settings; none with the
// reason when it cannot be had.
std::optional<bool> schedulerDebugLogging(std::string* reason)
{
    SchedulerRun settings = runSchedulerCommand(GWPlatformPaths::SchedulerControl::Settings);
    if (!settings.succeeded()) {
        *reason = settings.reason;
        return std::nullopt;
    }
    std::optional<bool> state = GWPlatformPaths::schedulerDebugLogging(settings.output);
    if (!state) {
        *reason = "the scheduler's settings do not say";
    }
    return state;
}

// Switches the scheduler's debug logging and restarts it so the change takes
// effect. Without systemd there is no service manager to ask; cupsctl itself
// already asks a running scheduler to reload. Status 0 only when the switch
// took: the scheduler's settings are read back afterwards, and only a
// scheduler that cannot be asked any more is taken at cupsctl's word.
int runLoggingMode(bool enable)
{
    const char* failure = enable ? "kestrova-diag: CUPS debug logging was not switched on: %s\n"
                                 : "kestrova-diag: CUPS debug logging was not switched off: %s\n";
    SchedulerRun change = runSchedulerCommand(enable ? GWPlatformPaths::SchedulerControl::DebugLoggingOn
                                                     : GWPlatformPaths::SchedulerControl::DebugLoggingOff);
    if (!change.succeeded()) {
        std::fprintf(stderr, failure, change.reason.c_str());
        return kKVExitSwitchFailed;
    }
    if (GWPlatformPaths::isSystemdRunning()) {
        SchedulerRun restart = runSchedulerCommand(GWPlatformPaths::SchedulerControl::Restart);
        if (!restart.succeeded()) {
            std::fprintf(stderr, failure, ("the scheduler was not restarted: " + restart.reason).c_str());
            return kKVExitSwitchFailed;
        }
    }
    std::string reason;
    std::optional<bool> state = schedulerDebugLogging(&reason);
    if (state && *state != enable) {
        std::fprintf(stderr, failure,
                     enable ? "the scheduler still reports it off" : "the scheduler still reports it on");
        return kKVExitSwitchFailed;
    }
    return 0;
}

// Prints "on" or "off" for the scheduler's debug logging.
int runLoggingStatusMode()
{
    std::string reason;
    std::optional<bool> state = schedulerDebugLogging(&reason);
    if (!state) {
        std::fprintf(stderr, "kestrova-diag: whether CUPS logs at a debug level is unknown: %s\n", reason.c_str());
        return kKVExitSwitchFailed;
    }
    errno = 0;
    bool written = std::fputs(*state ? "on\n" : "off\n", stdout) >= 0;
    written = std::fflush(stdout) == 0 && written;
    if (!written) {
        int err = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "kestrova-diag: standard output refused the answer: %s\n", std::strerror(err));
        return kKVExitSwitchFailed;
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
    if (arg == "--logStatus") {
        return KVDiagnosticMode::LogStatus;
    }
    if (arg == "--netDiagnostics") {
        return KVDiagnosticMode::NetDiagnostics;
    }
    if (arg == "--analyze") {
        return KVDiagnosticMode::Analyze;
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
    case KVDiagnosticMode::LogStatus:
        return runLoggingStatusMode();
    case KVDiagnosticMode::NetDiagnostics:
        return KVNetworkDiagnostics().run();
    case KVDiagnosticMode::GatherLogs:
        return runGatheringMode(argc, argv, false);
    case KVDiagnosticMode::GatherLogsWithJobData:
        return runGatheringMode(argc, argv, true);
    case KVDiagnosticMode::Analyze:
        return KVAnalyzeMode::run(argc, argv);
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
