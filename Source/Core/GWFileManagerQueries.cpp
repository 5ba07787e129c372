// What the file manager reads: folder listings, opened files and their
// attributes.

#include "GWFileManager.h"
#include "GWFileManagerSupport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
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

// The sum is taken in nanoseconds and then cut to the resolution of the system clock, which may be
// coarser.
GWFileAttributes::Date dateFromTimespec(const struct timespec& ts)
{
    return GWFileAttributes::Date(std::chrono::duration_cast<GWFileAttributes::Date::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Follows symbolic links, so a link to a folder counts as a folder; a failed stat counts as no
// folder.
bool isDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The absolute path with every symbolic link resolved; none when a component is missing, a link
// dangles or the path cannot be searched.
std::optional<std::string> realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        return std::nullopt;
    }
    return std::string(resolved);
}

// Compares text only, so both paths must already be resolved. The folder itself is not inside
// itself. The slash test keeps siblings apart: "/var/log2/x" begins with "/var/log", but the
// character after it is "2".
bool isInsideFolder(const std::string& path, const std::string& folder)
{
    // The root already ends in its slash, so the test below would look for a second one and reject
    // "/etc".
    if (folder == "/") {
        return true;
    }
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A path too long for one call, opened a folder at a time from the folder it
// must lie in (else from its longest leading folder that one call still
// takes). Inside a folder no link is followed on the way nor at the end, so
// what it opens lies inside that folder. -1 with errno set on failure.
int openLongPath(const std::string& path, const std::optional<std::string>& folder, int flags)
{
    std::string base;
    if (folder) {
        base = *folder;
    } else {
        size_t cut = path.rfind('/', PATH_MAX - 2);
        base = cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
    }
    if (!isInsideFolder(path, base)) {
        errno = EXDEV;
        return -1;
    }
    const int noLinks = folder ? O_NOFOLLOW : 0;
    int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        return -1;
    }
    std::vector<std::string> names;
    for (size_t from = base == "/" ? 1 : base.size() + 1; from < path.size();) {
        size_t end = path.find('/', from);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > from) {
            names.push_back(path.substr(from, end - from));
        }
        from = end + 1;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (folder && names[i] == "..") {
            ::close(at);
            errno = EXDEV;
            return -1;
        }
        const bool last = i + 1 == names.size();
        int fd = ::openat(at, names[i].c_str(), (last ? flags : O_RDONLY | O_DIRECTORY | O_CLOEXEC) | noLinks);
        const int code = errno;
        ::close(at);
        if (fd < 0) {
            errno = code;
            return -1;
        }
        at = fd;
    }
    return at;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queries

namespace {

// The folders a walk keeps open at once. Deeper down, the descriptors of the
// folders between the top and the last few are closed; a folder the walk
// comes back to is opened again from the deepest one still open, so neither
// the depth of a tree nor the length of its paths matters.
constexpr size_t kOpenFoldersKept = 16;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Why a folder listed a moment ago cannot be opened now: one swapped for a
// link since (which a walk does not follow) is a link out of the tree.
int folderOpenError(int parent, const std::string& name, int code)
{
    struct stat now {};
    if ((code == ENOTDIR || code == ELOOP) && ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(now.st_mode)) {
        return EXDEV;
    }
    return code;
}

const char* specialFileKind(mode_t mode)
{
    return S_ISFIFO(mode)   ? "FIFO"
           : S_ISSOCK(mode) ? "socket"
           : S_ISCHR(mode)  ? "character device"
           : S_ISBLK(mode)  ? "block device"
                            : "special file";
}

}  // namespace

struct GWFileManager::ScanState {
    // Folders entered so far. The device is part of the key because inode numbers are unique only
    // within one file system.
    std::set<std::pair<dev_t, ino_t>> visited;
    // The resolved root that links must stay inside; set only for a confined scan, and its
    // presence is what turns the link check on.
    std::optional<std::string> confinedRoot;
};

