#include "KVGatherDiagnostics.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "GWDestinationFolder.h"
#include "GWEnvironment.h"
#include "GWFileManager.h"
#include "GWLogger.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWPlist.h"
#include "GWTask.h"
#include "GWUsers.h"
#include "KVDNSServerMatrix.h"
#include "KVGatherDiagnosticsInternal.h"
#include "KVGatherProgress.h"
#include "KVLeakCheck.h"
#include "KVMachineIdentifier.h"
#include "KVStopRequest.h"

namespace {

using Output = GWPlatformPaths::SystemOutput;
using Outcome = KVGatherDiagnostics::Outcome;
using StepResult = KVGatherDiagnostics::StepResult;
using Reason = KVCollectionManifest::Reason;
using kv_gather_diagnostics::reasonOf;

constexpr int64_t kLogVersion = 5;
// Both deadlines are in seconds. The longer one is also the upper limit that replacementDeadline
// accepts.
constexpr double kNetworkReportDeadline = 60.0;
constexpr double kSystemProfileDeadline = 300.0;

constexpr const char* kIndexFile = ".index.plist";
constexpr const char* kManifestFile = ".manifest.plist";
constexpr const char* kSystemProfileFile = "SystemInfo/system-profile.spx";
constexpr const char* kNetworkReportFile = "SystemInfo/network-info.txt";
constexpr const char* kDNSServerMatrixFile = "SystemInfo/dns-matrix.txt";

constexpr const char* kSystemProfileProgramSetting = "KESTROVA_SYSTEM_PROFILE_PROGRAM";
constexpr const char* kNetworkReportProgramSetting = "KESTROVA_NETWORK_REPORT_PROGRAM";
constexpr const char* kSubtaskDeadlineSetting = "KESTROVA_SUBTASK_DEADLINE";

// A sandbox is named by this prefix, its maker's GWProcessOwnerTag, a dot and
// a UUID, so that one left by a gathering that was killed is known as ours.
constexpr std::string_view kSandboxPrefix = "kestrova-gathering-";

bool isTemporaryLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The maker's tag in the name of an archive's temporary file as the archiver
// makes it (".NAME.TAG.XXXXXX"); none for any other name.
std::optional<std::string_view> temporaryFileTag(std::string_view name)
{
    constexpr size_t kRandomLength = 6;
    if (name.size() < kRandomLength + 5 || name.front() != '.' || name[name.size() - kRandomLength - 1] != '.' ||
        !std::all_of(name.end() - kRandomLength, name.end(), isTemporaryLetter)) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(1, name.size() - kRandomLength - 2);
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return rest.substr(dot + 1);
}

// Sandboxes of earlier gatherings of this account that were killed: they
// hold root-only configuration and other users' print jobs. Only a folder
// of ours by name, owned by this account, whose maker is gone, is removed.
void removeLeftoverSandboxes()
{
    namespace fs = std::filesystem;
    const std::string folder = GWFileManager::temporaryDirectory();
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kSandboxPrefix)) {
            continue;
        }
        std::string_view rest = std::string_view(name).substr(kSandboxPrefix.size());
        const size_t dot = rest.find('.');
        struct stat st {};
        if (dot == std::string_view::npos || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid() || !GWProcessOwnerTagIsStale(rest.substr(0, dot))) {
            continue;
        }
        std::error_code removal;
        fs::remove_all(it->path(), removal);
        if (removal) {
            GWLog(kGWLogLevelError, nullptr, "could not remove %@, left by a gathering that did not end: %@",
                  it->path().string(), removal.message());
        } else {
            GWLog(kGWLogLevelInfo, nullptr, "removed %@, left by a gathering that did not end", it->path().string());
        }
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        GWLog(kGWLogLevelError, nullptr, "could not look for sandboxes left in %@: %@", folder, ec.message());
    }
}

// Archive temporaries beside the archive that earlier gatherings made and
// did not finish: a regular file named exactly as the archiver names one,
// owned by this account or the one the archive is for, whose maker is gone.
void removeLeftoverTemporaries(const GWDestinationFolder& destination, uid_t owner)
{
    GWError error;
    auto names = destination.namesOfItems(&error);
    if (!names) {
        GWLog(kGWLogLevelError, nullptr, "could not look for temporary files left in %@: %@", destination.path(), error);
        return;
    }
    for (const auto& name : *names) {
        auto tag = temporaryFileTag(name);
        if (!tag) {
            continue;
        }
        auto status = destination.statusOfItemNamed(name);
        if (!status || !S_ISREG(status->st_mode) || (status->st_uid != owner && status->st_uid != ::geteuid()) ||
            !GWProcessOwnerTagIsStale(*tag)) {
            continue;
        }
        if (destination.removeFileNamed(name, &error)) {
            GWLog(kGWLogLevelInfo, nullptr, "removed %@ in %@, left by a gathering that did not end", name,
                  destination.path());
        } else {
            GWLog(kGWLogLevelError, nullptr, "could not remove %@ in %@, left by a gathering that did not end: %@", name,
                  destination.path(), error);
        }
    }
}

