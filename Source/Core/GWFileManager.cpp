// The file manager's creation and configuration, its path rules and the
// changes it makes; what it reads is in GWFileManagerQueries.cpp, its copies in
// GWFileManagerCopy.cpp and its archives in GWFileManagerArchive.cpp.

#include "GWFileManager.h"
#include "GWFileManagerSupport.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "GWDescriptorIO.h"
#include "GWFileSystem.h"
#include "GWLogger.h"
#include "GWPath.h"

using namespace gw_file_manager;

namespace {

std::string newUUIDString()
{
    uuid_t uuid;
    uuid_generate(uuid);
    // 36 characters of UUID text plus the terminating null.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Path helpers

std::string GWFileManager::temporaryDirectory()
{
    // Only an absolute TMPDIR is used; when it is unset, empty or relative, /tmp takes its place.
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
    // Until other paths are set, changes are allowed only below the home directory.
    setWritablePaths({"~"});
}

GWFileManager::~GWFileManager()
{
    cleanup();
}

std::shared_ptr<GWFileManager> GWFileManager::temporarySandboxFileManager(const std::string& namePrefix)
{
    std::string folder = GWPath::stringByAppendingPathComponent(temporaryDirectory(), namePrefix + newUUIDString());
    // The sandbox holds root-only configuration and other users' print jobs.
    if (!GWCreateDirectories(GWPath::stringByDeletingLastPathComponent(folder), 0755)) {
        return nullptr;
    }
    if (::geteuid() == 0) {
        if (auto reason = _sandboxParentUnsafeForRoot(GWPath::stringByDeletingLastPathComponent(folder))) {
            GWLog(kGWLogLevelError, nullptr, "not making a sandbox in %@: %@", temporaryDirectory(), *reason);
            return nullptr;
        }
    }
    if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
        return nullptr;
    }
    auto manager = std::make_shared<GWFileManager>();
    manager->_initWithSandboxPath(folder, true);
    return manager;
}

std::optional<std::string> GWFileManager::_sandboxParentUnsafeForRoot(const std::string& path)
{
    // Root stages, copies and zips in the sandbox by path. An account that
    // could move a folder on that path (its own folder, or one it may write
    // in without the sticky bit that keeps it from moving what is not its
    // own) could put a folder of its own in the sandbox's place and read what
    // root stages. So every folder of the resolved path must be root's, and
    // open to others' changes only with the sticky bit (as /tmp is).
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        return std::string("it cannot be resolved: ") + std::strerror(errno);
    }
    std::string at = resolved;
    for (;;) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            return "cannot look at " + at + ": " + std::strerror(errno);
        }
        if (st.st_uid != 0) {
            return at + " belongs to account " + std::to_string(st.st_uid);
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
            return at + " may be changed by other accounts and is not sticky";
        }
        if (at == "/") {
            return std::nullopt;
        }
        at = GWPath::stringByDeletingLastPathComponent(at);
    }
}

void GWFileManager::_initWithSandboxPath(const std::string& path, bool deleteWhenDone)
{
    if (deleteWhenDone) {
        // Marks the folder for cleanup(), which the destructor calls, so the sandbox lives no
        // longer than its manager.
        _deletePath = path;
    }
    // Replaces the home directory entry set by the constructor, so the sandbox folder becomes the
    // only writable place.
    setWritablePaths({path});
    setDefaultPath(path);
}

