// The logger's files: directory, name, header, the file check that starts new
// files, and the housekeeping that migrates, deletes and compresses old ones.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "GWByteCountFormatter.h"
#include "GWEnvironment.h"
#include "GWError.h"
#include "GWFileSystem.h"
#include "GWLogFile.h"
#include "GWLogger.h"
#include "GWLoggerState.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWRunLoop.h"
#include "GWStrings.h"
#include "GWSystemVersion.h"
#include "GWTask.h"
#include "GWWorkQueue.h"

namespace {

using namespace gw_logger_state;

constexpr size_t kMaxLogFiles = 30;
constexpr double kMaxLogAge = 2592000.0;  // 30 days
constexpr double kLogRotateInterval = 86400.0;
constexpr const char* kFileDateFormat = "%Y-%m-%d at %H.%M.%S";
constexpr int kLabelWidth = 21;  // header values start in column 22

std::mutex logRootLock;
std::optional<std::string> logRootForTesting;

time_t unixSeconds(double absoluteTime)
{
    return static_cast<time_t>(std::floor(absoluteTime + kGWAbsoluteTimeIntervalSince1970));
}

std::string formatLocal(double absoluteTime, const char* pattern)
{
    time_t t = unixSeconds(absoluteTime);
    struct tm local;
    localtime_r(&t, &local);
    char text[128];
    size_t n = strftime(text, sizeof text, pattern, &local);
    return std::string(text, n);
}

// "yyyy-MM-dd HH:mm:ss ZZZ": the header's dates.
std::string headerDate(double absoluteTime)
{
    return formatLocal(absoluteTime, "%Y-%m-%d %H:%M:%S %z");
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::optional<double> creationDate(const std::string& path)
{
    struct statx st;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME)) {
        return std::nullopt;
    }
    return static_cast<double>(st.stx_btime.tv_sec) - kGWAbsoluteTimeIntervalSince1970 +
           static_cast<double>(st.stx_btime.tv_nsec) * 1e-9;
}

// Moves one item without replacing anything already at the destination.
bool moveItem(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        return false;
    }
    // Another file system: copy a regular file, then remove the original.
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        return false;
    }
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        errno = EXDEV;
        return false;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        int saved = errno;
        close(in);
        errno = saved;
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t written = write(out, buffer + done, static_cast<size_t>(got - done));
            if (written <= 0 && errno != EINTR) {
                ok = false;
                break;
            }
            done += written > 0 ? written : 0;
        }
        if (!ok) {
            break;
        }
    }
    int saved = errno;
    close(in);
    ok = close(out) == 0 && ok;
    if (!ok) {
        unlink(to.c_str());
        errno = saved;
        return false;
    }
    return unlink(from.c_str()) == 0;
}

std::string headerLine(const char* label, const std::string& value)
{
    std::string line(label);
    if (line.size() < static_cast<size_t>(kLabelWidth)) {
        line.append(static_cast<size_t>(kLabelWidth) - line.size(), ' ');
    }
    line.append(value);
    return line;
}

// The user's locale as an identifier ("en_US"), from the locale variables.
std::string localeIdentifier()
{
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = getenv(name);
        if (value && *value) {
            std::string text(value);
            text = text.substr(0, text.find_first_of(".@"));
            if (text == "C" || text == "POSIX" || text.empty()) {
                break;
            }
            return text;
        }
    }
    return "en_US_POSIX";
}

struct Candidate {
    std::string path;
    std::string name;
    std::optional<double> date;
};

}  // namespace

void GWLogFile::setLogRootForTesting(const std::optional<std::string>& root)
{
    std::lock_guard<std::mutex> guard(logRootLock);
    logRootForTesting = root;
}

GWLogFile::GWLogFile(GWLogger& logger) : _logger(logger)
{
}

void GWLogFile::start()
{
    std::lock_guard<std::recursive_mutex> guard(_logger._lock);
    _appName = GWEnvironment::appName().value_or(std::string());
    _suiteName = GWEnvironment::suiteName();
    checkGroupMembership();
    bannerPending.store(true);
    rotateLogs(std::nullopt);
}

// ---- names and places -------------------------------------------------------------------

