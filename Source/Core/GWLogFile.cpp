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
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "GWByteCountFormatter.h"
#include "GWDescriptorIO.h"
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
#include "GWUsers.h"
#include "GWWorkQueue.h"

namespace {

using namespace gw_logger_state;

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

// The mark of a file that a process writes to: a shared lock for as long as
// the descriptor is open. Housekeeping, in this process or another, leaves a
// file alone while anybody holds it (see its UnusedFileHold). False when the
// file is already gone or housekeeping holds it; a file system without
// locks gives files that are written without the mark.
bool holdInUse(int fd)
{
    int result;
    while ((result = flock(fd, LOCK_SH | LOCK_NB)) < 0 && errno == EINTR) {
    }
    if (result < 0) {
        return errno != EWOULDBLOCK;
    }
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

void GWLogFile::setLogRootForTesting(const std::optional<std::string>& root)
{
    std::lock_guard<std::mutex> guard(logRootLock);
    logRootForTesting = root;
}

GWLogFile::GWLogFile(GWLogger& logger) : _logger(logger)
{
}

bool GWLogFile::exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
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
        GWClose(_logFd);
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
    int fd = -1;
    bool opened = false;
    for (int step = 0; step < 120; ++step) {
        path = GWPath::stringByAppendingPathComponent(*directory,
                                                      logFileName(_appName, time + step, static_cast<long>(getpid())));
        if (exists(path) || exists(path + ".gz")) {
            continue;
        }
        opened = true;
        fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd <= 0 || holdInUse(fd)) {
            break;
        }
        // Another process's housekeeping took the file between its creation
        // and the lock, and compresses or deletes it: the next name serves.
        GWClose(fd);
        fd = -1;
    }
    if (!opened) {
        // Every name of the next two minutes taken: the last one is appended
        // to, as ever.
        fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd > 0) {
            holdInUse(fd);
        }
    }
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
            GWClose(fd);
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
    std::optional<std::string> login = GWUserNameForUserID(getuid());
    if (!login) {
        return;
    }
    std::vector<std::string> groups;
    for (const char* candidate : {"admin", "wheel", "staff"}) {
        std::optional<std::vector<std::string>> members = GWMemberNamesForGroupName(candidate);
        if (members && std::find(members->begin(), members->end(), *login) != members->end()) {
            groups.emplace_back(candidate);
        }
    }
    _groups = std::move(groups);
}
