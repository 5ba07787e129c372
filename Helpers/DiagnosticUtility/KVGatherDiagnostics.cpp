#include "KVGatherDiagnostics.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "GWEnvironment.h"
#include "GWFileManager.h"
#include "GWFileSystem.h"
#include "GWLogger.h"
#include "GWOSCompatibility.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWPlist.h"
#include "GWStrings.h"
#include "GWTask.h"
#include "GWUsers.h"
#include "KVDocumentFormat.h"
#include "KVConfigurationMasking.h"
#include "KVMachineIdentifier.h"

namespace {

using Tool = GWPlatformPaths::Tool;

constexpr int64_t kLogVersion = 5;
constexpr useconds_t kSubtaskPollMicroseconds = 100000;
constexpr double kNetworkReportDeadline = 60.0;
constexpr double kSystemProfileDeadline = 300.0;
// How long an abandoned subtask's program has between SIGTERM and SIGKILL.
constexpr double kSubtaskGraceSeconds = 2.0;

constexpr const char* kIndexFile = ".index.plist";
constexpr const char* kSystemProfileFile = "SystemInfo/system-profile.spx";
constexpr const char* kNetworkReportFile = "SystemInfo/network-info.txt";
constexpr const char* kProcessListFile = "SystemInfo/ps-ax.txt";
constexpr const char* kFilteredSystemLogFile = "Logs/System/filtered-system.log";
constexpr const char* kUserPreferencesFile = "Preferences/Kestrova/com.holvek.kestrova.plist";
constexpr const char* kJobDocumentFolder = "Documents";
constexpr const char* kJobDocumentFallbackExtension = "data";

constexpr const char* kProcessFilterWord = "Kestrova";
constexpr const char* kSystemLogFilterWords[] = {"mDNSResponder", "discoveryd", "avahi-daemon", "kestrova"};

// The crash-report rule.
constexpr const char* kReportFolders[] = {"DiagnosticReports/", "CrashReporter/", "/var/crash/"};
constexpr const char* kReportEndings[] = {"crash", "plist", "hang", "diag", "spin"};
constexpr const char* kReportContentMarker = "com.holvek.kestrova";
constexpr const char* kReportNamePrefixes[] = {"Kestrova", "System Pref"};
constexpr const char* kJobDataMarker = "/data_";
constexpr const char* kDecompressSuffix = ".log.gz";

constexpr const char* kSystemProfileProgramSetting = "KESTROVA_SYSTEM_PROFILE_PROGRAM";
constexpr const char* kNetworkReportProgramSetting = "KESTROVA_NETWORK_REPORT_PROGRAM";

struct CopiedFile {
    std::string source;
    const char* destination;
};

struct ToolOutput {
    Tool tool;
    std::string arguments;
    const char* destination;
};

struct LogCollection {
    std::string pattern;
    const char* target;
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

// The kept lines joined with "\n", no newline after the last; text that is
// not UTF-8 keeps nothing.
std::string filteredLines(std::string_view text, const std::vector<std::string_view>& words)
{
    if (!GWIsValidUTF8(text)) {
        return {};
    }
    std::string kept;
    bool first = true;
    for (const auto& line : splitLines(text)) {
        for (auto word : words) {
            if (GWCaseInsensitiveContains(line, word)) {
                if (!first) {
                    kept += '\n';
                }
                kept += line;
                first = false;
                break;
            }
        }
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
// `readContents` are the file's bytes when the caller has read them already.
bool reportConcernsKestrova(const std::string& path, const std::optional<std::string>& readContents)
{
    std::string name = GWPath::lastPathComponent(path);
    for (const char* prefix : kReportNamePrefixes) {
        if (GWHasPrefix(name, prefix)) {
            return true;
        }
    }
    auto contents = readContents ? readContents : GWReadFile(path);
    if (!contents) {
        return false;
    }
    GWRange found = GWRangeOfData(*contents, std::string_view(kReportContentMarker), 0,
                                  {0, static_cast<int64_t>(contents->size())});
    return found.location != kGWNotFound;
}

// A test's replacement program, honoured only outside elevated runs.
std::optional<std::string> replacementProgram(const char* setting)
{
    for (const char* elevation : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(elevation);
        if (value && *value) {
            return std::nullopt;
        }
    }
    const char* value = std::getenv(setting);
    if (!value || value[0] != '/') {
        return std::nullopt;
    }
    return std::string(value);
}

// Runs the program and reads its standard output to the end, giving up (and
// stopping the program) as soon as the subtask is abandoned. None when the
// program cannot be started or the subtask was abandoned.
std::optional<std::string> watchedOutputOf(const std::string& program, const std::string& argument,
                                           const std::atomic<bool>& abandoned)
{
    GWTask task(program, {argument});
    task.setStandardOutput(GWTask::Output::Pipe);
    task.setStandardError(GWTask::Output::Inherit);
    try {
        task.launch();
    } catch (const GWTaskLaunchError&) {
        return std::nullopt;
    }
    std::string output;
    int fd = task.standardOutputDescriptor();
    char buffer[16384];
    while (fd >= 0) {
        if (abandoned.load()) {
            task.terminate(kSubtaskGraceSeconds);
            return std::nullopt;
        }
        struct pollfd ready {fd, POLLIN, 0};
        int result = ::poll(&ready, 1, 100);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result < 0) {
            break;
        }
        if (result == 0) {
            continue;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    while (!task.poll()) {
        if (abandoned.load()) {
            task.terminate(kSubtaskGraceSeconds);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return output;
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
    struct passwd* account = ::getpwuid(uid);
    if (account) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        if (::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            ::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(count));
        for (gid_t gid : groups) {
            if (gid == folder.st_gid) {
                return (folder.st_mode & S_IWGRP) && (folder.st_mode & S_IXGRP);
            }
        }
    }
    return (folder.st_mode & S_IWOTH) && (folder.st_mode & S_IXOTH);
}

bool isUsableUserName(const std::string& user)
{
    return !user.empty() && user != "." && user != ".." && user.find('/') == std::string::npos;
}

}  // namespace

struct KVGatherDiagnostics::Subtask {
    std::mutex lock;
    // Set by the gathering when it stops waiting: from then on the subtask
    // writes nothing and stops its program.
    std::atomic<bool> abandoned{false};
    std::atomic<bool> done{false};
    std::thread thread;
};

KVGatherDiagnostics::KVGatherDiagnostics() = default;

KVGatherDiagnostics::~KVGatherDiagnostics()
{
    _endSubtasks();
}

void KVGatherDiagnostics::gatherLogs(const std::string& archivePath, const std::string& user, bool includeJobContents)
{
    _archiveWritten = false;
    _failureReason.clear();
    _sandboxFileManager = GWFileManager::temporarySandboxFileManager();
    _includePrintJobData = includeJobContents;
    try {
        doGatherLogs(archivePath, user);
    } catch (const std::exception& exception) {
        GWLog(kGWLogLevelError, nullptr, "exception: %@", exception.what());
        _archiveWritten = false;
        _failureReason = exception.what();
    }
    if (!_archiveWritten && _failureReason.empty()) {
        _failureReason = "the archive could not be made";
    }
    _endSubtasks();
    if (_sandboxFileManager) {
        _sandboxFileManager->cleanup();
    }
    _sandboxFileManager.reset();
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
    if (!_sandboxFileManager->createDirectoryAtPath(stagingFolder, true)) {
        GWLog(kGWLogLevelError, nullptr, "could not create subdir at %@", stagingFolder);
        _failureReason = "could not create the staging folder " + stagingFolder;
        return;
    }
    _sandboxFileManager->setDefaultPath(stagingFolder);

    _writeIndex();

    auto systemProfiler = replacementProgram(kSystemProfileProgramSetting);
    if (!systemProfiler) {
        systemProfiler = GWPlatformPaths::toolPath(Tool::Lshw);
    }
    auto networkReporter = replacementProgram(kNetworkReportProgramSetting);
    if (!networkReporter) {
        networkReporter = GWEnvironment::executablePath();
    }
    _startSubtask(_systemProfileSubtask, _threadFetchSystemProfileFinished, systemProfiler.value_or(""), "-xml",
                  GWPath::stringByAppendingPathComponent(stagingFolder, kSystemProfileFile), "system profile collected",
                  "system profile could not be collected");
    _startSubtask(_networkSubtask, _threadFetchNetworkDiagnosticsFinished, networkReporter.value_or(""),
                  "--netDiagnostics", GWPath::stringByAppendingPathComponent(stagingFolder, kNetworkReportFile),
                  "network diagnostics collected", "network diagnostics could not be collected");

    _copyConfigurationFiles(user);
    _runSystemTools();
    _writeFilteredProcessList();
    _writeFilteredSystemLog();
    _collectLogs();
    copyCUPSJobFiles();
    _waitForSubtasks();

    GWLog(kGWLogLevelInfo, nullptr, "compressing %@ to %@...", stagingFolder, archivePath);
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
    GWError error = GWError::posix(EACCES, "the archive path is not writable");
    _archiveWritten = archiver.archiveContentsOfPath(stagingFolder, archivePath, handedOver, &error);
    if (!_archiveWritten) {
        GWLog(kGWLogLevelError, nullptr, "archive operation failed");
        GWLog(kGWLogLevelError, nullptr, "couldn't set zip file attrs: %@", error);
        _failureReason = error.message.empty() ? error.description() : error.message;
    }
}

// ---------------------------------------------------------------------------
// Index, copies and tools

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
    _sandboxFileManager->createFileAtPath(kIndexFile, index.xmlData());
}

void KVGatherDiagnostics::_copyConfigurationFiles(const std::string& user)
{
    // CUPS configuration may hold URIs with passwords; the archive goes to a
    // third party.
    const CopiedFile cupsFiles[] = {
        {GWPlatformPaths::cupsPrintersConf(), "Preferences/CUPS/printers.conf"},
        {GWPlatformPaths::cupsdConf(), "Preferences/CUPS/cupsd.conf"},
    };
    for (const auto& file : cupsFiles) {
        auto contents = GWReadFile(file.source);
        if (!contents) {
            continue;
        }
        GWFileAttributes dates;
        if (auto attributes = _sandboxFileManager->attributesOfItemAtPath(file.source)) {
            dates.modificationDate = attributes->modificationDate;
            dates.creationDate = attributes->creationDate;
        }
        _sandboxFileManager->createFileAtPath(file.destination, KVConfigurationMaskingPasswords(*contents), &dates);
    }

    // The firewall's rules stand where the original platform kept its
    // firewall preferences.
    if (auto nft = GWPlatformPaths::toolPath(Tool::Nft)) {
        writeResultsOfCommand(*nft, "list ruleset", "SystemInfo/firewall.txt");
    }

    if (isUsableUserName(user)) {
        if (auto home = GWPlatformPaths::homeDirectoryForUserName(user)) {
            std::string preferences = GWPlatformPaths::kestrovaUserPreferenceFile(*home);
            struct stat st {};
            // A link the user left in place of the file would make a
            // privileged run read whatever it points at.
            bool planted = _privileged && ::lstat(preferences.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
            if (!_privileged) {
                _sandboxFileManager->copyContentsOfFileAtPath(preferences, kUserPreferencesFile);
            } else if (!planted) {
                // The user may swap the file for a link after that look, so
                // it is read through a descriptor checked to be the regular
                // file in the preferences folder.
                std::error_code unresolved;
                std::string folder =
                    std::filesystem::canonical(GWPath::stringByDeletingLastPathComponent(preferences), unresolved);
                GWFileManager reader;
                GWFileAttributes dates;
                std::optional<std::string> contents;
                if (!unresolved) {
                    contents = reader.contentsOfFileAtPath(
                        GWPath::stringByAppendingPathComponent(folder, GWPath::lastPathComponent(preferences)), folder,
                        &dates);
                }
                if (contents) {
                    _sandboxFileManager->createFileAtPath(kUserPreferencesFile, *contents, &dates);
                }
            }
        }
    }

    const CopiedFile stateFiles[] = {
        {GWPlatformPaths::serverStatePlist(), "Preferences/Kestrova Pro/state.plist"},
        {GWPlatformPaths::serverManifestPlist(), "Preferences/Kestrova Pro/manifest.plist"},
    };
    for (const auto& file : stateFiles) {
        _sandboxFileManager->copyContentsOfFileAtPath(file.source, file.destination);
    }
}

void KVGatherDiagnostics::_runSystemTools()
{
    std::string powerFiles;
    for (const auto& file : GWPlatformPaths::powerStateFiles()) {
        powerFiles += (powerFiles.empty() ? "" : " ") + file;
    }
    bool resolvedRuns = ::access(GWPlatformPaths::resolvedResolvConf().c_str(), F_OK) == 0 &&
                        GWPlatformPaths::toolPath(Tool::Resolvectl);
    const ToolOutput tools[] = {
        {Tool::SystemdInhibit, "--list --no-pager", "SystemInfo/pmset-g.txt"},
        {Tool::Cat, powerFiles, "SystemInfo/pmset-g-cap.txt"},
        resolvedRuns ? ToolOutput{Tool::Resolvectl, "status", "SystemInfo/dns-config.txt"}
                     : ToolOutput{Tool::Cat, GWPlatformPaths::resolvConf(), "SystemInfo/dns-config.txt"},
        {Tool::Ip, "address show", "SystemInfo/if-config.txt"},
    };
    for (const auto& tool : tools) {
        if (auto path = GWPlatformPaths::toolPath(tool.tool)) {
            writeResultsOfCommand(*path, tool.arguments, tool.destination);
        }
    }
}

void KVGatherDiagnostics::_writeFilteredProcessList()
{
    auto ps = GWPlatformPaths::toolPath(Tool::Ps);
    if (!ps) {
        return;
    }
    std::string output = resultsOfCommand(*ps, "-ax");
    _sandboxFileManager->createFileAtPath(kProcessListFile, filteredLines(output, {kProcessFilterWord}));
}

void KVGatherDiagnostics::_writeFilteredSystemLog()
{
    std::optional<std::string> log;
    for (const auto& file : GWPlatformPaths::systemLogFiles()) {
        if ((log = GWReadFile(file))) {
            break;
        }
    }
    if (!log) {
        if (auto journalctl = GWPlatformPaths::toolPath(Tool::Journalctl)) {
            log = resultsOfCommand(*journalctl, "-b --no-pager");
        }
    }
    std::vector<std::string_view> words(std::begin(kSystemLogFilterWords), std::end(kSystemLogFilterWords));
    _sandboxFileManager->createFileAtPath(kFilteredSystemLogFile, log ? filteredLines(*log, words) : std::string());
}

void KVGatherDiagnostics::_collectLogs()
{
    // The user's trees are named from "~", which copyLogFiles expands to the
    // invoking user's home, so that the log shows each pattern as the
    // collector knows it.
    const std::string home = "~";
    const LogCollection collections[] = {
        {GWPlatformPaths::cupsPPDDirectory(), "PPDs"},
        {recursive(GWPlatformPaths::cupsLogDirectory()), "Logs/CUPS"},
        {recursive(GWPlatformPaths::userDiagnosticReportsDirectory(home)), "DiagnosticReports/User"},
        {recursive(GWPlatformPaths::crashReportDirectory()), "DiagnosticReports/System"},
        {recursive(GWPlatformPaths::userLogDirectory(home, "Kestrova")), "Logs/Kestrova/User"},
        {recursive(GWPlatformPaths::userLogDirectory(home, "Kestrova Pro")), "Logs/Kestrova Pro/User"},
        {recursive(GWPlatformPaths::serverSystemLogDirectory()), "Logs/Kestrova Pro/System"},
    };
    for (const auto& collection : collections) {
        copyLogFiles(collection.pattern, collection.target);
    }
}

std::string KVGatherDiagnostics::resultsOfCommand(const std::string& command, const std::string& argString)
{
    std::vector<std::string> arguments;
    size_t start = 0;
    for (;;) {
        size_t blank = argString.find(' ', start);
        arguments.push_back(argString.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) {
            break;
        }
        start = blank + 1;
    }
    GWTask task(command, arguments);
    task.setStandardOutput(GWTask::Output::Pipe);
    task.setStandardError(GWTask::Output::Null);
    task.launch();
    std::string output = task.readDataToEndOfFile();
    task.waitUntilExit();
    return output;
}

void KVGatherDiagnostics::writeResultsOfCommand(const std::string& command, const std::string& argString,
                                                const std::string& toFile)
{
    std::string output = resultsOfCommand(command, argString);
    _sandboxFileManager->createFileAtPath(toFile, output);
}

// ---------------------------------------------------------------------------
// Logs and crash reports

void KVGatherDiagnostics::copyLogFiles(const std::string& pattern, const std::string& target)
{
    GWLog(kGWLogLevelInfo, nullptr, "Scanning %@...", pattern);
    std::string folder = pattern;
    if (GWHasPrefix(folder, "~")) {
        // "~" and "~/..." stand for the invoking user's home; without one
        // there is nothing to collect.
        if (!_userHome || (folder.size() > 1 && folder[1] != '/')) {
            return;
        }
        folder = *_userHome + folder.substr(1);
    }
    folder = GWPath::stringByStandardizingPath(folder);
    bool recursively = GWHasSuffix(folder, "**");
    if (recursively) {
        for (size_t at; (at = folder.find("/**")) != std::string::npos;) {
            folder.erase(at, 3);
        }
    }
    std::string destinationRoot = GWPath::stringByAppendingPathComponent(*_sandboxFileManager->defaultPath(), target);

    GWFileManager lister;
    lister.setConfinesScansToFolder(_privileged);
    auto listed = recursively ? lister.subpathsOfDirectoryAtPath(folder) : lister.contentsOfDirectoryAtPath(folder);

    for (const auto& path : listed.value_or(std::vector<std::string>{})) {
        std::string destinationFolder = destinationRoot;
        if (GWHasPrefix(path, folder) && path.size() > folder.size()) {
            destinationFolder = GWPath::stringByDeletingLastPathComponent(
                GWPath::stringByAppendingPathComponent(destinationRoot, path.substr(folder.size())));
        }
        std::string destination =
            GWPath::stringByAppendingPathComponent(destinationFolder, GWPath::lastPathComponent(path));

        const bool jobData = path.find(kJobDataMarker) != std::string::npos;
        if (jobData && !_includePrintJobData) {
            continue;
        }
        // A privileged run reads what others may control (their home, the
        // crash folder) once, through a descriptor checked to be inside the
        // scanned folder: a file swapped for a link after the scan is not
        // followed. A file that fails the check is absent, like an
        // unreadable one.
        std::optional<std::string> contents;
        GWFileAttributes dates;
        if (_privileged && !(contents = lister.contentsOfFileAtPath(path, folder, &dates))) {
            continue;
        }
        if (jobData) {
            _copyJobDocument(path, contents, &dates);
            continue;
        }
        if (isInReportFolder(path) && hasReportEnding(path) && !reportConcernsKestrova(path, contents)) {
            continue;
        }
        if (contents) {
            _sandboxFileManager->createFileAtPath(destination, *contents, &dates);
        } else {
            _sandboxFileManager->copyContentsOfFileAtPath(path, destination);
        }

        if (GWHasSuffix(destination, kDecompressSuffix)) {
            GWTask gunzip(GWPlatformPaths::toolPath(Tool::Gunzip).value_or("/usr/bin/gunzip"), {destination});
            gunzip.setStandardOutput(GWTask::Output::Null);
            gunzip.setStandardError(GWTask::Output::Null);
            gunzip.launch();
            gunzip.waitUntilExit();
        }
    }
}

void KVGatherDiagnostics::_copyJobDocument(const std::string& path, const std::optional<std::string>& readContents,
                                           const GWFileAttributes* dates)
{
    auto contents = readContents ? readContents : GWReadFile(path);
    std::optional<std::string_view> bytes;
    if (contents) {
        bytes = *contents;
    }
    std::string extension = KVDocumentFileExtension(bytes).value_or(kJobDocumentFallbackExtension);
    std::string name = GWPath::stringByAppendingPathExtension(
        GWPath::stringByDeletingPathExtension(GWPath::lastPathComponent(path)), extension);
    std::string destination = GWPath::stringByAppendingPathComponent(
        GWPath::stringByAppendingPathComponent(*_sandboxFileManager->defaultPath(), kJobDocumentFolder), name);
    if (readContents) {
        _sandboxFileManager->createFileAtPath(destination, *readContents, dates);
    } else {
        _sandboxFileManager->copyContentsOfFileAtPath(path, destination);
    }
}

// ---------------------------------------------------------------------------
// Subtasks

void KVGatherDiagnostics::_startSubtask(std::shared_ptr<Subtask>& slot, std::atomic<bool>& finished,
                                        const std::string& program, const std::string& argument,
                                        const std::string& destination, const char* collectedLine,
                                        const char* failedLine)
{
    auto subtask = std::make_shared<Subtask>();
    auto fileManager = _sandboxFileManager;
    slot = subtask;
    subtask->thread = std::thread([subtask, fileManager, program, argument, destination, collectedLine, failedLine,
                                   &finished] {
        std::optional<std::string> output;
        if (!program.empty()) {
            output = watchedOutputOf(program, argument, subtask->abandoned);
        }
        std::lock_guard<std::mutex> guard(subtask->lock);
        if (!subtask->abandoned.load()) {
            if (output) {
                fileManager->createFileAtPath(destination, *output);
                GWLog(kGWLogLevelInfo, nullptr, collectedLine);
            } else {
                GWLog(kGWLogLevelError, nullptr, failedLine);
            }
            finished.store(true);
        }
        subtask->done.store(true);
    });
}

void KVGatherDiagnostics::_abandonSubtask(const std::shared_ptr<Subtask>& subtask, std::atomic<bool>& finished)
{
    if (subtask) {
        std::lock_guard<std::mutex> guard(subtask->lock);
        if (!subtask->done.load()) {
            subtask->abandoned.store(true);
        }
    }
    finished.store(true);
}

void KVGatherDiagnostics::_waitForSubtasks()
{
    GWLog(kGWLogLevelInfo, nullptr, "waiting for subtasks to finish...");
    auto start = std::chrono::steady_clock::now();
    do {
        ::usleep(kSubtaskPollMicroseconds);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > kNetworkReportDeadline && !_threadFetchNetworkDiagnosticsFinished.load()) {
            GWLog(kGWLogLevelError, nullptr, "network diagnostics did not finish in time");
            _abandonSubtask(_networkSubtask, _threadFetchNetworkDiagnosticsFinished);
        }
        if (elapsed > kSystemProfileDeadline && !_threadFetchSystemProfileFinished.load()) {
            GWLog(kGWLogLevelError, nullptr, "system profile did not finish in time");
            _abandonSubtask(_systemProfileSubtask, _threadFetchSystemProfileFinished);
        }
    } while (!(_threadFetchSystemProfileFinished.load() && _threadFetchNetworkDiagnosticsFinished.load()));
    GWLog(kGWLogLevelInfo, nullptr, "subtasks are finished");
}

void KVGatherDiagnostics::_endSubtasks()
{
    // Nothing may write into the staging folder once the sandbox goes, and no
    // subtask program may outlive the gathering.
    _abandonSubtask(_systemProfileSubtask, _threadFetchSystemProfileFinished);
    _abandonSubtask(_networkSubtask, _threadFetchNetworkDiagnosticsFinished);
    for (auto* subtask : {&_systemProfileSubtask, &_networkSubtask}) {
        if (*subtask && (*subtask)->thread.joinable()) {
            (*subtask)->thread.join();
        }
        subtask->reset();
    }
}