std::string GWLogFile::logFileName(const std::string& appName, double time, long pid)
{
    return appName + " " + formatLocal(time, kFileDateFormat) + " (" + std::to_string(pid) + ").log";
}

std::optional<double> GWLogFile::dateOfLogFileName(std::string_view name, std::string_view appName)
{
    if (name.size() <= appName.size() + 1) {
        return std::nullopt;
    }
    std::string rest(name.substr(appName.size() + 1));
    size_t paren = rest.find(" (");
    if (paren != std::string::npos) {
        rest.resize(paren);
    }
    for (std::string_view suffix : {std::string_view(".gz"), std::string_view(".log")}) {
        for (size_t at = rest.find(suffix); at != std::string::npos; at = rest.find(suffix)) {
            rest.erase(at, suffix.size());
        }
    }
    struct tm local = {};
    const char* end = strptime(rest.c_str(), kFileDateFormat, &local);
    if (!end || *end != '\0') {
        return std::nullopt;
    }
    local.tm_isdst = -1;
    time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<double>(t) - kGWAbsoluteTimeIntervalSince1970;
}

std::optional<std::string> GWLogFile::logDirectoryFor(bool superuser, const std::string& systemLogRoot,
                                                      const std::string& userStateHome,
                                                      const std::optional<std::string>& suite,
                                                      const std::string& appName)
{
    if (appName.empty()) {
        return std::nullopt;
    }
    std::string base;
    if (superuser) {
        base = systemLogRoot;
    } else {
        base = GWPath::stringByAppendingPathComponent(userStateHome, "log");
        if (base.find("/.var/app/") != std::string::npos) {
            return base;  // a Flatpak sandbox's own log folder
        }
    }
    if (suite && !suite->empty()) {
        base = GWPath::stringByAppendingPathComponent(base, *suite);
    }
    return GWPath::stringByAppendingPathComponent(base, appName);
}

std::optional<std::string> GWLogFile::directory(bool create)
{
    std::optional<std::string> directory;
    {
        std::lock_guard<std::mutex> guard(logRootLock);
        if (logRootForTesting) {
            directory = logDirectoryFor(true, *logRootForTesting, "", _suiteName, _appName);
        }
    }
    if (!directory && !_appName.empty()) {
        directory = logDirectoryFor(geteuid() == 0, GWPlatformPaths::systemLogRoot(),
                                    GWPlatformPaths::xdgStateHome(GWPath::homeDirectory()), _suiteName, _appName);
    }
    if (!directory) {
        return std::nullopt;
    }
    if (create ? !GWCreateDirectories(*directory, 0755) : !exists(*directory)) {
        return std::nullopt;
    }
    return directory;
}

// ---- the file check -----------------------------------------------------------------------