// One folder of a walk: how to open it again from its parent, and the
// sub-folders of it that are still to be walked.
struct GWFileManager::ScanFolder {
    std::string path;
    std::string name;        // in its parent; empty for the top
    bool throughLink = false;
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;             // -1 while closed to keep within kOpenFoldersKept
    std::vector<std::pair<std::string, bool>> folders{};  // name, reached through a link
    size_t next = 0;
};

// Sets up the state that one whole scan shares, then hands over to the recursive overload. Paths
// are gathered in the order readdir gives them, unsorted.
std::vector<std::string> GWFileManager::_scanDirectory(const std::string& path, bool recursive)
{
    std::vector<std::string> array;
    ScanState state;
    if (_confinesScans) {
        // A folder whose own path leads through a symbolic link would carry the
        // scan anywhere the link points; such a folder is not scanned at all.
        // A folder that cannot be resolved is left to the scan to report.
        auto real = realPath(path);
        // A resolved path that differs from the standardised one shows that a link was followed on
        // the way.
        if (real && *real != GWPath::stringByStandardizingPath(path)) {
            GWLog(kGWLogLevelInfo, nullptr, "not scanning %@: its path leads through a symbolic link", path);
            return array;
        }
        state.confinedRoot = real.value_or(path);
    }
    _scanDirectory(path, recursive, array, state);
    return array;
}

void GWFileManager::_reportScanSkip(const std::string& path, int code)
{
    // A folder that is not there was never part of the tree; one that is
    // there and cannot be listed (no permission, no descriptor left) is a
    // part of the tree left out.
    if (code != ENOENT && code != ENOTDIR && _scanSkipObserver) {
        _scanSkipObserver(path, code);
    }
}

