#include "GWFileManager.h"

#include "GWDescriptorIO.h"
#include "GWFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <uuid/uuid.h>

#include "GWLogger.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWStrings.h"
#include "GWTask.h"

namespace {

std::string newUUIDString()
{
    uuid_t uuid;
    uuid_generate(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

GWFileAttributes::Date dateFromTimespec(const struct timespec& ts)
{
    return GWFileAttributes::Date(std::chrono::duration_cast<GWFileAttributes::Date::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

struct timespec timespecFromDate(GWFileAttributes::Date date)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

void storeError(GWError* error, GWError value)
{
    if (error) {
        *error = std::move(value);
    }
}

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        return std::nullopt;
    }
    return std::string(resolved);
}

bool isInsideFolder(const std::string& path, const std::string& folder)
{
    if (folder == "/") {
        return true;
    }
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

// ---------------------------------------------------------------------------
// Path helpers

std::string GWFileManager::temporaryDirectory()
{
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp == '/') {
        return tmp;
    }
    return "/tmp";
}

// ---------------------------------------------------------------------------
// Creation and configuration

GWFileManager::GWFileManager()
{
    setWritablePaths({"~"});
}

GWFileManager::~GWFileManager()
{
    cleanup();
}

std::shared_ptr<GWFileManager> GWFileManager::temporarySandboxFileManager()
{
    std::string folder = GWPath::stringByAppendingPathComponent(temporaryDirectory(), newUUIDString());
    // The sandbox holds root-only configuration and other users' print jobs.
    if (!GWCreateDirectories(GWPath::stringByDeletingLastPathComponent(folder), 0755) || ::mkdir(folder.c_str(), 0700) != 0 ||
        ::chmod(folder.c_str(), 0700) != 0) {
        return nullptr;
    }
    auto manager = std::make_shared<GWFileManager>();
    manager->_initWithSandboxPath(folder, true);
    return manager;
}

void GWFileManager::_initWithSandboxPath(const std::string& path, bool deleteWhenDone)
{
    if (deleteWhenDone) {
        _deletePath = path;
    }
    setWritablePaths({path});
    setDefaultPath(path);
}

void GWFileManager::setWritablePaths(const std::vector<std::string>& paths)
{
    std::vector<std::string> whitelist;
    for (const auto& entry : paths) {
        std::string path = GWPath::stringByStandardizingPath(GWPath::stringByExpandingTildeInPath(entry));
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        if (std::find(whitelist.begin(), whitelist.end(), path) == whitelist.end()) {
            whitelist.push_back(std::move(path));
        }
    }
    _writeableWhitelist = std::move(whitelist);
}

void GWFileManager::setDefaultPath(const std::optional<std::string>& path)
{
    if (!path) {
        _defaultPath.reset();
        return;
    }
    std::string standardized = GWPath::stringByStandardizingPath(GWPath::stringByExpandingTildeInPath(*path));
    if (standardized.empty() || standardized.back() != '/') {
        standardized += '/';
    }
    _defaultPath = std::move(standardized);
}

void GWFileManager::cleanup()
{
    if (!_deletePath) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(*_deletePath, ignored);
    _deletePath.reset();
}

// ---------------------------------------------------------------------------
// Path checks

std::optional<std::string> GWFileManager::_normalizePath(const std::string& path) const
{
    if (path.empty()) {
        return std::nullopt;
    }
    std::string result = path[0] == '~' ? GWPath::stringByExpandingTildeInPath(path) : path;
    if (result.empty() || result[0] != '/') {
        if (!_defaultPath) {
            return std::nullopt;
        }
        result = GWPath::stringByAppendingPathComponent(*_defaultPath, result);
    }
    return GWPath::stringByStandardizingPath(result);
}

bool GWFileManager::_checkPathWritable(const std::string& path, bool createDirs)
{
    auto normalized = _normalizePath(path);
    if (!normalized) {
        return false;
    }
    bool whitelisted = false;
    for (const auto& entry : _writeableWhitelist) {
        if (normalized->compare(0, entry.size(), entry) == 0) {
            whitelisted = true;
            break;
        }
    }
    if (!whitelisted) {
        return false;
    }
    if (!createDirs) {
        return true;
    }
    std::string parent = GWPath::stringByDeletingLastPathComponent(*normalized);
    struct stat st {};
    if (::stat(parent.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    return GWCreateDirectories(parent, 0755);
}

// ---------------------------------------------------------------------------
// Queries

struct GWFileManager::ScanState {
    std::set<std::pair<dev_t, ino_t>> visited;
    std::optional<std::string> confinedRoot;
};

std::vector<std::string> GWFileManager::_scanDirectory(const std::string& path, bool recursive)
{
    std::vector<std::string> array;
    ScanState state;
    if (_confinesScans) {
        // A folder whose own path leads through a symbolic link would carry the
        // scan anywhere the link points; such a folder is not scanned at all.
        // A folder that cannot be resolved is left to the scan to report.
        auto real = realPath(path);
        if (real && *real != GWPath::stringByStandardizingPath(path)) {
            GWLog(kGWLogLevelInfo, nullptr, "not scanning %@: its path leads through a symbolic link", path);
            return array;
        }
        state.confinedRoot = real.value_or(path);
    }
    _scanDirectory(path, recursive, array, state);
    return array;
}

void GWFileManager::_scanDirectory(const std::string& path, bool recursive, std::vector<std::string>& array,
                                   ScanState& state)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        GWLog(kGWLogLevelError, nullptr, "opendir failed for path %@", path);
        return;
    }
    // A folder reached twice (through a link back into the tree) is scanned once.
    struct stat dirStat {};
    if (::fstat(::dirfd(dir), &dirStat) == 0) {
        state.visited.insert({dirStat.st_dev, dirStat.st_ino});
    }
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // A name that is not UTF-8 is still a file Linux allows, and zip
        // stores its bytes as they are; it is listed like any other.
        if (name == "." || name == ".." || name == ".DS_Store") {
            continue;
        }
        std::string full = GWPath::stringByAppendingPathComponent(path, name);
        if (state.confinedRoot) {
            struct stat linkStat {};
            if (::lstat(full.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
                auto target = realPath(full);
                if (!target || !isInsideFolder(*target, *state.confinedRoot)) {
                    GWLog(kGWLogLevelInfo, nullptr, "skipping %@: it links out of the scanned folder", full);
                    if (_scanSkipObserver) {
                        _scanSkipObserver(full, EXDEV);
                    }
                    continue;
                }
            }
        }
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) {
            GWLog(kGWLogLevelError, nullptr, "couldn't stat %@", full);
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            array.push_back(full);
        } else if (S_ISDIR(st.st_mode)) {
            if (recursive && state.visited.count({st.st_dev, st.st_ino}) == 0) {
                _scanDirectory(full, recursive, array, state);
            }
        } else {
            GWLog(kGWLogLevelInfo, nullptr, "skipping %@: it is a %@, not a file", full,
                  S_ISFIFO(st.st_mode)    ? "FIFO"
                  : S_ISSOCK(st.st_mode)  ? "socket"
                  : S_ISCHR(st.st_mode)   ? "character device"
                  : S_ISBLK(st.st_mode)   ? "block device"
                                          : "special file");
            if (_scanSkipObserver) {
                _scanSkipObserver(full, EINVAL);
            }
        }
    }
    if (::closedir(dir) != 0) {
        GWLog(kGWLogLevelError, nullptr, "closedir failed");
    }
}

std::optional<std::vector<std::string>> GWFileManager::contentsOfDirectoryAtPath(const std::string& path,
                                                                                 GWError* error)
{
    (void)error;
    auto normalized = _normalizePath(path);
    if (!normalized) {
        return std::nullopt;
    }
    return _scanDirectory(*normalized, false);
}

std::optional<std::vector<std::string>> GWFileManager::subpathsOfDirectoryAtPath(const std::string& path,
                                                                                 GWError* error)
{
    (void)error;
    auto normalized = _normalizePath(path);
    if (!normalized) {
        return std::nullopt;
    }
    return _scanDirectory(*normalized, true);
}

GWFileManager::ReadableFile::ReadableFile(int fd, GWFileAttributes attributes, uint64_t allocatedBytes)
    : _fd(fd), _attributes(std::move(attributes)), _allocatedBytes(allocatedBytes)
{
}

GWFileManager::ReadableFile::~ReadableFile()
{
    if (_fd >= 0) {
        ::close(_fd);
    }
}

GWFileManager::ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _attributes(std::move(other._attributes)),
      _allocatedBytes(other._allocatedBytes)
{
}

std::optional<std::string> GWFileManager::ReadableFile::prefix(size_t limit) const
{
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < limit) {
        const size_t wanted = std::min(sizeof buffer, limit - bytes.size());
        ssize_t n = GWReadUpToAtOffset(_fd, buffer, wanted, static_cast<off_t>(bytes.size()));
        if (n < 0) {
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < wanted) {
            break;  // the end of the file
        }
    }
    return bytes;
}

bool GWFileManager::ReadableFile::containsBytes(std::string_view needle) const
{
    if (needle.empty()) {
        return false;
    }
    // Each piece keeps the last bytes of the one before, so a match that
    // straddles two reads is still found.
    constexpr size_t kPiece = 1 << 20;
    std::string window;
    off_t offset = 0;
    std::vector<char> buffer(kPiece);
    for (;;) {
        ssize_t n = GWReadUpToAtOffset(_fd, buffer.data(), buffer.size(), offset);
        if (n <= 0) {
            return false;
        }
        offset += n;
        window.append(buffer.data(), static_cast<size_t>(n));
        if (window.find(needle) != std::string::npos) {
            return true;
        }
        window.erase(0, window.size() - std::min(window.size(), needle.size() - 1));
    }
}

std::optional<GWFileManager::ReadableFile> GWFileManager::openFileAtPath(const std::string& path,
                                                                         const std::optional<std::string>& insideFolder,
                                                                         GWError* error)
{
    auto normalized = _normalizePath(path);
    std::optional<std::string> folder;
    if (insideFolder) {
        folder = _normalizePath(*insideFolder);
    }
    if (!normalized || (insideFolder && !folder)) {
        storeError(error, GWError::posix(EINVAL, "the path does not normalise"));
        return std::nullopt;
    }
    auto insideRealFolder = [&]() -> std::optional<std::string> {
        auto root = realPath(*folder);
        auto real = realPath(*normalized);
        if (!root || *root != *folder || !real || !isInsideFolder(*real, *root)) {
            return std::nullopt;
        }
        return real;
    };
    constexpr const char* kOutside = "it does not lie inside the scanned folder";
    // Checked before opening too, so that nothing outside the folder (a
    // device, say) is even opened when no one is racing the check.
    if (folder && !insideRealFolder()) {
        storeError(error, GWError::posix(EXDEV, kOutside));
        return std::nullopt;
    }
    int fd = ::open(normalized->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        storeError(error, GWError::posix(errno));
        return std::nullopt;
    }
    struct FdGuard {
        int fd;
        ~FdGuard()
        {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } guard{fd};
    struct statx opened {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &opened) != 0) {
        storeError(error, GWError::posix(errno));
        return std::nullopt;
    }
    if (!S_ISREG(opened.stx_mode)) {
        storeError(error, GWError::posix(S_ISDIR(opened.stx_mode) ? EISDIR : EINVAL, "it is not a regular file"));
        return std::nullopt;
    }
    if (folder) {
        auto real = insideRealFolder();
        struct stat named {};
        if (!real || ::stat(real->c_str(), &named) != 0 || named.st_ino != opened.stx_ino ||
            named.st_dev != makedev(opened.stx_dev_major, opened.stx_dev_minor)) {
            storeError(error, GWError::posix(EXDEV, kOutside));
            return std::nullopt;
        }
    }
    // A regular file reads like a blocking one; the flag only kept the open
    // from waiting on a pipe.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    GWFileAttributes attributes;
    attributes.type = GWFileAttributes::Type::Regular;
    attributes.size = opened.stx_size;
    attributes.modificationDate = dateFromTimespec(
        timespec{static_cast<time_t>(opened.stx_mtime.tv_sec), static_cast<long>(opened.stx_mtime.tv_nsec)});
    if (opened.stx_mask & STATX_BTIME) {
        attributes.creationDate = dateFromTimespec(
            timespec{static_cast<time_t>(opened.stx_btime.tv_sec), static_cast<long>(opened.stx_btime.tv_nsec)});
    }
    attributes.posixPermissions = opened.stx_mode & 07777;
    attributes.ownerAccountID = opened.stx_uid;
    attributes.groupOwnerAccountID = opened.stx_gid;
    return ReadableFile(std::exchange(guard.fd, -1), std::move(attributes),
                        static_cast<uint64_t>(opened.stx_blocks) * 512);
}

std::optional<std::string> GWFileManager::contentsOfFileAtPath(const std::string& path, const std::string& insideFolder,
                                                              GWFileAttributes* dates)
{
    auto file = openFileAtPath(path, insideFolder);
    if (!file) {
        return std::nullopt;
    }
    auto contents = file->prefix(SIZE_MAX);
    if (contents && dates) {
        dates->modificationDate = file->attributes().modificationDate;
        dates->creationDate = file->attributes().creationDate;
    }
    return contents;
}

bool GWFileManager::directoryExistsAtPath(const std::string& path)
{
    auto normalized = _normalizePath(path);
    return normalized && isDirectory(*normalized);
}

bool GWFileManager::fileExistsAtPath(const std::string& path)
{
    auto normalized = _normalizePath(path);
    struct stat st {};
    return normalized && ::stat(normalized->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool GWFileManager::itemExistsAtPath(const std::string& path)
{
    auto normalized = _normalizePath(path);
    struct stat st {};
    return normalized && ::stat(normalized->c_str(), &st) == 0;
}

std::optional<GWFileAttributes> GWFileManager::attributesOfItemAtPath(const std::string& path, GWError* error)
{
    auto normalized = _normalizePath(path);
    if (!normalized) {
        return std::nullopt;
    }
    struct statx stx {};
    if (::statx(AT_FDCWD, normalized->c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
        storeError(error, GWError::posix(errno));
        return std::nullopt;
    }
    GWFileAttributes attributes;
    mode_t mode = stx.stx_mode;
    attributes.type = S_ISREG(mode)   ? GWFileAttributes::Type::Regular
                      : S_ISDIR(mode) ? GWFileAttributes::Type::Directory
                      : S_ISLNK(mode) ? GWFileAttributes::Type::SymbolicLink
                                      : GWFileAttributes::Type::Other;
    attributes.size = stx.stx_size;
    attributes.modificationDate =
        dateFromTimespec(timespec{static_cast<time_t>(stx.stx_mtime.tv_sec), static_cast<long>(stx.stx_mtime.tv_nsec)});
    if (stx.stx_mask & STATX_BTIME) {
        attributes.creationDate = dateFromTimespec(
            timespec{static_cast<time_t>(stx.stx_btime.tv_sec), static_cast<long>(stx.stx_btime.tv_nsec)});
    }
    attributes.posixPermissions = mode & 07777;
    attributes.ownerAccountID = stx.stx_uid;
    attributes.groupOwnerAccountID = stx.stx_gid;
    attributes.deviceIdentifier = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    attributes.fileNumber = stx.stx_ino;
    return attributes;
}

// ---------------------------------------------------------------------------
// Changes

bool GWFileManager::createFileAtPath(const std::string& path, std::string_view contents,
                                     const GWFileAttributes* attributes, GWError* error)
{
    auto normalized = _normalizePath(path);
    if (!normalized || !_checkPathWritable(*normalized, true)) {
        return false;
    }
    // The reason travels in the message; a file left short would pass for a
    // whole one, so it goes.
    auto fail = [&](int fd) {
        int err = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(normalized->c_str());
        }
        storeError(error, GWError{"NSCocoaErrorDomain", 100, std::strerror(err)});
        return false;
    };
    // Never write through a link someone left where the file is to go.
    int fd = ::open(normalized->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail(-1);
    }
    if (!GWWriteAll(fd, contents.data(), contents.size())) {
        return fail(fd);
    }
    if (attributes) {
        if (attributes->posixPermissions && ::fchmod(fd, *attributes->posixPermissions) != 0) {
            return fail(fd);
        }
        if ((attributes->ownerAccountID || attributes->groupOwnerAccountID) &&
            ::fchown(fd, attributes->ownerAccountID ? *attributes->ownerAccountID : static_cast<uid_t>(-1),
                     attributes->groupOwnerAccountID ? *attributes->groupOwnerAccountID : static_cast<gid_t>(-1)) != 0) {
            return fail(fd);
        }
        if (attributes->modificationDate) {
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1] = timespecFromDate(*attributes->modificationDate);
            if (::futimens(fd, times) != 0) {
                return fail(fd);
            }
        }
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(normalized->c_str());
        errno = err;
        return fail(-1);
    }
    return true;
}

bool GWFileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                          const GWFileAttributes* attributes, GWError* error)
{
    auto normalized = _normalizePath(path);
    if (!normalized || !_checkPathWritable(*normalized, false)) {
        return false;
    }
    mode_t mode = attributes && attributes->posixPermissions ? *attributes->posixPermissions : 0755;
    if (withIntermediateDirectories) {
        if (!GWCreateDirectories(*normalized, mode)) {
            storeError(error, GWError::posix(errno));
            return false;
        }
    } else if (::mkdir(normalized->c_str(), mode) != 0) {
        storeError(error, GWError::posix(errno));
        return false;
    }
    return true;
}

bool GWFileManager::removeItemAtPath(const std::string& path, GWError* error)
{
    auto normalized = _normalizePath(path);
    if (!normalized || !_checkPathWritable(*normalized, false)) {
        return false;
    }
    struct stat st {};
    if (::lstat(normalized->c_str(), &st) != 0) {
        storeError(error, GWError::posix(errno));
        return false;
    }
    std::error_code ec;
    std::filesystem::remove_all(*normalized, ec);
    if (ec) {
        storeError(error, GWError::posix(ec.value()));
        return false;
    }
    return true;
}

bool GWFileManager::linkItemAtPath(const std::string& path, const std::string& toPath, GWError* error)
{
    auto source = _normalizePath(path);
    auto destination = _normalizePath(toPath);
    if (!source || !destination || !_checkPathWritable(*destination, true)) {
        return false;
    }
    if (::link(source->c_str(), destination->c_str()) != 0) {
        storeError(error, GWError::posix(errno));
        return false;
    }
    return true;
}

bool GWFileManager::moveItemAtPath(const std::string& path, const std::string& toPath, GWError* error)
{
    auto source = _normalizePath(path);
    auto destination = _normalizePath(toPath);
    if (!source || !destination || !_checkPathWritable(*source, false) || !_checkPathWritable(*destination, true)) {
        return false;
    }
    struct stat st {};
    if (::lstat(destination->c_str(), &st) == 0) {
        storeError(error, GWError::posix(EEXIST));
        return false;
    }
    if (::rename(source->c_str(), destination->c_str()) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        storeError(error, GWError::posix(errno));
        return false;
    }
    std::error_code ec;
    std::filesystem::copy(*source, *destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (!ec) {
        std::filesystem::remove_all(*source, ec);
    }
    if (ec) {
        storeError(error, GWError::posix(ec.value()));
        return false;
    }
    return true;
}

bool GWFileManager::copyItemAtPath(const std::string& path, const std::string& toPath, GWError* error)
{
    auto source = _normalizePath(path);
    auto destination = _normalizePath(toPath);
    if (!source || !destination || !_checkPathWritable(*destination, true)) {
        return false;
    }
    struct stat st {};
    if (::lstat(destination->c_str(), &st) == 0) {
        storeError(error, GWError::posix(EEXIST));
        return false;
    }
    std::error_code ec;
    std::filesystem::copy(*source, *destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) {
        storeError(error, GWError::posix(ec.value()));
        return false;
    }
    return true;
}

bool GWFileManager::copyContentsOfFileAtPath(const std::string& path, const std::string& toPath, GWError* error)
{
    auto file = openFileAtPath(path, std::nullopt, error);
    return file && copyContentsOfFile(*file, toPath, error);
}

bool GWFileManager::copyContentsOfFile(const ReadableFile& file, const std::string& toPath, GWError* error)
{
    auto normalized = _normalizePath(toPath);
    if (!normalized || !_checkPathWritable(*normalized, true)) {
        return false;
    }
    // Only the data is written (holes stay holes), so that is what must fit.
    struct statvfs space {};
    std::string parent = GWPath::stringByDeletingLastPathComponent(*normalized);
    if (::statvfs(parent.c_str(), &space) == 0 &&
        file.allocatedBytes() > static_cast<uint64_t>(space.f_bavail) * space.f_frsize) {
        storeError(error, GWError::posix(ENOSPC, std::to_string(file.allocatedBytes()) + " bytes do not fit in the " +
                                                     std::to_string(static_cast<uint64_t>(space.f_bavail) * space.f_frsize) +
                                                     " bytes free"));
        return false;
    }
    int out = ::open(normalized->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        storeError(error, GWError::posix(errno));
        return false;
    }
    auto fail = [&](int err) {
        ::close(out);
        ::unlink(normalized->c_str());
        storeError(error, GWError::posix(err));
        return false;
    };

    // The size read when the file was opened bounds the copy: a log that grows
    // meanwhile is taken as it was.
    const off_t size = static_cast<off_t>(file.attributes().size.value_or(0));
    const int in = file.descriptor();
    std::vector<char> buffer;
    auto copyRange = [&](off_t from, off_t to) -> int {
        off_t inOffset = from;
        off_t outOffset = from;
        bool plain = false;
        while (inOffset < to) {
            if (_stop && _stop()) {
                return EINTR;
            }
            size_t wanted = static_cast<size_t>(std::min<off_t>(to - inOffset, off_t(1) << 24));
            ssize_t n;
            if (!plain) {
                n = ::copy_file_range(in, &inOffset, out, &outOffset, wanted, 0);
                if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                              errno == EPERM)) {
                    plain = true;
                    continue;
                }
            } else {
                if (buffer.empty()) {
                    buffer.resize(1 << 16);
                }
                n = ::pread(in, buffer.data(), std::min(wanted, buffer.size()), inOffset);
                if (n > 0) {
                    if (!GWWriteAllAtOffset(out, buffer.data(), static_cast<size_t>(n), outOffset)) {
                        return errno;
                    }
                    inOffset += n;
                    outOffset += n;
                }
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return errno;
            }
            if (n == 0) {
                break;  // the file shrank meanwhile
            }
        }
        return 0;
    };
    for (off_t at = 0; at < size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break;  // only a hole is left
        }
        off_t hole = data < 0 ? size : ::lseek(in, data, SEEK_HOLE);
        if (data < 0) {
            data = at;  // a file system that cannot tell holes: all of it is data
        }
        if (hole < 0 || hole > size) {
            hole = size;
        }
        if (data >= size) {
            break;
        }
        if (int err = copyRange(data, hole)) {
            return fail(err);
        }
        at = hole;
    }
    if (::ftruncate(out, size) != 0) {
        return fail(errno);
    }
    if (file.attributes().modificationDate) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = timespecFromDate(*file.attributes().modificationDate);
        if (::futimens(out, times) != 0) {
            return fail(errno);
        }
    }
    if (::close(out) != 0) {
        int err = errno;
        ::unlink(normalized->c_str());
        storeError(error, GWError::posix(err));
        return false;
    }
    return true;
}