void GWLogFile::checkFile()
{
    std::lock_guard<std::recursive_mutex> guard(_logger._lock);
    if (_inFileCheck) {
        return;  // a failure logged from inside the check itself
    }
    _inFileCheck = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{_inFileCheck};

    const double time = now();
    time_t t = unixSeconds(time);
    struct tm utc;
    gmtime_r(&t, &utc);
    bool newFileDue = false;
    if (utc.tm_mday != _mday) {
        _mday = utc.tm_mday;
        newFileDue = true;
    }
    // Only the file check clears the limit, and it holds the logger lock.
    const bool sizeLimit = sizeLimitReached.load();
    if (sizeLimit) {
        newFileDue = true;
    }
    // File logging switched off also gives the current file up; without that
    // a file once open would stay open for good.
    if (_logPath && exists(*_logPath) && !newFileDue && logToFile.load()) {
        return;
    }
    // From giving up the old file until the new one has its header, other
    // threads' lines wait: in between they would reach no file at all, and
    // the new file's banner would be spent before the file was there. Taking
    // the writer also waits for a line in progress, so the old descriptor is
    // closed only once nobody writes to it.
    _logger._holdWriter();
    struct Release {
        GWLogger* logger;
        bool held = true;
        void operator()()
        {
            if (held) {
                held = false;
                logger->_releaseWriter();
            }
        }
        ~Release() { (*this)(); }
    } release{&_logger};
    // The limit is cleared only now, with the writer held up to the switch.
    // Cleared any earlier, the other threads' lines would go on filling the
    // old file past its limit, uncounted, for as long as this thread is kept
    // from getting here; while it stays set, each of them stops at the logger
    // lock after one more line.
    if (sizeLimit) {
        sizeLimitReached.store(false);
        bytesWritten.store(0);
    }
    if (_logFd != 0) {
        _logger.removeOutputFileDescriptor(_logFd);
        closeDescriptor(_logFd);
        _logFd = 0;
    }
    _logPath.reset();
    if (!logToFile.load()) {
        return;
    }
    bannerPending.store(true);
    std::optional<std::string> directory = this->directory(true);
    if (!directory) {
        return;
    }
    // A file started within the same second as the last one (after 8 MiB of
    // lines, say) would get the same name and be appended to; the stamp moves
    // on a second instead, which keeps the naming scheme and the order. A
    // name whose earlier file is compressed by now is taken all the same.
    std::string path;
    for (int step = 0; step < 120; ++step) {
        path = GWPath::stringByAppendingPathComponent(*directory,
                                                      logFileName(_appName, time + step, static_cast<long>(getpid())));
        if (!exists(path) && !exists(path + ".gz")) {
            break;
        }
    }
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd > 0) {
        _logFd = fd;
        _logPath = path;
        // The counter and the limit are of the lines in the current file, so
        // they start over with every file, whatever made the file new; lines
        // that reached the old file while it was being given up count for it.
        bytesWritten.store(0);
        sizeLimitReached.store(false);
        _logger.addOutputFileDescriptor(fd);
        writeLogHeader();
    } else {
        if (fd == 0) {
            closeDescriptor(fd);
        }
        GWSyslog("failed to create log file: %@", path);
    }
    release();
    rotateLogs(path);
}

// ---- the header -----------------------------------------------------------------------------

void GWLogFile::writeLogHeader()
{
    std::lock_guard<std::recursive_mutex> guard(_logger._lock);
    _logger._holdWriter();
    struct Release {
        GWLogger* logger;
        ~Release() { logger->_releaseWriter(); }
    } release{&_logger};
    const long pid = static_cast<long>(getpid());
    auto line = [](const char* label, const std::string& value) { GWLogWriteLine("%@", headerLine(label, value)); };

    GWLogWriteLine("<pid=%d; ver=%d>\n", pid, 1);
    GWLogWriteLine("------------------------ NEW LOG FILE "
                   "----------------------------------------------------------------");
    GWLogWriteLine("");
    line("Process:", GWStringWithFormat("%@ [%ld]", GWEnvironment::processName(), pid));
    std::shared_ptr<GWBundle> bundle = GWEnvironment::mainBundle();
    line("Path:", bundle ? bundle->executablePath() : GWEnvironment::executablePath().value_or("(null)"));
    line("Identifier:", GWDescription(GWEnvironment::appIdentifier()));
    if (GWEnvironment::suiteIdentifier()) {
        line("Suite:", GWStringWithFormat("%@ (%@)", GWEnvironment::suiteName(), GWEnvironment::suiteIdentifier()));
    }
    line("Version:",
         GWStringWithFormat("%@ (%@)", GWEnvironment::appReadableVersion(), GWEnvironment::appBuildVersion()));
    line("Code Type:", GWEnvironment::runningArchitecture());
    line("Parent Process:",
         GWStringWithFormat("%@ [%ld]", GWEnvironment::parentProcessName(), static_cast<long>(getppid())));
    line("Machine:", GWDescription(GWEnvironment::hwModel()));
    line("Processor:", GWStringWithFormat("%@ (%@)", GWEnvironment::cpuFamily(), GWEnvironment::hwMachine()));
    line("Memory:", GWByteCountFormatter::stringFromByteCount(GWEnvironment::physicalMemory().value_or(0)));
    if (GWGarbageCollectionEnabled()) {
        GWLogWriteLine("Garbage Collection:  Enabled");
    }
    struct statvfs volume;
    if (statvfs("/", &volume) == 0 && volume.f_blocks > 0) {
        uint64_t total = static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
        uint64_t free = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
        line("Boot Volume:", GWByteCountFormatter::stringFromByteCount(total > free ? total - free : 0) + " used, " +
                                 GWByteCountFormatter::stringFromByteCount(free) + " free");
    }
    uid_t real = getuid();
    uid_t effective = geteuid();
    std::string user = real == effective
                           ? GWStringWithFormat("%ld", static_cast<long>(real))
                           : GWStringWithFormat("%ld, %ld effective", static_cast<long>(real), static_cast<long>(effective));
    if (_groups && !_groups->empty()) {
        std::string joined;
        for (const auto& group : *_groups) {
            joined += joined.empty() ? group : ", " + group;
        }
        user += " (member of " + joined + ")";
    }
    line("User ID:", user);
    line("Date/Time:", headerDate(now()));
    line("Launched:", headerDate(launchTime.load()));
    line("OS Version:", GWStringWithFormat("%@ %@ (%@)", GWEnvironment::readableSystemName(),
                                           GWEnvironment::readableSystemVersion(), GWEnvironment::readableSystemBuild()));
    line("Locale:", localeIdentifier());
    GWLogWriteLine("");
    GWLogWriteLine("%@", std::string(109, '-'));
    GWLogWriteLine("");
}