void GWFileManager::setWritablePaths(const std::vector<std::string>& paths)
{
    std::vector<std::string> whitelist;
    for (const auto& entry : paths) {
        std::string path = GWPath::stringByStandardizingPath(GWPath::stringByExpandingTildeInPath(entry));
        // The closing slash makes the prefix test in _checkPathWritable stop at a whole path
        // component.
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        // "/data" and "/data/" both become "/data/" and are kept once.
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
    // Removal is best effort: this also runs from the destructor, where there is nobody to report
    // to. Resetting _deletePath afterwards makes a second call do nothing.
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
    // A relative path is resolved against the default path, not the process's working directory;
    // without a default path it is refused. With the default "/data/in/", "a.txt" becomes
    // "/data/in/a.txt".
    if (result.empty() || result[0] != '/') {
        if (!_defaultPath) {
            return std::nullopt;
        }
        result = GWPath::stringByAppendingPathComponent(*_defaultPath, result);
    }
    return GWPath::stringByStandardizingPath(result);
}

// Tells whether a path lies below a writable entry and, with createDirs, also sees to its parent
// folder. The whitelist is tested first, so no folder is created for a refused path.
bool GWFileManager::_checkPathWritable(const std::string& path, bool createDirs)
{
    auto normalized = _normalizePath(path);
    if (!normalized) {
        return false;
    }
    bool whitelisted = false;
    for (const auto& entry : _writeableWhitelist) {
        // The entry "/data/in/" has 9 characters: "/data/in/a" matches, while "/data/inbox"
        // differs at the ninth. "/data/in" is one character short, so the folder itself does not
        // count as writable, only what is below it.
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
    // stat follows links, so a link to a directory is accepted as the parent. An existing parent
    // of another type is refused.
    if (::stat(parent.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    return GWCreateDirectories(parent, 0755);
}

// ---------------------------------------------------------------------------
// Changes

bool GWFileManager::createFileAtPath(const std::string& path, std::string_view contents,
                                     const GWFileAttributes* attributes, GWError* error)
{
    auto normalized = _normalizePath(path);
    // A refused path returns false and leaves error untouched, so callers must go by the return
    // value.
    if (!normalized || !_checkPathWritable(*normalized, true)) {
        return false;
    }
    // The reason travels in the message; a file left short would pass for a
    // whole one, so it goes.
    auto fail = [&](int fd) {
        // Taken first, because close and unlink may change errno.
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
    // Passing -1 skips the unlink: whatever stopped the open, such as a link refused by
    // O_NOFOLLOW, stays in place.
    if (fd < 0) {
        return fail(-1);
    }
    if (!GWWriteAll(fd, contents.data(), contents.size())) {
        return fail(fd);
    }
    if (attributes) {
        // The mode given to open is reduced by the umask; fchmod sets the requested permissions
        // exactly.
        if (attributes->posixPermissions && ::fchmod(fd, *attributes->posixPermissions) != 0) {
            return fail(fd);
        }
        // An ID of -1 tells fchown to leave that one as it is, so owner and group can be set
        // separately.
        if ((attributes->ownerAccountID || attributes->groupOwnerAccountID) &&
            ::fchown(fd, attributes->ownerAccountID ? *attributes->ownerAccountID : static_cast<uid_t>(-1),
                     attributes->groupOwnerAccountID ? *attributes->groupOwnerAccountID : static_cast<gid_t>(-1)) != 0) {
            return fail(fd);
        }
        if (attributes->modificationDate) {
            struct timespec times[2];
            // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
            // modification time. It is set after the contents, since writing would update it
            // again.
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1] = timespecFromDate(*attributes->modificationDate);
            if (::futimens(fd, times) != 0) {
                return fail(fd);
            }
        }
    }
    // A delayed write error may only show up at close. The descriptor must not be closed a second
    // time, so the file is unlinked here and fail gets -1, with errno restored for its message.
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
    // The check is told not to create parents: without withIntermediateDirectories, a missing
    // parent has to surface as the error from mkdir.
    if (!normalized || !_checkPathWritable(*normalized, false)) {
        return false;
    }
    // The umask still applies to a mode passed to mkdir: 0775 under a umask of 022 gives 0755.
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
    // remove_all does not treat a missing path as an error, so this check reports it. lstat looks
    // at the link itself, so a dangling link can still be removed.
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
    // This makes a hard link: both names share one file, both must be on the same file system, and
    // an existing destination makes the call fail.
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
    // The source must be writable too, since a move takes it away from there.
    if (!source || !destination || !_checkPathWritable(*source, false) || !_checkPathWritable(*destination, true)) {
        return false;
    }
    struct stat st {};
    // rename would silently replace an existing file, so a taken destination is refused
    // beforehand. lstat makes a dangling link count as taken.
    if (::lstat(destination->c_str(), &st) == 0) {
        storeError(error, GWError::posix(EEXIST));
        return false;
    }
    if (::rename(source->c_str(), destination->c_str()) == 0) {
        return true;
    }
    // EXDEV means the two paths are on different file systems, where rename cannot work; only then
    // is the move done as a copy followed by a removal.
    if (errno != EXDEV) {
        storeError(error, GWError::posix(errno));
        return false;
    }
    std::error_code ec;
    std::filesystem::copy(*source, *destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    // The source is removed only after the whole copy has succeeded, so a failed copy leaves it
    // intact. The same ec then carries the error of whichever step failed.
    if (!ec) {
        std::filesystem::remove_all(*source, ec);
    }
    if (ec) {
        storeError(error, GWError::posix(ec.value()));
        return false;
    }
    return true;
}
