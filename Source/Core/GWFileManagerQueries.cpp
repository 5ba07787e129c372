// What the file manager reads: folder listings, opened files and their
// attributes.

#include "GWFileManager.h"
#include "GWFileManagerSupport.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "GWDescriptorIO.h"
#include "GWLogger.h"
#include "GWPath.h"

using namespace gw_file_manager;

namespace {

GWFileAttributes::Date dateFromTimespec(const struct timespec& ts)
{
    return GWFileAttributes::Date(std::chrono::duration_cast<GWFileAttributes::Date::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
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
        const int code = errno;
        GWLog(kGWLogLevelError, nullptr, "opendir failed for path %@", path);
        // A folder that is not there was never part of the tree; one that is
        // there and cannot be listed (no permission, no descriptor left, a
        // path too long) is a part of the tree left out.
        if (code != ENOENT && code != ENOTDIR && _scanSkipObserver) {
            _scanSkipObserver(path, code);
        }
        return;
    }
    // A folder reached twice (through a link back into the tree) is scanned once.
    struct stat dirStat {};
    if (::fstat(::dirfd(dir), &dirStat) == 0) {
        state.visited.insert({dirStat.st_dev, dirStat.st_ino});
    }
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            // A listing that broke off leaves the rest of the folder out.
            if (errno != 0 && _scanSkipObserver) {
                _scanSkipObserver(path, errno);
            }
            break;
        }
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
            const int code = errno;
            GWLog(kGWLogLevelError, nullptr, "couldn't stat %@", full);
            if (code != ENOENT && code != ENOTDIR && _scanSkipObserver) {
                _scanSkipObserver(full, code);
            }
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