bool GWFileManager::archiveContentsOfPath(const std::string& path, const std::string& toFile, GWError* error)
{
    return archiveContentsOfPath(path, toFile, GWFileAttributes{}, error);
}

bool GWFileManager::archiveContentsOfPath(const std::string& path, const std::string& toFile,
                                          const GWFileAttributes& attributes, GWError* error)
{
    auto folder = _normalizePath(path);
    auto archive = _normalizePath(toFile);
    if (!folder || !archive || !_checkPathWritable(*archive, true)) {
        return false;
    }
    struct stat st {};
    if (::lstat(archive->c_str(), &st) == 0) {
        // An archive path is a file: a folder found there is somebody's data.
        if (S_ISDIR(st.st_mode)) {
            storeError(error, GWError::posix(EISDIR));
            return false;
        }
        // Removed before zip runs, so that a failed run leaves nothing at the
        // path that could pass for this archive.
        if (::unlink(archive->c_str()) != 0 && errno != ENOENT) {
            storeError(error, GWError::posix(errno));
            return false;
        }
    }
    // zip reads an operand that begins with "-" as options ("-rm" would even
    // delete what it packs); "./" keeps it a name and zip stores it without.
    std::string name = GWPath::lastPathComponent(*folder);
    if (GWHasPrefix(name, "-")) {
        name = "./" + name;
    }

    // A new file that only this call can have made (O_EXCL through mkstemp,
    // mode 0600), so a link planted in the destination folder is never
    // followed; its mode and owner are settled on the descriptor.
    std::string temporary = GWPath::stringByAppendingPathComponent(
        GWPath::stringByDeletingLastPathComponent(*archive), "." + GWPath::lastPathComponent(*archive) + ".XXXXXX");
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        storeError(error, GWError::posix(errno, "cannot create a file beside the archive"));
        return false;
    }
    auto fail = [&](int err, std::string reason) {
        ::close(fd);
        ::unlink(temporary.c_str());
        storeError(error, GWError::posix(err, std::move(reason)));
        return false;
    };
    if (attributes.posixPermissions && ::fchmod(fd, *attributes.posixPermissions) != 0) {
        return fail(errno, "cannot set the archive's permissions");
    }
    if ((attributes.ownerAccountID || attributes.groupOwnerAccountID) &&
        ::fchown(fd, attributes.ownerAccountID.value_or(static_cast<uid_t>(-1)),
                 attributes.groupOwnerAccountID.value_or(static_cast<gid_t>(-1))) != 0) {
        return fail(errno, "cannot set the archive's owner");
    }

    int status = -1;
    {
        GWTask task(GWPlatformPaths::launchPath(GWPlatformPaths::Tool::Zip),
                    {"-9", "-r", "-q", "-", name});
        task.setCurrentDirectoryPath(GWPath::stringByDeletingLastPathComponent(*folder));
        task.setStandardOutputDescriptor(fd);
        task.setStandardError(GWTask::Output::Null);
        try {
            task.launch();
        } catch (const GWTaskLaunchError&) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw;
        }
        auto exited = task.waitUntilExit([this] { return _stop && _stop(); });
        if (!exited) {
            return fail(EINTR, "zip was stopped");
        }
        status = *exited;
    }
    if (status != 0) {
        return fail(EIO, "zip ended with status " + std::to_string(status));
    }
    if (::fsync(fd) != 0) {
        return fail(errno, "cannot write the archive");
    }
    if (::close(fd) != 0) {
        ::unlink(temporary.c_str());
        storeError(error, GWError::posix(errno, "cannot write the archive"));
        return false;
    }
    if (::rename(temporary.c_str(), archive->c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        storeError(error, GWError::posix(err, "cannot move the archive into place"));
        return false;
    }
    return true;
}
