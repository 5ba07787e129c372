#include "GWDestinationFolder.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <utility>

namespace {

// One component: a name that could lead out of the folder is never used.
bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool fail(GWError* error, int err, std::string reason)
{
    if (error) {
        *error = GWError::posix(err, std::move(reason));
    }
    return false;
}

}  // namespace

std::optional<GWDestinationFolder> GWDestinationFolder::folderAtPath(const std::string& path, GWError* error)
{
    int fd = ::open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail(error, errno, "cannot open the folder " + path);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail(error, errno, "cannot look at the folder " + path);
        ::close(fd);
        return std::nullopt;
    }
    return GWDestinationFolder(fd, path, st);
}

GWDestinationFolder::GWDestinationFolder(int fd, std::string path, struct stat status)
    : _fd(fd), _path(std::move(path)), _status(status)
{
}

GWDestinationFolder::~GWDestinationFolder()
{
    if (_fd >= 0) {
        ::close(_fd);
    }
}

GWDestinationFolder::GWDestinationFolder(GWDestinationFolder&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _path(std::move(other._path)), _status(other._status)
{
}

GWDestinationFolder& GWDestinationFolder::operator=(GWDestinationFolder&& other) noexcept
{
    if (this != &other) {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = std::exchange(other._fd, -1);
        _path = std::move(other._path);
        _status = other._status;
    }
    return *this;
}

struct stat GWDestinationFolder::status() const
{
    struct stat st {};
    // The descriptor stays valid, so fstat fails only on a broken file
    // system; the status from opening is then the best known.
    return ::fstat(_fd, &st) == 0 ? st : _status;
}

std::optional<struct stat> GWDestinationFolder::statusOfItemNamed(const std::string& name, GWError* error) const
{
    if (!isPlainName(name)) {
        fail(error, EINVAL, "not a name in the folder: " + name);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstatat(_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(error, errno, "cannot look at " + name);
        return std::nullopt;
    }
    return st;
}

bool GWDestinationFolder::isStillAtPath() const
{
    auto again = folderAtPath(_path);
    if (!again) {
        return false;
    }
    struct stat now = again->status();
    return now.st_dev == _status.st_dev && now.st_ino == _status.st_ino;
}

std::optional<int> GWDestinationFolder::createUniqueFile(const std::string& prefix, std::string* name,
                                                         GWError* error) const
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device entropy;
    std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
    // As mkstemp: a name taken is tried again, a bounded number of times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = prefix;
        for (int i = 0; i < 6; ++i) {
            candidate += kLetters[pick(entropy)];
        }
        if (!isPlainName(candidate)) {
            fail(error, EINVAL, "not a name in the folder: " + candidate);
            return std::nullopt;
        }
        int fd = ::openat(_fd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (name) {
                *name = std::move(candidate);
            }
            return fd;
        }
        if (errno != EEXIST) {
            fail(error, errno, "cannot create a file in " + _path);
            return std::nullopt;
        }
    }
    fail(error, EEXIST, "cannot create a file in " + _path);
    return std::nullopt;
}

std::optional<std::vector<std::string>> GWDestinationFolder::namesOfItems(GWError* error) const
{
    // A descriptor of its own, since the listing reads from its offset and
    // closing the listing closes it.
    int fd = ::openat(_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!listing) {
        fail(error, errno, "cannot list the folder " + _path);
        if (fd >= 0) {
            ::close(fd);
        }
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(std::move(name));
        }
    }
    const int err = errno;
    ::closedir(listing);
    if (err != 0) {
        fail(error, err, "cannot list the folder " + _path);
        return std::nullopt;
    }
    return names;
}

bool GWDestinationFolder::removeFileNamed(const std::string& name, GWError* error) const
{
    if (!isPlainName(name)) {
        return fail(error, EINVAL, "not a name in the folder: " + name);
    }
    // Without AT_REMOVEDIR a folder swapped in for the file is refused.
    if (::unlinkat(_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(error, errno, "cannot remove " + name);
    }
    return true;
}

bool GWDestinationFolder::moveItemNamed(const std::string& name, const std::string& toName, GWError* error) const
{
    if (!isPlainName(name) || !isPlainName(toName)) {
        return fail(error, EINVAL, "not a name in the folder: " + name + ", " + toName);
    }
    if (::renameat(_fd, name.c_str(), _fd, toName.c_str()) != 0) {
        return fail(error, errno, "cannot rename " + name + " to " + toName);
    }
    return true;
}
