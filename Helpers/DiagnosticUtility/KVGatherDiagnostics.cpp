#include "KVGatherDiagnostics.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "GWDestinationFolder.h"
#include "GWEnvironment.h"
#include "GWFileManager.h"
#include "GWLogger.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWPlist.h"
#include "GWUsers.h"
#include "KVGatherDiagnosticsInternal.h"
#include "KVGatherProgress.h"
#include "KVLeakCheck.h"
#include "KVMachineIdentifier.h"

namespace {

using Output = GWPlatformPaths::SystemOutput;
using Outcome = KVGatherDiagnostics::Outcome;
using StepResult = KVGatherDiagnostics::StepResult;
using Reason = KVCollectionManifest::Reason;
using kv_gather_diagnostics::reasonOf;

constexpr int64_t kLogVersion = 5;
constexpr double kNetworkReportDeadline = 60.0;
constexpr double kSystemProfileDeadline = 300.0;

constexpr const char* kIndexFile = ".index.plist";
constexpr const char* kManifestFile = ".manifest.plist";
constexpr const char* kSystemProfileFile = "SystemInfo/system-profile.spx";
constexpr const char* kNetworkReportFile = "SystemInfo/network-info.txt";

constexpr const char* kSystemProfileProgramSetting = "KESTROVA_SYSTEM_PROFILE_PROGRAM";
constexpr const char* kNetworkReportProgramSetting = "KESTROVA_NETWORK_REPORT_PROGRAM";
constexpr const char* kSubtaskDeadlineSetting = "KESTROVA_SUBTASK_DEADLINE";

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The first stop signal that arrived during the gathering; read by every
// thread of it, set from a signal handler (so a lock-free atomic).
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void noteStopSignal(int signal)
{
    int none = 0;
    gStopSignal.compare_exchange_strong(none, signal);
}

// Catches the stop signals for one gathering and puts back what was there.
class StopSignalScope {
public:
    StopSignalScope()
    {
        gStopSignal.store(0);
        struct sigaction action {};
        action.sa_handler = noteStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(kStopSignals); ++i) {
            ::sigaction(kStopSignals[i], &action, &_previous[i]);
        }
    }
    ~StopSignalScope()
    {
        for (size_t i = 0; i < std::size(kStopSignals); ++i) {
            ::sigaction(kStopSignals[i], &_previous[i], nullptr);
        }
    }
    StopSignalScope(const StopSignalScope&) = delete;
    StopSignalScope& operator=(const StopSignalScope&) = delete;

private:
    struct sigaction _previous[std::size(kStopSignals)] {};
};

bool elevated()
{
    for (const char* elevation : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(elevation);
        if (value && *value) {
            return true;
        }
    }
    return false;
}

// A test's replacement program, honoured only outside elevated runs.
std::optional<std::string> replacementProgram(const char* setting)
{
    const char* value = std::getenv(setting);
    if (elevated() || !value || value[0] != '/') {
        return std::nullopt;
    }
    return std::string(value);
}

// A test's subtask deadline in seconds, honoured only outside elevated runs.
std::optional<double> replacementDeadline()
{
    const char* value = std::getenv(kSubtaskDeadlineSetting);
    if (elevated() || !value || !*value) {
        return std::nullopt;
    }
    char* end = nullptr;
    double seconds = std::strtod(value, &end);
    if (*end != '\0' || !(seconds > 0) || seconds > kSystemProfileDeadline) {
        return std::nullopt;
    }
    return seconds;
}

// Whether the account could create the file itself: the privileged gathering
// writes the archive wherever it is told and then hands it to that account.
// Whether the account could make (or replace) the item of that name in the
// folder itself, judged on the folder already opened, never on its path again.
bool accountMayCreate(uid_t uid, const GWDestinationFolder& destination, const std::string& name)
{
    struct stat folder = destination.status();
    if (auto existing = destination.statusOfItemNamed(name)) {
        if (S_ISDIR(existing->st_mode)) {
            return false;
        }
        if ((folder.st_mode & S_ISVTX) && existing->st_uid != uid && folder.st_uid != uid) {
            return false;
        }
    }
    if (folder.st_uid == uid) {
        return (folder.st_mode & S_IWUSR) && (folder.st_mode & S_IXUSR);
    }
    for (gid_t gid : GWGroupIDsForUserID(uid)) {
        if (gid == folder.st_gid) {
            return (folder.st_mode & S_IWGRP) && (folder.st_mode & S_IXGRP);
        }
    }
    return (folder.st_mode & S_IWOTH) && (folder.st_mode & S_IXOTH);
}

}  // namespace

