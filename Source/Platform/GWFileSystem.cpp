/*
 * Reads files into memory up to a limit and creates folder chains from the topmost missing parent
 * down.
 */
#include "GWFileSystem.h"

#include "GWDescriptorIO.h"
#include "GWPath.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> GWReadFile(const std::string& path, size_t limit)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string contents;
    char buffer[65536];
    while (contents.size() < limit) {
        // Never asks for more than the limit still allows, so the result cannot exceed it.
        const size_t wanted = std::min(sizeof buffer, limit - contents.size());
        ssize_t n = GWReadUpTo(fd, buffer, wanted);
        if (n < 0) {
            // close may overwrite errno, which the caller needs for the reason of the failed read.
            int saved = errno;
            ::close(fd);
            errno = saved;
            return std::nullopt;
        }
        contents.append(buffer, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < wanted) {
            break;  // the end of the file
        }
    }
    ::close(fd);
    return contents;
}

bool GWCreateDirectories(const std::string& path, mode_t mode)
{
    if (path.empty() || path == "/" || isDirectory(path)) {
        return true;
    }
    std::string parent = GWPath::stringByDeletingLastPathComponent(path);
    // An empty parent, or one equal to the path, ends the recursion.
    if (!parent.empty() && parent != path && !GWCreateDirectories(parent, mode)) {
        return false;
    }
    if (::mkdir(path.c_str(), mode) == 0) {
        return true;
    }
    // EEXIST may mean that another thread or process made the folder after the check above, so the
    // path is looked at again.
    return errno == EEXIST && isDirectory(path);
}