void GWFileManager::_scanDirectory(const std::string& path, bool recursive, std::vector<std::string>& array,
                                   ScanState& state)
{
    std::vector<ScanFolder> stack;
    auto closeAll = [&stack] {
        for (auto& folder : stack) {
            if (folder.fd >= 0) {
                ::close(folder.fd);
                folder.fd = -1;
            }
        }
    };
    struct Closer {
        std::function<void()> close;
        ~Closer() { close(); }
    } closer{closeAll};

    // The top is opened by its path, as given (a link to it was judged above).
    int top = ::open(path.c_str(), kFolderFlags);
    if (top < 0) {
        const int code = errno;
        GWLog(kGWLogLevelError, nullptr, "opendir failed for path %@", path);
        _reportScanSkip(path, code);
        return;
    }
    struct stat topStat {};
    ::fstat(top, &topStat);
    stack.push_back(ScanFolder{path, {}, false, topStat.st_dev, topStat.st_ino, top});
    state.visited.insert({topStat.st_dev, topStat.st_ino});
    if (!_listScanFolder(stack.back(), recursive, array, state)) {
        return;
    }
    while (!stack.empty()) {
        if (_stop && _stop()) {
            return;
        }
        const size_t depth = stack.size() - 1;
        if (stack[depth].next >= stack[depth].folders.size()) {
            if (stack[depth].fd >= 0) {
                ::close(stack[depth].fd);
            }
            stack.pop_back();
            continue;
        }
        if (int code = _reopenScanFolder(stack, depth)) {
            // The folder (or one above it) moved or went while it was
            // walked: what it still held is left out.
            GWLog(kGWLogLevelError, nullptr, "opendir failed for path %@", stack[depth].path);
            _reportScanSkip(stack[depth].path, code);
            stack[depth].next = stack[depth].folders.size();
            continue;
        }
        const auto [name, throughLink] = stack[depth].folders[stack[depth].next++];
        std::string full = GWPath::stringByAppendingPathComponent(stack[depth].path, name);
        // A folder swapped for a link since it was listed is not followed.
        int fd = ::openat(stack[depth].fd, name.c_str(), kFolderFlags | (throughLink ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            const int code = folderOpenError(stack[depth].fd, name, errno);
            GWLog(kGWLogLevelError, nullptr, "opendir failed for path %@", full);
            _reportScanSkip(full, code);
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !state.visited.insert({st.st_dev, st.st_ino}).second) {
            // A folder reached twice (through a link back into the tree) is walked once.
            ::close(fd);
            continue;
        }
        stack.push_back(ScanFolder{full, name, throughLink, st.st_dev, st.st_ino, fd});
        size_t open = 0;
        for (const auto& folder : stack) {
            open += folder.fd >= 0 ? 1 : 0;
        }
        // The top stays open: every folder can be found again from it.
        for (size_t i = 1; open > kOpenFoldersKept && i + 1 < stack.size(); ++i) {
            if (stack[i].fd >= 0) {
                ::close(stack[i].fd);
                stack[i].fd = -1;
                --open;
            }
        }
        if (!_listScanFolder(stack.back(), recursive, array, state)) {
            stack.back().folders.clear();
        }
    }
}

int GWFileManager::_reopenScanFolder(std::vector<ScanFolder>& stack, size_t depth)
{
    if (stack[depth].fd >= 0) {
        return 0;
    }
    size_t from = depth;
    while (stack[from].fd < 0) {
        --from;  // the top is always open
    }
    for (size_t i = from + 1; i <= depth; ++i) {
        int fd = ::openat(stack[i - 1].fd, stack[i].name.c_str(),
                          kFolderFlags | (stack[i].throughLink ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            return folderOpenError(stack[i - 1].fd, stack[i].name, errno);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != stack[i].device || st.st_ino != stack[i].inode) {
            ::close(fd);
            return ESTALE;  // another folder stands where it was
        }
        stack[i].fd = fd;
        // Only the last few on the way stay open.
        if (i - 1 > from && depth - (i - 1) >= kOpenFoldersKept - 1) {
            ::close(stack[i - 1].fd);
            stack[i - 1].fd = -1;
        }
    }
    return 0;
}

bool GWFileManager::_listScanFolder(ScanFolder& folder, bool recursive, std::vector<std::string>& array,
                                    ScanState& state)
{
    // The listing reads through a descriptor of its own, so that the folder's
    // stays usable (and closable) apart from it.
    int listed = ::openat(folder.fd, ".", kFolderFlags);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        const int code = errno;
        if (listed >= 0) {
            ::close(listed);
        }
        GWLog(kGWLogLevelError, nullptr, "opendir failed for path %@", folder.path);
        _reportScanSkip(folder.path, code);
        return false;
    }
    const int fd = folder.fd;
    // Each folder's files and sub-folders go in name order, so that the same
    // tree is always walked and listed the same way.
    std::vector<std::string> files;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            // A listing that broke off leaves the rest of the folder out.
            if (errno != 0) {
                _reportScanSkip(folder.path, errno);
            }
            break;
        }
        std::string name = entry->d_name;
        // A name that is not UTF-8 is still a file Linux allows, and zip
        // stores its bytes as they are; it is listed like any other.
        if (name == "." || name == ".." || name == ".DS_Store") {
            continue;
        }
        std::string full = GWPath::stringByAppendingPathComponent(folder.path, name);
        struct stat linkStat {};
        const bool isLink = ::fstatat(fd, name.c_str(), &linkStat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(linkStat.st_mode);
        if (isLink && state.confinedRoot) {
            errno = 0;
            auto target = realPath(full);
            const int resolveError = errno;
            if (!target && resolveError == ENAMETOOLONG) {
                GWLog(kGWLogLevelError, nullptr, "skipping %@: the link cannot be resolved: its path is too long", full);
                _reportScanSkip(full, ENAMETOOLONG);
                continue;
            }
            if (!target || !isInsideFolder(*target, *state.confinedRoot)) {
                GWLog(kGWLogLevelInfo, nullptr, "skipping %@: it links out of the scanned folder", full);
                if (_scanSkipObserver) {
                    _scanSkipObserver(full, EXDEV);
                }
                continue;
            }
        }
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, 0) != 0) {
            const int code = errno;
            GWLog(kGWLogLevelError, nullptr, "couldn't stat %@", full);
            _reportScanSkip(full, code);
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            files.push_back(std::move(full));
        } else if (S_ISDIR(st.st_mode)) {
            if (!recursive || state.visited.count({st.st_dev, st.st_ino}) != 0) {
                continue;
            }
            // A confined walk enters no folder through a link: a link that
            // stays inside the tree leads to a folder the walk meets where
            // it is.
            if (isLink && state.confinedRoot) {
                GWLog(kGWLogLevelInfo, nullptr, "not following %@: the folder it leads to is walked where it is", full);
                continue;
            }
            folder.folders.emplace_back(std::move(name), isLink);
        } else {
            GWLog(kGWLogLevelInfo, nullptr, "skipping %@: it is a %@, not a file", full, specialFileKind(st.st_mode));
            if (_scanSkipObserver) {
                _scanSkipObserver(full, EINVAL);
            }
        }
    }
    if (::closedir(dir) != 0) {
        GWLog(kGWLogLevelError, nullptr, "closedir failed");
    }
    std::sort(files.begin(), files.end());
    array.insert(array.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    std::sort(folder.folders.begin(), folder.folders.end());
    return true;
}