void GWLogFile::checkGroupMembership()
{
    std::lock_guard<std::recursive_mutex> guard(_logger._lock);
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (suggested <= 0) {
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(suggested) * 4);
    struct passwd record;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return;
    }
    std::string login = record.pw_name;
    long groupSuggested = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> groupBuffer(static_cast<size_t>(groupSuggested > 0 ? groupSuggested : 1024) * 4);
    std::vector<std::string> groups;
    for (const char* candidate : {"admin", "wheel", "staff"}) {
        struct group entry;
        struct group* groupFound = nullptr;
        if (getgrnam_r(candidate, &entry, groupBuffer.data(), groupBuffer.size(), &groupFound) != 0 || !groupFound) {
            continue;
        }
        for (char** member = entry.gr_mem; member && *member; ++member) {
            if (login == *member) {
                groups.emplace_back(candidate);
                break;
            }
        }
    }
    _groups = std::move(groups);
}

// ---- housekeeping -------------------------------------------------------------------------

void GWLogFile::addPathToMigrate(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> guard(_logger._lock);
    _migratePaths.push_back(GWPath::stringByExpandingTildeInPath(path));
    rotateLogs(std::nullopt);
}

void GWLogFile::migrate(const std::string& directory)
{
    // Taken out first: a failure below is logged, and the log entry may come
    // back here; every path is tried once.
    std::vector<std::string> paths;
    paths.swap(_migratePaths);
    for (const auto& source : paths) {
        struct stat st;
        if (lstat(source.c_str(), &st) != 0) {
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // A single file is moved like an entry of a folder.
            std::string target = GWPath::stringByAppendingPathComponent(directory, GWPath::lastPathComponent(source));
            if (S_ISREG(st.st_mode) && !moveItem(source, target)) {
                GWLog(kGWLogLevelError, nullptr, "could not migrate log file %@: %@", source, GWError::posix(errno));
            }
            continue;
        }
        DIR* dir = opendir(source.c_str());
        if (!dir) {
            continue;
        }
        std::vector<std::string> names;
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(dir);
        bool allMoved = true;
        for (const auto& name : names) {
            std::string from = GWPath::stringByAppendingPathComponent(source, name);
            if (!moveItem(from, GWPath::stringByAppendingPathComponent(directory, name))) {
                GWLog(kGWLogLevelError, nullptr, "could not migrate log file %@: %@", from, GWError::posix(errno));
                allMoved = false;
            }
        }
        if (allMoved) {
            rmdir(source.c_str());
        }
    }
}

