#include "KVGatherDiagnostics.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "GWEnvironment.h"
#include "GWFileManager.h"
#include "GWLogger.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWPlist.h"
#include "GWSleep.h"
#include "GWStrings.h"
#include "GWTask.h"
#include "GWUsers.h"
#include "KVConfigurationMasking.h"
#include "KVDocumentFormat.h"
#include "KVGatherProgress.h"
#include "KVLeakCheck.h"
#include "KVMachineIdentifier.h"
#include "KVProductPaths.h"

namespace {

using Tool = GWPlatformPaths::Tool;
using Output = GWPlatformPaths::SystemOutput;
using Outcome = KVGatherDiagnostics::Outcome;
using StepResult = KVGatherDiagnostics::StepResult;
using Reason = KVCollectionManifest::Reason;

constexpr int64_t kLogVersion = 5;
constexpr auto kSubtaskPoll = std::chrono::milliseconds(100);
constexpr double kNetworkReportDeadline = 60.0;
constexpr double kSystemProfileDeadline = 300.0;
// How long a stopped program has between SIGTERM and SIGKILL.
constexpr double kSubtaskGraceSeconds = 2.0;
// Configuration files are masked in memory; none is anywhere near this.
constexpr size_t kMaskedFileLimit = 16 << 20;
// Enough of a job document to tell its format.
constexpr size_t kDocumentPrefix = 4096;

constexpr const char* kIndexFile = ".index.plist";
constexpr const char* kManifestFile = ".manifest.plist";
constexpr const char* kSystemProfileFile = "SystemInfo/system-profile.spx";
constexpr const char* kNetworkReportFile = "SystemInfo/network-info.txt";
constexpr const char* kJobDocumentFolder = "Documents";
constexpr const char* kJobDocumentFallbackExtension = "data";
// avahi-browse resolves every service it finds and may wait on a responder
// that never answers.
constexpr double kServiceBrowseDeadline = 10.0;
// lpstat waits on a scheduler that client.conf may name on a host that is
// gone; one that answers gives its lists in well under a second.
constexpr double kSchedulerQueryDeadline = 30.0;
// The package versions list the printing stack first; this utility's own
// package comes last and, when it is not installed as one, its version from
// the info dictionary.
constexpr const char* kOwnPackage = "kestrova-diag";

constexpr std::string_view kProcessFilterWords[] = {"Kestrova"};
constexpr std::string_view kSystemLogFilterWords[] = {"mDNSResponder", "discoveryd", "avahi-daemon", "kestrova"};

// The crash-report rule.
constexpr const char* kReportFolders[] = {"DiagnosticReports/", "CrashReporter/", "/var/crash/"};
constexpr const char* kReportEndings[] = {"crash", "plist", "hang", "diag", "spin"};
constexpr const char* kReportContentMarker = "com.holvek.kestrova";
constexpr const char* kReportNamePrefixes[] = {"Kestrova", "System Pref"};
constexpr const char* kJobDataMarker = "/data_";
constexpr const char* kDecompressSuffix = ".log.gz";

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

std::string recursive(const std::string& folder) { return folder + "/**"; }

std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Appends the line to the kept text when it holds one of the words.
void keepLineWithAWord(const std::string& line, const std::vector<std::string_view>& words, std::string& kept,
                       bool& first)
{
    for (auto word : words) {
        if (GWCaseInsensitiveContains(line, word)) {
            if (!first) {
                kept += '\n';
            }
            kept += line;
            first = false;
            return;
        }
    }
}

// The kept lines joined with "\n", no newline after the last; text that is
// not UTF-8 keeps nothing.
std::string filteredLines(std::string_view text, const std::vector<std::string_view>& words, bool* notUTF8)
{
    if (!GWIsValidUTF8(text)) {
        *notUTF8 = true;
        return {};
    }
    std::string kept;
    bool first = true;
    for (const auto& line : splitLines(text)) {
        keepLineWithAWord(line, words, kept, first);
    }
    return kept;
}

// The same over a file read in pieces, so that a log of any size is
// filtered in bounded memory; a line longer than any log writes is left out
// rather than held. None when a read fails.
std::optional<std::string> filteredLinesOfFile(const GWFileManager::ReadableFile& file,
                                               const std::vector<std::string_view>& words, bool* notUTF8)
{
    constexpr size_t kPiece = 1 << 20;
    constexpr size_t kLongestLine = 1 << 20;
    std::vector<char> buffer(kPiece);
    std::string kept;
    std::string line;
    bool first = true;
    bool overlong = false;
    // Every line is checked on its own: UTF-8 never has a line feed inside a
    // character, so the text is UTF-8 exactly when each of its lines is.
    auto take = [&]() {
        if (!GWIsValidUTF8(line)) {
            return false;
        }
        keepLineWithAWord(line, words, kept, first);
        return true;
    };
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(file.descriptor(), buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        offset += n;
        std::string_view piece(buffer.data(), static_cast<size_t>(n));
        while (!piece.empty()) {
            size_t end = piece.find('\n');
            std::string_view part = piece.substr(0, end);
            if (!overlong) {
                line.append(part);
                if (line.size() > kLongestLine) {
                    overlong = true;
                    line.clear();
                }
            }
            if (end == std::string_view::npos) {
                break;
            }
            if (!overlong && !take()) {
                *notUTF8 = true;
                return std::string();
            }
            line.clear();
            overlong = false;
            piece.remove_prefix(end + 1);
        }
    }
    if (!overlong && !take()) {
        *notUTF8 = true;
        return std::string();
    }
    return kept;
}

bool hasReportEnding(const std::string& path)
{
    for (const char* ending : kReportEndings) {
        if (GWHasSuffix(path, ending)) {
            return true;
        }
    }
    return false;
}

bool isInReportFolder(const std::string& path)
{
    for (const char* folder : kReportFolders) {
        if (path.find(folder) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A crash, hang or spin report is taken only when it concerns Kestrova.
bool reportConcernsKestrova(const std::string& path, const GWFileManager::ReadableFile& file)
{
    std::string name = GWPath::lastPathComponent(path);
    for (const char* prefix : kReportNamePrefixes) {
        if (GWHasPrefix(name, prefix)) {
            return true;
        }
    }
    return file.containsBytes(kReportContentMarker);
}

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

std::string reasonOf(const GWError& error, int fallbackErrno = 0)
{
    if (!error.message.empty()) {
        return error.message;
    }
    if (error.domain == "NSPOSIXErrorDomain" && error.code != 0) {
        return std::strerror(error.code);
    }
    // A refusal leaves the error alone; errno then still tells what the file
    // system said (a folder that could not be made, say).
    if (fallbackErrno != 0) {
        return std::strerror(fallbackErrno);
    }
    return "the path is outside the staging folder or its folder cannot be made";
}

// The manifest's reason for a failed open, read or copy.
std::optional<Reason> causeOf(const GWError& error, int fallbackErrno = 0)
{
    if (error.domain == "NSPOSIXErrorDomain" && error.code != 0) {
        return KVCollectionManifest::reasonForError(error.code);
    }
    if (fallbackErrno != 0) {
        return KVCollectionManifest::reasonForError(fallbackErrno);
    }
    return std::nullopt;
}

// Whether the account could create the file itself: the privileged gathering
// writes the archive wherever it is told and then hands it to that account.
bool accountMayCreate(uid_t uid, const std::string& path)
{
    std::string parent = GWPath::stringByDeletingLastPathComponent(path);
    struct stat folder {};
    if (parent.empty() || ::stat(parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        return false;
    }
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            return false;
        }
        if ((folder.st_mode & S_ISVTX) && existing.st_uid != uid && folder.st_uid != uid) {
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

bool isUsableUserName(const std::string& user)
{
    return !user.empty() && user != "." && user != ".." && user.find('/') == std::string::npos;
}

std::string joined(const std::string& tool, const std::vector<std::string>& arguments)
{
    std::string text = tool;
    for (const auto& argument : arguments) {
        text += " " + argument;
    }
    return text;
}

// dpkg-query's lines; when dpkg does not have this utility installed (it may
// still know it as removed), its line gives the version from the info
// dictionary instead.
std::string withOwnPackageVersion(const std::string& listed)
{
    const std::string own = std::string(kOwnPackage) + "\t";
    std::string others;
    for (const auto& line : splitLines(listed)) {
        if (GWHasPrefix(line, own) && GWHasSuffix(line, "\tinstalled")) {
            return listed;
        }
        if (!line.empty() && !GWHasPrefix(line, own)) {
            others += line + "\n";
        }
    }
    return others + own + GWEnvironment::appReadableVersion().value_or("unknown") +
           "\tnot installed as a package (version from the executable's info dictionary)\n";
}

std::string maskedPasswords(std::string text) { return KVConfigurationMaskingPasswords(text); }

}  // namespace

// One entry of the collection table.
struct KVGatherDiagnostics::Step {
    enum class Kind {
        Copy,          // the first of `sources` that exists, byte for byte
        CopyMasked,    // the same with device-URI passwords masked
        RunTool,       // the standard output of `tool` with `arguments`
        CopyTree,      // the folder pattern `sources[0]` below the folder `destination`
        FilteredText,  // the lines of the first readable source (else the tool's output) that hold one of `words`
    };
    Kind kind = Kind::Copy;
    std::vector<std::string> sources{};
    std::optional<Tool> tool{};
    std::vector<std::string> arguments{};
    std::string destination{};
    std::vector<std::string_view> words{};
    // Copy: a privileged run reads the file only inside this folder.
    std::optional<std::string> insideFolder{};
    // FilteredText: an empty file stands for a source that is absent.
    bool emptyWhenAbsent = false;
    // Why a step without sources has nothing to collect (RunTool: why the
    // tool is not run).
    std::string absentReason{};
    // RunTool: seconds the tool may run before it is stopped; 0 for no limit
    // of its own.
    double deadline = 0;
    // RunTool: what is written in place of the tool's output.
    std::function<std::string(std::string)> amend{};
};

struct KVGatherDiagnostics::Subtask {
    std::string name;
    double deadline = 0;
    std::mutex lock;
    // Set by the gathering when it stops waiting: from then on the subtask
    // writes nothing and stops its program.
    std::atomic<bool> abandoned{false};
    // Set once, by the subtask when it has written its file and logged its
    // line, or by the gathering when it gave up on it.
    std::atomic<bool> finished{false};
    std::thread thread;
};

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
    if (_privileged && invokingUser && *invokingUser != 0 && !accountMayCreate(*invokingUser, archivePath)) {
        GWLog(kGWLogLevelError, nullptr, "the invoking user may not create %@", archivePath);
        GWLog(kGWLogLevelError, nullptr, "archive operation failed");
        _failureReason = "the invoking user may not create " + archivePath;
        return;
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
    _writeManifest();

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
    _archiveWritten = archiver.archiveContentsOfPath(stagingFolder, archivePath, handedOver, &error);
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
// The collection table

std::vector<KVGatherDiagnostics::Step> KVGatherDiagnostics::_collectionSteps(const std::string& user) const
{
    using Kind = Step::Kind;
    std::vector<Step> steps;
    auto copy = [&](Kind kind, std::string source, std::string destination) {
        steps.push_back(Step{.kind = kind, .sources = {std::move(source)}, .destination = std::move(destination)});
    };
    auto tool = [&](Output output, std::string destination, const std::vector<std::string>& operands = {}) {
        GWPlatformPaths::Command command = GWPlatformPaths::command(output, operands);
        steps.push_back(Step{.kind = Kind::RunTool,
                             .tool = command.tool,
                             .arguments = std::move(command.arguments),
                             .destination = std::move(destination)});
    };

    // CUPS configuration may hold URIs with passwords; the archive goes to a
    // third party.
    copy(Kind::CopyMasked, GWPlatformPaths::cupsPrintersConf(), "Preferences/CUPS/printers.conf");
    copy(Kind::CopyMasked, GWPlatformPaths::cupsdConf(), "Preferences/CUPS/cupsd.conf");
    // The firewall's rules stand where the original platform kept its
    // firewall preferences.
    tool(Output::FirewallRules, "SystemInfo/firewall.txt");

    // The named user's preferences. The user may swap the file for a link at
    // any time, so a privileged run reads it only as the regular file in the
    // preferences folder (the folder itself may be a link into the user's
    // dotfiles).
    Step preferences{.kind = Kind::Copy, .destination = "Preferences/Kestrova/com.holvek.kestrova.plist"};
    if (!isUsableUserName(user)) {
        preferences.absentReason = "no usable user name";
    } else if (auto home = GWPlatformPaths::homeDirectoryForUserName(user)) {
        std::string file = KVProductPaths::userPreferenceFile(*home);
        preferences.sources = {file};
        preferences.insideFolder = GWPath::stringByDeletingLastPathComponent(file);
    } else {
        preferences.absentReason = "no account named " + user;
    }
    steps.push_back(std::move(preferences));

    copy(Kind::Copy, KVProductPaths::serverStatePlist(), "Preferences/Kestrova Pro/state.plist");
    copy(Kind::Copy, KVProductPaths::serverManifestPlist(), "Preferences/Kestrova Pro/manifest.plist");

    tool(Output::PowerSettings, "SystemInfo/pmset-g.txt");
    tool(Output::PowerCapabilities, "SystemInfo/pmset-g-cap.txt");
    tool(Output::DNSConfiguration, "SystemInfo/dns-config.txt");
    tool(Output::InterfaceConfiguration, "SystemInfo/if-config.txt");

    // Printing facts: the queues as CUPS sees them, how remote queues are
    // made, what is announced on the network, the scheduler's journal and
    // the versions of the printing stack.
    // lpstat shows device URIs as the scheduler gives them; a password in
    // one is masked like the configuration's.
    const std::pair<Output, const char*> schedulerQueries[] = {
        {Output::SchedulerStatus, "SystemInfo/lpstat-t.txt"},
        {Output::PrinterDescriptions, "SystemInfo/lpstat-l-p.txt"},
    };
    for (const auto& [output, destination] : schedulerQueries) {
        tool(output, destination);
        steps.back().amend = maskedPasswords;
        steps.back().deadline = kSchedulerQueryDeadline;
    }
    copy(Kind::CopyMasked, GWPlatformPaths::cupsBrowsedConf(), "SystemInfo/cups-browsed.conf");
    tool(Output::AnnouncedServices, "SystemInfo/avahi-browse.txt");
    steps.back().deadline = kServiceBrowseDeadline;
    tool(Output::SchedulerJournal, "SystemInfo/journal-cups.txt");
    if (!GWPlatformPaths::systemJournalExists()) {
        steps.back().absentReason = "there is no system journal";
    }
    tool(Output::PackageVersions, "SystemInfo/package-versions.txt", {kOwnPackage});
    steps.back().amend = withOwnPackageVersion;

    GWPlatformPaths::Command processes = GWPlatformPaths::command(Output::Processes);
    steps.push_back(Step{.kind = Kind::FilteredText,
                         .tool = processes.tool,
                         .arguments = std::move(processes.arguments),
                         .destination = "SystemInfo/ps-ax.txt",
                         .words = {std::begin(kProcessFilterWords), std::end(kProcessFilterWords)}});
    GWPlatformPaths::Command journal = GWPlatformPaths::command(Output::SystemJournal);
    steps.push_back(Step{.kind = Kind::FilteredText,
                         .sources = GWPlatformPaths::systemLogFiles(),
                         .tool = journal.tool,
                         .arguments = std::move(journal.arguments),
                         .destination = "Logs/System/filtered-system.log",
                         .words = {std::begin(kSystemLogFilterWords), std::end(kSystemLogFilterWords)},
                         .emptyWhenAbsent = true});

    // The user's trees are named from "~", which copyLogFiles expands to the
    // invoking user's home, so that the log shows each pattern as the
    // collector knows it.
    const std::string home = "~";
    const std::pair<std::string, const char*> trees[] = {
        {GWPlatformPaths::cupsPPDDirectory(), "PPDs"},
        {recursive(GWPlatformPaths::cupsLogDirectory()), "Logs/CUPS"},
        {recursive(GWPlatformPaths::userDiagnosticReportsDirectory(home)), "DiagnosticReports/User"},
        {recursive(GWPlatformPaths::crashReportDirectory()), "DiagnosticReports/System"},
        {recursive(KVProductPaths::userLogDirectory(home)), "Logs/Kestrova/User"},
        {recursive(KVProductPaths::serverUserLogDirectory(home)), "Logs/Kestrova Pro/User"},
        {recursive(KVProductPaths::serverSystemLogDirectory()), "Logs/Kestrova Pro/System"},
    };
    for (const auto& [pattern, target] : trees) {
        steps.push_back(Step{.kind = Kind::CopyTree, .sources = {pattern}, .destination = target});
    }
    return steps;
}

StepResult KVGatherDiagnostics::_runStep(const Step& step)
{
    using Kind = Step::Kind;
    StepResult result{Outcome::Absent, step.absentReason};
    std::string what = step.destination;
    switch (step.kind) {
    case Kind::Copy:
        if (!step.sources.empty()) {
            what = step.sources.front() + " as " + step.destination;
            result = _copyFile(step.sources.front(), step.destination, step.insideFolder);
        }
        break;
    case Kind::CopyMasked: {
        what = step.sources.front() + " as " + step.destination;
        GWError error;
        auto file = _sandboxFileManager->openFileAtPath(step.sources.front(), std::nullopt, &error);
        std::optional<std::string> contents;
        if (!file) {
            result = {error.code == ENOENT ? Outcome::Absent : Outcome::Failed, reasonOf(error), causeOf(error)};
        } else if (!(contents = file->prefix(kMaskedFileLimit + 1))) {
            result = {Outcome::Failed, std::strerror(errno)};
        } else if (contents->size() > kMaskedFileLimit) {
            result = {Outcome::Refused, "too large to mask", Reason::TooLarge};
        } else {
            GWFileAttributes dates;
            dates.modificationDate = file->attributes().modificationDate;
            dates.creationDate = file->attributes().creationDate;
            result = _writeFile(step.destination, KVConfigurationMaskingPasswords(*contents), &dates);
        }
        break;
    }
    case Kind::RunTool:
        if (!step.absentReason.empty()) {
            what = std::string(GWPlatformPaths::toolName(*step.tool)) + " output as " + step.destination;
        } else if (auto path = GWPlatformPaths::toolPath(*step.tool)) {
            what = "the output of " + joined(*path, step.arguments) + " as " + step.destination;
            if (step.deadline > 0) {
                _toolDeadline = std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(step.deadline));
            }
            if (step.amend) {
                std::string failure;
                auto output = resultsOfCommand(*path, step.arguments, &failure, step.destination);
                result = output ? _writeFile(step.destination, step.amend(*output))
                                : StepResult{Outcome::Failed, failure};
            } else {
                result = writeResultsOfCommand(*path, step.arguments, step.destination);
            }
            if (result.outcome == Outcome::Failed && _toolDeadlinePassed() && !_stopRequested()) {
                result.reason = "it did not finish within " + std::to_string(static_cast<int>(step.deadline)) +
                                " s and was stopped";
                result.cause = Reason::Deadline;
            }
            _toolDeadline.reset();
        } else {
            what = std::string(GWPlatformPaths::toolName(*step.tool)) + " output as " + step.destination;
            result = {Outcome::Absent, "the tool is not installed"};
        }
        break;
    case Kind::CopyTree:
        what = step.sources.front() + " as " + step.destination;
        result = copyLogFiles(step.sources.front(), step.destination);
        break;
    case Kind::FilteredText: {
        std::optional<std::string> kept;
        bool notUTF8 = false;
        for (const auto& source : step.sources) {
            GWError error;
            if (auto file = _sandboxFileManager->openFileAtPath(source, std::nullopt, &error)) {
                what = "the filtered lines of " + source + " as " + step.destination;
                kept = filteredLinesOfFile(*file, step.words, &notUTF8);
                break;
            }
        }
        std::string failure = step.sources.empty() ? "" : "no readable source";
        if (!kept && step.tool) {
            if (auto path = GWPlatformPaths::toolPath(*step.tool)) {
                what = "the filtered output of " + joined(*path, step.arguments) + " as " + step.destination;
                if (auto text = resultsOfCommand(*path, step.arguments, &failure, step.destination)) {
                    kept = filteredLines(*text, step.words, &notUTF8);
                }
            } else if (failure.empty()) {
                failure = "the tool is not installed";
            }
        }
        if (kept && notUTF8) {
            _manifest->recordSkipped(what, Reason::NotUTF8, "the text is not UTF-8; nothing of it is kept");
        }
        if (kept) {
            result = _writeFile(step.destination, *kept);
        } else if (step.emptyWhenAbsent) {
            result = _writeFile(step.destination, {});
            if (result.outcome == Outcome::Done) {
                result = {Outcome::Absent, failure + "; the file is left empty"};
            }
        } else {
            result = {Outcome::Absent, failure};
        }
        break;
    }
    }
    _logOutcome(what, result);
    // A tree records each file it left out itself.
    if (step.kind != Kind::CopyTree || result.outcome == Outcome::Absent) {
        _recordOutcome(what, result);
    }
    return result;
}

void KVGatherDiagnostics::_recordOutcome(const std::string& source, const StepResult& result)
{
    static constexpr Reason kUsualCause[] = {Reason::Failed, Reason::Missing, Reason::NotRegularFile, Reason::Failed};
    if (result.outcome != Outcome::Done) {
        _manifest->recordSkipped(source, result.cause.value_or(kUsualCause[static_cast<size_t>(result.outcome)]),
                                 result.reason);
    }
}

void KVGatherDiagnostics::_writeManifest()
{
    StepResult written = _writeFile(kManifestFile, _manifest->xmlDataForFolder(*_sandboxFileManager->defaultPath()));
    _logOutcome("the manifest as " + std::string(kManifestFile), written);
    // Without its manifest an archive cannot say what it lacks.
    _collectionComplete = written.outcome == Outcome::Done && _manifest->isComplete();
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

// ---------------------------------------------------------------------------
// Index, files and tools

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

StepResult KVGatherDiagnostics::_writeFile(const std::string& destination, const std::string& contents,
                                           const GWFileAttributes* dates)
{
    GWError error;
    errno = 0;
    if (_sandboxFileManager->createFileAtPath(destination, contents, dates, &error)) {
        return {Outcome::Done, {}};
    }
    std::string reason = reasonOf(error, errno);
    GWLog(kGWLogLevelError, nullptr, "could not write %@: %@", destination, reason);
    return {Outcome::Failed, "could not write " + destination + ": " + reason, causeOf(error, errno)};
}

StepResult KVGatherDiagnostics::_copyFile(const std::string& source, const std::string& destination,
                                          const std::optional<std::string>& insideFolder)
{
    std::string path = source;
    std::optional<std::string> folder;
    if (_privileged && insideFolder) {
        // The folder is taken as it resolves (it may be a link into the
        // user's dotfiles); only the file itself must not lead out of it.
        std::error_code unresolved;
        folder = std::filesystem::canonical(*insideFolder, unresolved);
        if (unresolved) {
            return {Outcome::Absent, unresolved.message(), KVCollectionManifest::reasonForError(unresolved.value())};
        }
        path = GWPath::stringByAppendingPathComponent(*folder, GWPath::lastPathComponent(source));
        struct stat st {};
        bool found = ::lstat(path.c_str(), &st) == 0;
        if (found && !S_ISREG(st.st_mode)) {
            return {Outcome::Refused, "it is not a regular file"};
        }
        // The confined open cannot tell a missing file from one outside the
        // folder; the manifest must not call a file that is not there a link.
        if (!found && errno == ENOENT) {
            return {Outcome::Absent, std::strerror(ENOENT)};
        }
    }
    GWError error;
    auto file = _sandboxFileManager->openFileAtPath(path, folder, &error);
    if (!file) {
        bool absent = error.domain == "NSPOSIXErrorDomain" && error.code == ENOENT;
        bool refused = error.domain == "NSPOSIXErrorDomain" && (error.code == EXDEV || error.code == EINVAL);
        return {absent ? Outcome::Absent : refused ? Outcome::Refused : Outcome::Failed, reasonOf(error), causeOf(error)};
    }
    errno = 0;
    if (!_sandboxFileManager->copyContentsOfFile(*file, destination, &error)) {
        std::string reason = reasonOf(error, errno);
        GWLog(kGWLogLevelError, nullptr, "could not copy %@ to %@: %@", source, destination, reason);
        return {Outcome::Failed, "could not copy to " + destination + ": " + reason, causeOf(error, errno)};
    }
    return {Outcome::Done, {}};
}

std::optional<std::string> KVGatherDiagnostics::resultsOfCommand(const std::string& command,
                                                                 const std::vector<std::string>& arguments,
                                                                 std::string* failure,
                                                                 const std::string& destination)
{
    GWTask task(command, arguments);
    task.setStandardOutput(GWTask::Output::Pipe);
    task.setStandardError(GWTask::Output::Null);
    auto start = std::chrono::steady_clock::now();
    auto record = [&](std::optional<int> status) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        _manifest->recordToolRun(command, arguments, destination, status, seconds);
    };
    try {
        task.launch();
    } catch (const GWTaskLaunchError& error) {
        if (failure) {
            *failure = error.what();
        }
        record(std::nullopt);
        return std::nullopt;
    }
    auto output =
        task.readDataToEndOfFile([this] { return _stopRequested() || _toolDeadlinePassed(); }, kSubtaskGraceSeconds);
    if (!output && failure) {
        *failure = "stopped";
    }
    record(output ? std::optional<int>(task.terminationStatus()) : std::nullopt);
    return output;
}

StepResult KVGatherDiagnostics::writeResultsOfCommand(const std::string& command,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& toFile)
{
    std::string failure;
    auto output = resultsOfCommand(command, arguments, &failure, toFile);
    if (!output) {
        return {Outcome::Failed, failure};
    }
    return _writeFile(toFile, *output);
}

// ---------------------------------------------------------------------------
// Logs and crash reports

StepResult KVGatherDiagnostics::copyLogFiles(const std::string& pattern, const std::string& target)
{
    GWLog(kGWLogLevelInfo, nullptr, "Scanning %@...", pattern);
    std::string folder = pattern;
    bool recursively = GWHasSuffix(folder, "**");
    if (recursively) {
        for (size_t at; (at = folder.find("/**")) != std::string::npos;) {
            folder.erase(at, 3);
        }
    }
    if (GWHasPrefix(folder, "~")) {
        // "~" and "~/..." stand for the invoking user's home; without one
        // the folder cannot be opened, as the scan would say.
        if (!_userHome || (folder.size() > 1 && folder[1] != '/')) {
            GWLog(kGWLogLevelError, nullptr, "opendir failed for path %@", folder);
            return {Outcome::Absent, "the invoking user has no home folder"};
        }
        folder = *_userHome + folder.substr(1);
    }
    folder = GWPath::stringByStandardizingPath(folder);
    std::string destinationRoot = GWPath::stringByAppendingPathComponent(*_sandboxFileManager->defaultPath(), target);

    GWFileManager lister;
    lister.setConfinesScansToFolder(_privileged);
    lister.setScanSkipObserver([this](const std::string& path, int code) {
        _manifest->recordSkipped(path, KVCollectionManifest::reasonForError(code),
                                 code == EXDEV ? "it links out of the scanned folder" : "it is not a regular file");
    });
    if (!lister.directoryExistsAtPath(folder)) {
        // The scan logs "opendir failed for path %@".
        lister.contentsOfDirectoryAtPath(folder);
        return {Outcome::Absent, "the folder cannot be opened"};
    }
    auto listed = recursively ? lister.subpathsOfDirectoryAtPath(folder) : lister.contentsOfDirectoryAtPath(folder);

    size_t copied = 0;
    size_t failed = 0;
    // A privileged run reads what others may control (their home, the crash
    // folder) through a descriptor checked to be inside the scanned folder: a
    // file swapped for a link after the scan is not followed.
    const std::optional<std::string> confinedTo = _privileged ? std::optional<std::string>(folder) : std::nullopt;
    for (const auto& path : listed.value_or(std::vector<std::string>{})) {
        if (_stopRequested()) {
            break;
        }
        std::string destinationFolder = destinationRoot;
        if (GWHasPrefix(path, folder) && path.size() > folder.size()) {
            destinationFolder = GWPath::stringByDeletingLastPathComponent(
                GWPath::stringByAppendingPathComponent(destinationRoot, path.substr(folder.size())));
        }
        std::string destination =
            GWPath::stringByAppendingPathComponent(destinationFolder, GWPath::lastPathComponent(path));

        StepResult result{Outcome::Done, {}};
        if (path.find(kJobDataMarker) != std::string::npos) {
            if (!_includePrintJobData) {
                _manifest->recordSkipped(path, Reason::JobDataOff, "a print job's document");
                continue;
            }
            result = _copyJobDocument(path, confinedTo);
        } else {
            GWError error;
            auto file = _sandboxFileManager->openFileAtPath(path, confinedTo, &error);
            if (!file) {
                GWLog(kGWLogLevelInfo, nullptr, "skipping %@: %@", path, reasonOf(error));
                _recordOutcome(path, {Outcome::Absent, reasonOf(error), causeOf(error).value_or(Reason::Failed)});
                continue;
            }
            if (isInReportFolder(path) && hasReportEnding(path) && !reportConcernsKestrova(path, *file)) {
                _manifest->recordSkipped(path, Reason::CrashReportRule, "a report that does not concern Kestrova");
                continue;
            }
            errno = 0;
            if (!_sandboxFileManager->copyContentsOfFile(*file, destination, &error)) {
                std::string reason = reasonOf(error, errno);
                GWLog(kGWLogLevelError, nullptr, "could not copy %@ to %@: %@", path, destination, reason);
                result = {Outcome::Failed, reason, causeOf(error, errno)};
                _recordOutcome(path, result);
            } else if (GWHasSuffix(destination, kDecompressSuffix)) {
                GWTask gunzip(GWPlatformPaths::launchPath(Tool::Gunzip), {destination});
                gunzip.setStandardOutput(GWTask::Output::Null);
                gunzip.setStandardError(GWTask::Output::Null);
                gunzip.launch();
                auto status = gunzip.waitUntilExit([this] { return _stopRequested(); }, kSubtaskGraceSeconds);
                if (status != 0) {
                    GWLog(kGWLogLevelError, nullptr, "could not decompress %@ (gunzip status %@); the compressed copy is kept",
                          destination, status ? std::to_string(*status) : std::string("stopped"));
                }
            }
        }
        (result.outcome == Outcome::Done ? copied : failed) += 1;
    }
    if (failed > 0) {
        return {Outcome::Failed, std::to_string(failed) + " of " + std::to_string(copied + failed) +
                                     " files could not be copied"};
    }
    return {Outcome::Done, {}};
}

StepResult KVGatherDiagnostics::_copyJobDocument(const std::string& path, const std::optional<std::string>& insideFolder)
{
    GWError error;
    auto file = _sandboxFileManager->openFileAtPath(path, insideFolder, &error);
    if (!file) {
        GWLog(kGWLogLevelInfo, nullptr, "skipping %@: %@", path, reasonOf(error));
        StepResult result{Outcome::Absent, reasonOf(error), causeOf(error).value_or(Reason::Failed)};
        _recordOutcome(path, result);
        return result;
    }
    auto prefix = file->prefix(kDocumentPrefix);
    std::optional<std::string_view> bytes;
    if (prefix) {
        bytes = *prefix;
    }
    std::string extension = KVDocumentFileExtension(bytes).value_or(kJobDocumentFallbackExtension);
    std::string name = GWPath::stringByAppendingPathExtension(
        GWPath::stringByDeletingPathExtension(GWPath::lastPathComponent(path)), extension);
    std::string destination = GWPath::stringByAppendingPathComponent(
        GWPath::stringByAppendingPathComponent(*_sandboxFileManager->defaultPath(), kJobDocumentFolder), name);
    errno = 0;
    if (!_sandboxFileManager->copyContentsOfFile(*file, destination, &error)) {
        std::string reason = reasonOf(error, errno);
        GWLog(kGWLogLevelError, nullptr, "could not copy %@ to %@: %@", path, destination, reason);
        StepResult result{Outcome::Failed, reason, causeOf(error, errno)};
        _recordOutcome(path, result);
        return result;
    }
    return {Outcome::Done, {}};
}

// ---------------------------------------------------------------------------
// Subtasks

void KVGatherDiagnostics::_startSubtask(std::shared_ptr<Subtask>& slot, const char* name,
                                        const std::optional<std::string>& program,
                                        const std::vector<std::string>& arguments, const std::string& destination,
                                        double deadline)
{
    auto subtask = std::make_shared<Subtask>();
    subtask->name = name;
    subtask->deadline = deadline;
    slot = subtask;
    // The thread is joined before the gathering ends (_endSubtasks), so it
    // may use the collector.
    subtask->thread = std::thread([this, subtask, program, arguments, destination] {
        std::optional<std::string> output;
        StepResult result{Outcome::Absent, "the program is not installed"};
        if (program) {
            GWTask task(*program, arguments);
            task.setStandardOutput(GWTask::Output::Pipe);
            task.setStandardError(GWTask::Output::Inherit);
            auto start = std::chrono::steady_clock::now();
            std::optional<int> status;
            try {
                task.launch();
                output = task.readDataToEndOfFile(
                    [this, &subtask] { return subtask->abandoned.load() || _stopRequested(); }, kSubtaskGraceSeconds);
                result = {Outcome::Failed, "it was stopped"};
                if (output) {
                    status = task.terminationStatus();
                }
            } catch (const GWTaskLaunchError& error) {
                result = {Outcome::Failed, error.what()};
            }
            const std::string& staging = *_sandboxFileManager->defaultPath();
            _manifest->recordToolRun(*program, arguments,
                                     GWHasPrefix(destination, staging) ? destination.substr(staging.size()) : destination,
                                     status,
                                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::lock_guard<std::mutex> guard(subtask->lock);
        if (subtask->abandoned.load()) {
            return;
        }
        if (output) {
            result = _writeFile(destination, *output);
        }
        if (result.outcome == Outcome::Done) {
            GWLog(kGWLogLevelInfo, nullptr, "%@ collected", subtask->name);
        } else {
            GWLog(kGWLogLevelError, nullptr, "%@ could not be collected", subtask->name);
            _recordOutcome(subtask->name, result);
        }
        subtask->finished.store(true);
    });
}

void KVGatherDiagnostics::_abandonSubtask(const std::shared_ptr<Subtask>& subtask)
{
    if (!subtask) {
        return;
    }
    std::lock_guard<std::mutex> guard(subtask->lock);
    if (!subtask->finished.load()) {
        subtask->abandoned.store(true);
        subtask->finished.store(true);
    }
}

void KVGatherDiagnostics::_waitForSubtasks()
{
    GWLog(kGWLogLevelInfo, nullptr, "waiting for subtasks to finish...");
    auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<Subtask> subtasks[] = {_networkSubtask, _systemProfileSubtask};
    for (;;) {
        GWSleep(kSubtaskPoll);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bool allFinished = true;
        for (const auto& subtask : subtasks) {
            if (!subtask || subtask->finished.load()) {
                continue;
            }
            if (_stopRequested()) {
                _abandonSubtask(subtask);
            } else if (elapsed > subtask->deadline) {
                GWLog(kGWLogLevelError, nullptr, "%@ did not finish in time", subtask->name);
                _manifest->recordSkipped(subtask->name, Reason::Deadline,
                                         "it did not finish in " + std::to_string(static_cast<int>(subtask->deadline)) +
                                             " seconds");
                _abandonSubtask(subtask);
            }
            allFinished = allFinished && subtask->finished.load();
        }
        std::vector<std::string> waitedFor;
        for (const auto& subtask : subtasks) {
            if (subtask && !subtask->finished.load()) {
                waitedFor.push_back(subtask->name);
            }
        }
        if (!waitedFor.empty()) {
            _progress->showWaiting(waitedFor, elapsed);
        }
        if (allFinished) {
            break;
        }
    }
    GWLog(kGWLogLevelInfo, nullptr, "subtasks are finished");
}

void KVGatherDiagnostics::_endSubtasks()
{
    // Nothing may write into the staging folder once the sandbox goes, and no
    // subtask program may outlive the gathering.
    for (auto* subtask : {&_systemProfileSubtask, &_networkSubtask}) {
        _abandonSubtask(*subtask);
        if (*subtask && (*subtask)->thread.joinable()) {
            (*subtask)->thread.join();
        }
        subtask->reset();
    }
}