// Subfolders are left out, not listed. `error` is never written, so it tells the caller nothing
// about the outcome.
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

// Returns files only, as full paths; a folder shows up just through the files below it, so an
// empty one leaves no trace.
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

// Takes over the descriptor: from here on this object closes it, and the caller must not.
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

// The source is left with -1, which its destructor ignores, so the descriptor is closed exactly
// once.
GWFileManager::ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _attributes(std::move(other._attributes)),
      _allocatedBytes(other._allocatedBytes)
{
}

// Reads at explicit offsets from the start, so repeated calls give the same bytes wherever the
// descriptor's own position stands. A limit of 100000 is read as 65536 and then 34464 bytes; a
// limit of 0 gives an empty string.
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
    auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
    for (;;) {
        ssize_t n = GWReadUpToAtOffset(_fd, buffer.get(), kPiece, offset);
        if (n <= 0) {
            return false;
        }
        offset += n;
        window.append(buffer.get(), static_cast<size_t>(n));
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
    // A path too long for one call is opened a folder at a time, relative to
    // the folder; inside one it then follows no link, which keeps it there.
    const bool tooLong = normalized->size() >= PATH_MAX;
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (folder && tooLong && realPath(*folder) != folder) {
        storeError(error, GWError::posix(EXDEV, kOutside));
        return std::nullopt;
    }
    // Checked before opening too, so that nothing outside the folder (a
    // device, say) is even opened when no one is racing the check.
    if (folder && !tooLong && !insideRealFolder()) {
        storeError(error, GWError::posix(EXDEV, kOutside));
        return std::nullopt;
    }
    int fd = tooLong ? openLongPath(*normalized, folder, kFlags) : ::open(normalized->c_str(), kFlags);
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
    if (folder && !tooLong) {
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

// The reason for a failure is not passed on. `dates` is written only after a complete read, and
// only its two date fields change.
std::optional<std::string> GWFileManager::contentsOfFileAtPath(const std::string& path, const std::string& insideFolder,
                                                              GWFileAttributes* dates)
{
    auto file = openFileAtPath(path, insideFolder);
    if (!file) {
        return std::nullopt;
    }
    // With no real limit the read runs to the end found at that moment, so a file that grows
    // meanwhile may give more bytes than its recorded size.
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

// Anything but a folder counts, so a FIFO or a device answers true. Links are followed.
bool GWFileManager::fileExistsAtPath(const std::string& path)
{
    auto normalized = _normalizePath(path);
    struct stat st {};
    return normalized && ::stat(normalized->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Follows links, so a dangling one does not exist here, although attributesOfItemAtPath still
// describes it.
bool GWFileManager::itemExistsAtPath(const std::string& path)
{
    auto normalized = _normalizePath(path);
    struct stat st {};
    return normalized && ::stat(normalized->c_str(), &st) == 0;
}

// A path that does not normalise gives none without setting `error`; a failed statx stores its
// errno.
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
    // Other covers FIFOs, sockets and devices. SymbolicLink can occur because the link was not
    // followed.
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
    // statx gives the device in two parts; makedev joins them into the form that st_dev has, so
    // the two can be compared.
    attributes.deviceIdentifier = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    attributes.fileNumber = stx.stx_ino;
    return attributes;
}