KVGatherDiagnostics::KVGatherDiagnostics() : _progress(std::make_unique<KVGatherProgress>(STDERR_FILENO)) {}

KVGatherDiagnostics::~KVGatherDiagnostics()
{
    _endSubtasks();
}

bool KVGatherDiagnostics::_stopRequested() const
{
    return gStopSignal.load() != 0;
}

bool KVGatherDiagnostics::_toolDeadlinePassed() const
{
    return _toolDeadline && std::chrono::steady_clock::now() > *_toolDeadline;
}

void KVGatherDiagnostics::gatherLogs(const std::string& archivePath, const std::string& user, bool includeJobContents)
{
    _archiveWritten = false;
    _failureReason.clear();
    _interruptingSignal = 0;
    _collectionComplete = false;
    _findingsSummary.clear();
    _manifest = std::make_shared<KVCollectionManifest>();
    StopSignalScope stopSignals;
    _sandboxFileManager = GWFileManager::temporarySandboxFileManager();
    if (_sandboxFileManager) {
        _sandboxFileManager->setStopCondition([this] { return _stopRequested(); });
    }
    _includePrintJobData = includeJobContents;
    try {
        doGatherLogs(archivePath, user);
    } catch (const std::exception& exception) {
        GWLog(kGWLogLevelError, nullptr, "exception: %@", exception.what());
        _archiveWritten = false;
        _failureReason = exception.what();
    }
    // The sandbox goes on every way out, a stop signal included: it holds
    // root-only configuration and other users' print jobs.
    _endSubtasks();
    if (_sandboxFileManager) {
        _sandboxFileManager->cleanup();
    }
    _sandboxFileManager.reset();
    if (_archiveWritten) {
        _progress->finish(archivePath);
        _progress->showSummary(_findingsSummary);
    } else {
        _progress->clear();
    }
    if ((_interruptingSignal = gStopSignal.load()) != 0) {
        GWLog(kGWLogLevelError, nullptr, "gathering stopped by signal %d", _interruptingSignal);
        if (!_archiveWritten) {
            const char* name = ::sigabbrev_np(_interruptingSignal);
            _failureReason = name ? std::string("stopped by SIG") + name
                                  : "stopped by signal " + std::to_string(_interruptingSignal);
        }
    }
    if (!_archiveWritten && _failureReason.empty()) {
        _failureReason = "the archive could not be made";
    }
    _collectionComplete = _collectionComplete && _archiveWritten;
}

