/*
 * Reads a socket's peer or local address into a GWNetworkAddress, and makes a new bound socket
 * from one. Both queries share a helper that passes what the kernel filled in to
 * addressWithSockAddr. Binding follows a fixed order: create the socket, set its options, bind,
 * then widen the permissions of a local path. A failure up to and including bind gives -1 and
 * leaves no descriptor open.
 */
#include "GWNetworkAddress.h"

#include <cerrno>
#include <filesystem>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GWDescriptorIO.h"
#include "GWLogger.h"

// ---- socket -------------------------------------------------------------------------------

namespace {

std::optional<GWNetworkAddress> socketAddress(int fd, int (*call)(int, struct sockaddr*, socklen_t*))
{
    alignas(struct sockaddr_storage) uint8_t buffer[GWNetworkAddress::kStorageSize] = {};
    // Goes in as the buffer's capacity and comes back as the size the kernel reports, which is the
    // size the address is built from.
    socklen_t length = sizeof(buffer);
    if (call(fd, reinterpret_cast<struct sockaddr*>(buffer), &length) != 0) {
        return std::nullopt;
    }
    return GWNetworkAddress::addressWithSockAddr(reinterpret_cast<struct sockaddr*>(buffer), length);
}

}  // namespace

std::optional<GWNetworkAddress> GWNetworkAddress::peerAddressForSocket(int fd)
{
    return socketAddress(fd, getpeername);
}

std::optional<GWNetworkAddress> GWNetworkAddress::localAddressForSocket(int fd)
{
    return socketAddress(fd, getsockname);
}

// The caller owns the returned descriptor and must close it; the socket is bound but not yet
// listening.
int GWNetworkAddress::createBoundSocketWithFlags(int32_t flags) const
{
    const GWNetworkAddressType theType = type();
    const int kind = (flags & GWSocketFlagDatagram) ? SOCK_DGRAM : SOCK_STREAM;
    int fd = -1;
    std::string path;
    if (theType == GWNetworkAddressTypeIPv4 || theType == GWNetworkAddressTypeIPv6) {
        fd = socket(addressFamily(), kind | SOCK_CLOEXEC, kind == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
    } else if (theType == GWNetworkAddressTypeLocal) {
        path = addressString().value_or("");
        std::error_code ignored;
        std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty() && !std::filesystem::exists(parent, ignored)) {
            std::filesystem::create_directories(parent, ignored);
        }
        struct stat status;
        // bind fails with EADDRINUSE on an existing path, so a socket left there is removed first.
        // lstat does not follow links: a symbolic link or regular file stays, and bind then fails.
        if (lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
            unlink(path.c_str());
        }
        fd = socket(AF_UNIX, kind | SOCK_CLOEXEC, 0);
    } else {
        GWLog(kGWLogLevelError, nullptr, "cannot bind this type of socket: %@", *this);
        return -1;
    }
    if (fd < 0) {
        GWLog(kGWLogLevelError, nullptr, "socket create failed for %@ (error %d)", *this, errno);
        return -1;
    }
    const int one = 1;
    // Has to precede bind, after which the system no longer lets this option change.
    if (theType == GWNetworkAddressTypeIPv6 && (flags & GWSocketFlagIPv6Only) &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
        GWLog(kGWLogLevelError, nullptr, "setsockopt (IPV6_V6ONLY) failed for %@ ${errno}", *this);
        GWClose(fd);
        return -1;
    }
    // This platform has no per-socket broken-pipe option: sends pass
    // MSG_NOSIGNAL, and the process ignores SIGPIPE from its start.
    if (port() != 0 && (flags & GWSocketFlagReusePort) &&
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
        GWClose(fd);
        return -1;
    }
    if (bind(fd, sockaddr(), _length) != 0) {
        GWLog(kGWLogLevelError, nullptr, "bind failed for %@: ${errno}", *this);
        GWClose(fd);
        return -1;
    }
    // bind creates the file under the process umask, so the mode is set afterwards. A failure is
    // only logged, and the bound socket is still returned.
    if (theType == GWNetworkAddressTypeLocal && chmod(path.c_str(), 0777) != 0) {
        GWLog(kGWLogLevelError, nullptr, "could not set permissions for socket %@ ${errno}", path);
    }
    return fd;
}