// pkexec sets PKEXEC_UID and sudo sets SUDO_UID. A variable that is set but empty does not count.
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
    // The program must be given as an absolute path; anything else is ignored and the usual
    // program runs.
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
    // The whole text must be a number above 0 and at most 300. "2.5" is taken, while "10s", "0"
    // and "301" are ignored; the negated comparison also turns away NaN, which a plain "seconds <=
    // 0" would let through.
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

// Defined here because the unique_ptr member needs the complete KVGatherProgress, which the header
// only declares.
KVGatherDiagnostics::~KVGatherDiagnostics()
{
    _endSubtasks();
}

bool KVGatherDiagnostics::_stopRequested() const
{
    return KVStopRequested();
}

// With no deadline set this is false, so a step without one is not cut off.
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
    KVStopSignalScope stopSignals;
    removeLeftoverSandboxes();
    _sandboxFileManager = GWFileManager::temporarySandboxFileManager(std::string(kSandboxPrefix) + GWProcessOwnerTag() + ".");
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
        _progress->finish(archivePath, _manifest->toolsNotInstalled());
        _progress->showSummary(_findingsSummary);
    } else {
        _progress->clear();
    }
    if ((_interruptingSignal = KVStopSignal()) != 0) {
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

    {
        // Only where the archive goes is looked at; an unprivileged run's
        // folder may not be there yet (nothing to remove then).
        std::optional<GWDestinationFolder> opened;
        if (!destination) {
            opened = GWDestinationFolder::folderAtPath(GWPath::stringByDeletingLastPathComponent(archivePath));
        }
        if (const GWDestinationFolder* folder = destination ? &*destination : opened ? &*opened : nullptr) {
            removeLeftoverTemporaries(*folder, invokingUser.value_or(::geteuid()));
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
                  deadline.value_or(kSystemProfileDeadline), false);
    // A report cut short still tells support what it found until then. The
    // DNS server matrix at its end is a file of its own.
    _startSubtask(_networkSubtask, "network diagnostics", networkReporter, {"--netDiagnostics"},
                  GWPath::stringByAppendingPathComponent(stagingFolder, kNetworkReportFile),
                  deadline.value_or(kNetworkReportDeadline), true, KVDNSServerMatrix::kHeading,
                  GWPath::stringByAppendingPathComponent(stagingFolder, kDNSServerMatrixFile));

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
    // A check cut short vouches for nothing, nor do the digests.
    if (_stopRequested()) {
        return;
    }
    _writeFindings(stagingFolder);
    // An archive without its manifest could say neither what it lacks nor
    // that it lacks nothing, so none is made.
    if (StepResult manifest = _writeManifest(); manifest.outcome != Outcome::Done) {
        GWLog(kGWLogLevelError, nullptr, "archive operation failed");
        _failureReason = manifest.reason;
        return;
    }
    if (_stopRequested()) {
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
    // Indexed by the numeric value of Outcome, so the order must follow Done, Absent, Refused,
    // Failed: Refused is 2 and gives NotRegularFile. The first entry just fills the slot for Done,
    // which is not recorded.
    static constexpr Reason kUsualCause[] = {Reason::Failed, Reason::Missing, Reason::NotRegularFile, Reason::Failed};
    if (result.outcome != Outcome::Done) {
        _manifest->recordSkipped(source, result.cause.value_or(kUsualCause[static_cast<size_t>(result.outcome)]),
                                 result.reason);
    }
}

StepResult KVGatherDiagnostics::_writeManifest()
{
    // Written as the staging folder is walked, never held whole: with many
    // files it is the largest thing the gathering makes.
    const std::string& folder = *_sandboxFileManager->defaultPath();
    const std::string path = GWPath::stringByAppendingPathComponent(folder, kManifestFile);
    StepResult written{Outcome::Done, {}};
    GWError error;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (!ok) {
        error = GWError::posix(errno);
    } else {
        ok = _manifest->writeForFolder(folder, fd, &error);
        if (::close(fd) != 0 && ok) {
            error = GWError::posix(errno);
            ok = false;
        }
    }
    if (!ok) {
        // A manifest cut short would pass for a whole one.
        ::unlink(path.c_str());
        GWLog(kGWLogLevelError, nullptr, "could not write %@: %@", kManifestFile, error.message);
        written = {Outcome::Failed, std::string("could not write ") + kManifestFile + ": " + error.message,
                   KVCollectionManifest::reasonForError(error.code)};
    }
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
    // A value that is not known leaves its key out of the index instead of storing an empty
    // string.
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
    // The version comes as a plain string, so an empty one is turned into none to have its key
    // left out as well.
    setString("sysver", systemVersion.empty() ? std::nullopt : std::optional<std::string>(systemVersion));
    setString("sysbuild", GWEnvironment::readableSystemBuild());
    setString("binpath", GWEnvironment::executablePath());
    index.setObject("logvers", GWPlist::integer(kLogVersion));
    StepResult written = _writeFile(kIndexFile, index.xmlData());
    _logOutcome("the index as " + std::string(kIndexFile), written);
    // The index is written long before the manifest, so its failure can still be listed there.
    _recordOutcome(kIndexFile, written);
}