void KVGatherDiagnostics::doGatherLogs(const std::string& archivePath, const std::string& user)
{
    if (!_sandboxFileManager || !_sandboxFileManager->defaultPath()) {
        GWLog(kGWLogLevelError, nullptr, "could not create subdir at %@", nullptr);
        _failureReason = "could not create a private folder in " + GWFileManager::temporaryDirectory();
        return;
    }
    _privileged = ::geteuid() == 0;
    std::optional<uid_t> invokingUser = GWInvokingUserID();
    if (invokingUser) {
        _userHome = GWPlatformPaths::homeDirectoryForUserID(*invokingUser);
    }
    // Root writing for another account opens the destination folder once and
    // judges that account's rights there; the archive is later made, handed
    // over and renamed inside that same opened folder, so an account that
    // owns a folder above it cannot swap in a link to a folder it may not write.
    const std::string archiveName = GWPath::lastPathComponent(archivePath);
    std::optional<GWDestinationFolder> destination;
    if (_privileged && invokingUser && *invokingUser != 0) {
        destination = GWDestinationFolder::folderAtPath(GWPath::stringByDeletingLastPathComponent(archivePath));
        if (!destination || !accountMayCreate(*invokingUser, *destination, archiveName)) {
            GWLog(kGWLogLevelError, nullptr, "the invoking user may not create %@", archivePath);
            GWLog(kGWLogLevelError, nullptr, "archive operation failed");
            _failureReason = "the invoking user may not create " + archivePath;
            return;
        }
    }

    std::string stagingFolder = GWPath::stringByAppendingPathComponent(
        *_sandboxFileManager->defaultPath(), GWPath::stringByDeletingPathExtension(GWPath::lastPathComponent(archivePath)));
    GWError error;
    if (!_sandboxFileManager->createDirectoryAtPath(stagingFolder, true, nullptr, &error)) {
        GWLog(kGWLogLevelError, nullptr, "could not create subdir at %@", stagingFolder);
        _failureReason = "could not create the staging folder " + stagingFolder + ": " + reasonOf(error, errno);
        return;
    }
    _sandboxFileManager->setDefaultPath(stagingFolder);

    _writeIndex();

    GWPlatformPaths::Command systemProfile = GWPlatformPaths::command(Output::HardwareProfile);
    auto systemProfiler = replacementProgram(kSystemProfileProgramSetting);
    if (!systemProfiler) {
        systemProfiler = GWPlatformPaths::toolPath(systemProfile.tool);
    }
    auto networkReporter = replacementProgram(kNetworkReportProgramSetting);
    if (!networkReporter) {
        networkReporter = GWEnvironment::executablePath();
    }
    auto deadline = replacementDeadline();
    _startSubtask(_systemProfileSubtask, "system profile", systemProfiler, systemProfile.arguments,
                  GWPath::stringByAppendingPathComponent(stagingFolder, kSystemProfileFile),
                  deadline.value_or(kSystemProfileDeadline));
    _startSubtask(_networkSubtask, "network diagnostics", networkReporter, {"--netDiagnostics"},
                  GWPath::stringByAppendingPathComponent(stagingFolder, kNetworkReportFile),
                  deadline.value_or(kNetworkReportDeadline));

    for (const auto& step : _collectionSteps(user)) {
        if (_stopRequested()) {
            return;
        }
        _progress->showStep("collecting " + step.destination);
        _runStep(step);
    }
    if (_stopRequested()) {
        return;
    }
    _progress->showStep("collecting the print spool");
    StepResult spool = copyCUPSJobFiles();
    _logOutcome("the print spool", spool);
    if (spool.outcome == Outcome::Absent) {
        _recordOutcome(GWPlatformPaths::cupsSpoolDirectory(), spool);
    }
    _waitForSubtasks();
    if (_stopRequested()) {
        return;
    }
    KVLeakCheck(*_manifest).checkFolder(stagingFolder);
    _writeFindings(stagingFolder);
    // An archive without its manifest could say neither what it lacks nor
    // that it lacks nothing, so none is made.
    if (StepResult manifest = _writeManifest(); manifest.outcome != Outcome::Done) {
        GWLog(kGWLogLevelError, nullptr, "archive operation failed");
        _failureReason = manifest.reason;
        return;
    }

    GWLog(kGWLogLevelInfo, nullptr, "compressing %@ to %@...", stagingFolder, archivePath);
    _progress->showStep("compressing into " + archivePath);
    // The archive holds root-only configuration and other users' jobs: it is
    // born owner-only and already belongs to the account that asked for it.
    // A run without privileges cannot give files away, so it keeps its own.
    std::optional<uid_t> owner = _privileged ? invokingUser : std::optional<uid_t>(::geteuid());
    if (!owner) {
        GWLog(kGWLogLevelError, nullptr, "archive operation failed");
        _failureReason = "no account for the invoking user";
        return;
    }
    GWFileAttributes handedOver;
    handedOver.posixPermissions = 0600;
    handedOver.ownerAccountID = *owner;
    GWFileManager archiver;
    archiver.setWritablePaths({"/"});
    archiver.setStopCondition([this] { return _stopRequested(); });
    error = GWError::posix(EACCES, "the archive path is not writable");
    if (destination) {
        // The archive goes exactly to the path given or nowhere: a folder
        // moved away meanwhile is not written into, nor one swapped in.
        if (!destination->isStillAtPath()) {
            GWLog(kGWLogLevelError, nullptr, "the folder of %@ was replaced while gathering", archivePath);
            GWLog(kGWLogLevelError, nullptr, "archive operation failed");
            _failureReason = "the folder of " + archivePath + " was replaced while gathering";
            return;
        }
        if (!accountMayCreate(*invokingUser, *destination, archiveName)) {
            GWLog(kGWLogLevelError, nullptr, "the invoking user may not create %@", archivePath);
            GWLog(kGWLogLevelError, nullptr, "archive operation failed");
            _failureReason = "the invoking user may not create " + archivePath;
            return;
        }
        _archiveWritten = archiver.archiveContentsOfPath(stagingFolder, *destination, archiveName, handedOver, &error);
    } else {
        _archiveWritten = archiver.archiveContentsOfPath(stagingFolder, archivePath, handedOver, &error);
    }
    if (_archiveWritten && !_collectionComplete) {
        GWLog(kGWLogLevelError, nullptr, "the archive lacks what could not be collected; %@ lists it", kManifestFile);
    }
    if (!_archiveWritten) {
        GWLog(kGWLogLevelError, nullptr, "archive operation failed");
        GWLog(kGWLogLevelError, nullptr, "couldn't set zip file attrs: %@", error);
        _failureReason = reasonOf(error);
    }
}

