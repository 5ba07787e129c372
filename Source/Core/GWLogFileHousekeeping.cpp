// The logger's housekeeping: old files migrated in, deleted by age and count,
// and compressed in the background, once a day and whenever a file starts.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GWDescriptorIO.h"
#include "GWError.h"
#include "GWLogFile.h"
#include "GWLogger.h"
#include "GWLoggerState.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWRunLoop.h"
#include "GWStrings.h"
#include "GWTask.h"
#include "GWWorkQueue.h"

namespace {

using namespace gw_logger_state;

constexpr size_t kMaxLogFiles = 30;
constexpr double kMaxLogAge = 2592000.0;  // 30 days
constexpr double kLogRotateInterval = 86400.0;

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
        ssize_t got = GWReadUpTo(in, buffer, sizeof buffer);
        if (got < 0 || !GWWriteAll(out, buffer, static_cast<size_t>(got))) {
            ok = false;
            break;
        }
        if (got < static_cast<ssize_t>(sizeof buffer)) {
            break;  // the end of the file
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

// Keeps a log file that no process writes to in hand while housekeeping
// compresses or deletes it. A writer holds a shared lock on its file for as
// long as it has it open; a file whose lock cannot be had at once is in use
// and is left for a later pass. Holding the lock also keeps a writer that
// has just created the file by that name from taking it meanwhile: it sees
// the file gone once the lock is free and moves on to the next name.
class UnusedFileHold {
public:
    explicit UnusedFileHold(const std::string& path)
    {
        _fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (_fd < 0) {
            // Not to be opened (no read permission, say): nobody can be told
            // from it, as before the lock; a file that is gone has nothing to do.
            _inUse = errno == ENOENT;
            return;
        }
        int result;
        while ((result = flock(_fd, LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) {
        }
        _inUse = result < 0 && errno == EWOULDBLOCK;
    }
    ~UnusedFileHold()
    {
        if (_fd >= 0) {
            close(_fd);  // and with it the lock
        }
    }
    UnusedFileHold(const UnusedFileHold&) = delete;
    UnusedFileHold& operator=(const UnusedFileHold&) = delete;

    bool unused() const { return !_inUse; }

private:
    int _fd = -1;
    bool _inUse = false;
};

struct Candidate {
    std::string path;
    std::string name;
    std::optional<double> date;
};

}  // namespace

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
        UnusedFileHold hold(path);
        if (hold.unused()) {
            deleteFile(path);
        }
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
        // gzip replaces the file by its ".gz": lines a process still writes
        // to it would go to a file without a name.
        UnusedFileHold hold(path);
        if (exists(path) && hold.unused()) {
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