void GWLogFile::rotateLogs(const std::optional<std::string>& fileToKeep)
{
    std::lock_guard<std::recursive_mutex> guard(_logger._lock);
    std::optional<std::string> keep = fileToKeep ? fileToKeep : _logPath;
    // Without a file to open or logs to move in, a missing directory has
    // nothing to tidy and is not made just for that.
    std::optional<std::string> directory = this->directory(!_migratePaths.empty() || keep.has_value());
    if (!directory) {
        return;
    }
    migrate(*directory);

    std::vector<Candidate> candidates;
    if (DIR* dir = opendir(directory->c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            std::string path = GWPath::stringByAppendingPathComponent(*directory, name);
            if (keep && path == *keep) {
                continue;
            }
            std::string extension = GWASCIILowercase(GWPath::pathExtension(name));
            if ((extension != "log" && extension != "gz") || name.find(_appName) == std::string::npos) {
                continue;
            }
            candidates.push_back(Candidate{path, name, std::nullopt});
        }
        closedir(dir);
    }

    const double time = now();
    std::vector<std::string> deletions;
    std::vector<std::pair<double, const Candidate*>> ordered;
    for (auto& candidate : candidates) {
        candidate.date = dateOfLogFileName(candidate.name, _appName);
        if (!candidate.date) {
            candidate.date = creationDate(candidate.path);
        }
        if (candidate.date && *candidate.date <= time - kMaxLogAge) {
            deletions.push_back(candidate.path);
            continue;
        }
        // Equal dates stay apart, in directory order; undated files count as
        // the oldest (the reference date).
        double key = candidate.date.value_or(0.0) + 0.0001 * static_cast<double>(ordered.size());
        ordered.emplace_back(key, &candidate);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    const size_t keepCount = keep ? kMaxLogFiles - 1 : kMaxLogFiles;
    std::vector<std::string> compressions;
    size_t kept = 0;
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
        const Candidate& candidate = *it->second;
        if (kept < keepCount) {
            ++kept;
            if (GWASCIILowercase(GWPath::pathExtension(candidate.name)) == "log") {
                compressions.push_back(candidate.path);
            }
        } else {
            deletions.push_back(candidate.path);
        }
    }
    for (const auto& path : deletions) {
        deleteFile(path);
    }
    if (!compressions.empty()) {
        GWWorkQueue::sharedConcurrentQueue().enqueue(
            [this, compressions = std::move(compressions)] { threadCompressLogs(compressions); });
    }
}

void GWLogFile::threadCompressLogs(const std::vector<std::string>& paths)
{
    std::lock_guard<std::recursive_mutex> housekeeping(GWProcessLock("GWLogger_housekeeping"));
    // Other processes of the application tidy the same folder at the same
    // time (the collector and the report it runs, say). A lock on the folder
    // keeps their compressions apart too, so that none starts on a file whose
    // ".gz" another is still writing.
    int folder = -1;
    if (!paths.empty()) {
        folder = open(GWPath::stringByDeletingLastPathComponent(paths.front()).c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            while (flock(folder, LOCK_EX) < 0 && errno == EINTR) {
            }
        }
    }
    for (const auto& path : paths) {
        if (exists(path)) {
            compressFile(path);
        }
    }
    if (folder >= 0) {
        close(folder);  // and with it the lock
    }
}

void GWLogFile::compressFile(const std::string& path)
{
    // gzip asks before it replaces an existing file and, when its input is a
    // terminal, waits for the answer: the compression task would stop there
    // for good. A file whose compressed name is taken stays as it is.
    struct stat st;
    if (lstat((path + ".gz").c_str(), &st) == 0) {
        return;
    }
    std::optional<std::string> gzip = GWPlatformPaths::toolPath(GWPlatformPaths::Tool::Gzip);
    if (!gzip) {
        return;
    }
    try {
        GWTask task(*gzip, {"-6", path});
        task.setStandardOutput(GWTask::Output::Null);
        task.setStandardError(GWTask::Output::Null);
        task.launch();
        task.waitUntilExit();
    } catch (const GWTaskLaunchError&) {
        // Compression is a courtesy; the file simply stays as it is.
    }
}

void GWLogFile::deleteFile(const std::string& path)
{
    unlink(path.c_str());
}

void GWLogFile::startLogRotateTimer()
{
    std::lock_guard<std::recursive_mutex> guard(_logger._lock);
    if (_logRotateTimer) {
        return;
    }
    _logRotateTimer = GWRunLoop::main().scheduleTimer(kLogRotateInterval, true, [this] { logRotateTimerFired(); });
}

void GWLogFile::logRotateTimerFired()
{
    std::lock_guard<std::recursive_mutex> guard(_logger._lock);
    rotateLogs(std::nullopt);
}