// ---------------------------------------------------------------------------
// Outcomes, the index and the manifest

void KVGatherDiagnostics::_recordOutcome(const std::string& source, const StepResult& result)
{
    static constexpr Reason kUsualCause[] = {Reason::Failed, Reason::Missing, Reason::NotRegularFile, Reason::Failed};
    if (result.outcome != Outcome::Done) {
        _manifest->recordSkipped(source, result.cause.value_or(kUsualCause[static_cast<size_t>(result.outcome)]),
                                 result.reason);
    }
}

StepResult KVGatherDiagnostics::_writeManifest()
{
    StepResult written = _writeFile(kManifestFile, _manifest->xmlDataForFolder(*_sandboxFileManager->defaultPath()));
    _logOutcome("the manifest as " + std::string(kManifestFile), written);
    _collectionComplete = written.outcome == Outcome::Done && _manifest->isComplete();
    return written;
}

void KVGatherDiagnostics::_logOutcome(const std::string& what, const StepResult& result)
{
    switch (result.outcome) {
    case Outcome::Done:
        GWLog(kGWLogLevelInfo, nullptr, "collected %@", what);
        break;
    case Outcome::Absent:
        GWLog(kGWLogLevelInfo, nullptr, "nothing to collect for %@: %@", what, result.reason);
        break;
    case Outcome::Refused:
        GWLog(kGWLogLevelInfo, nullptr, "not collecting %@: %@", what, result.reason);
        break;
    case Outcome::Failed:
        GWLog(kGWLogLevelError, nullptr, "could not collect %@: %@", what, result.reason);
        break;
    }
}

void KVGatherDiagnostics::_writeIndex()
{
    GWPlist index = GWPlist::dictionary();
    auto setString = [&](const char* key, const std::optional<std::string>& value) {
        if (value) {
            index.setObject(key, GWPlist::string(*value));
        }
    };
    index.setObject("timestamp", GWPlist::date(std::chrono::system_clock::now()));
    setString("appversion", GWEnvironment::appReadableVersion());
    setString("appbuild", GWEnvironment::appBuildVersion());
    index.setObject("mid", GWPlist::data(KVMachineIdentifier()));
    std::string systemVersion = GWEnvironment::readableSystemVersion();
    setString("sysver", systemVersion.empty() ? std::nullopt : std::optional<std::string>(systemVersion));
    setString("sysbuild", GWEnvironment::readableSystemBuild());
    setString("binpath", GWEnvironment::executablePath());
    index.setObject("logvers", GWPlist::integer(kLogVersion));
    StepResult written = _writeFile(kIndexFile, index.xmlData());
    _logOutcome("the index as " + std::string(kIndexFile), written);
    _recordOutcome(kIndexFile, written);
}
