/*
 * Moves bytes through sockets, accepts and opens connections, and switches descriptors between
 * blocking and non-blocking mode. GWRecv and GWSend each wrap their system call in a lambda and
 * hand it to one shared loop, which tries the call first and waits in poll() only while the
 * transfer is unfinished. GWShutdownAndDrain reads through GWRecv. GWConnectWithTimeout makes its
 * socket non-blocking, waits with the same poll() helper and restores blocking mode before handing
 * the socket out. No state is shared between calls, and a socket that is returned belongs to the
 * caller.
 */
#include "GWSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "GWDescriptorIO.h"
#include "GWLogger.h"

namespace {

constexpr double kDefaultConnectTimeout = 60.0;
// In seconds: with less than 5 ms left, the drain ends rather than start another read.
constexpr double kDrainMargin = 0.005;
constexpr size_t kDrainPiece = 512;

// Waits for the events with the whole time-out (negative: none), repeated
// in full when interrupted. poll() rather than select(): a descriptor
// number beyond FD_SETSIZE must not write past a descriptor set.
int waitFor(int fd, short events, double timeout, short* revents)
{
    *revents = 0;
    // poll() counts in int milliseconds: a longer limit is waited out in pieces.
    double left = timeout < 0 || !std::isfinite(timeout) ? -1 : std::ceil(timeout * 1000.0);
    // The limit was rounded up so that a tiny one still waits: 0.0004 s is 0.4 ms and becomes 1
    // ms, where cutting it off would give 0 and no wait at all.
    for (;;) {
        struct pollfd p = {fd, events, 0};
        const int ms = left < 0 ? -1 : static_cast<int>(std::min(left, static_cast<double>(INT_MAX)));
        const int result = poll(&p, 1, ms);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        // Only a piece of the limit has run out. For 3,000,000 s, which is 3,000,000,000 ms, the
        // first poll() takes 2,147,483,647 and leaves 852,516,353 for the second.
        if (result == 0 && left > ms) {
            left -= ms;
            continue;
        }
        if (result > 0) {
            *revents = p.revents;
        }
        return result;
    }
}

// Seconds on the steady clock, so setting the system time neither stretches nor shortens a
// deadline. Only differences between two readings mean anything.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The shared loop of GWRecv and GWSend.
template <class Call>
ssize_t moveWithTimeout(int socket, size_t length, int flags, double timeout, short event, Call call)
{
    // MSG_WAITALL is carried out by this loop and not passed on, because the kernel's own version
    // knows nothing of the time-out. MSG_DONTWAIT keeps a single call from blocking even when the
    // socket itself is in blocking mode.
    const bool waitAll = flags & MSG_WAITALL;
    flags = (flags & ~MSG_WAITALL) | MSG_DONTWAIT;
    size_t total = 0;
    if (length == 0) {
        return 0;
    }
    for (;;) {
        // The call comes before any wait, so data or buffer space already there is used at once.
        // With MSG_WAITALL, 20000 bytes go as pieces of at most 8192: if each is moved whole,
        // 8192, 8192 and 3616.
        const ssize_t moved = call(total, std::min(length - total, kGWSocketIOChunk), flags);
        if (moved < 0) {
            // An interruption or a socket that is not ready leads to the wait below. Other errors
            // give -1 even when earlier pieces were moved, so the caller does not learn that
            // count.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return -1;
            }
        } else if (moved == 0) {
            return static_cast<ssize_t>(total);
        } else {
            total += static_cast<size_t>(moved);
            if (!waitAll) {
                return static_cast<ssize_t>(total);
            }
        }
        // Tested before waiting: a finished transfer would otherwise sit out the time-out for an
        // event it no longer needs.
        if (total == length) {
            return static_cast<ssize_t>(total);
        }
        short revents;
        // Each round gets the whole time-out again, so a slow but steady peer can make the
        // transfer last far longer than timeout. The events are not examined, since an error or
        // hang-up shows in the next call's result.
        const int ready = waitFor(socket, event, timeout, &revents);
        if (ready == 0) {
            return static_cast<ssize_t>(total);
        }
        if (ready < 0) {
            return -1;
        }
    }
}

}  // namespace

bool GWFileDescriptorGetBlocking(int fd)
{
    if (fd == 0) {
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        GWLog(kGWLogLevelError, nullptr, "GWFileDescriptorGetBlocking failed for fd %d ${errno}", fd);
        return true;
    }
    return !(flags & O_NONBLOCK);
}

int32_t GWFileDescriptorSetBlocking(int fd, bool blocking)
{
    if (fd == 0) {
        return 2;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        GWLog(kGWLogLevelError, nullptr, "GWFileDescriptorSetBlocking failed for fd %d ${errno}", fd);
        flags = 0;
    }
    const bool isBlocking = !(flags & O_NONBLOCK);
    if (isBlocking == blocking) {
        return 0;
    }
    // Only O_NONBLOCK changes; the other status flags read above, such as O_APPEND, are written
    // back as they were.
    const int result = fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    if (result == -1) {
        GWLog(kGWLogLevelError, nullptr, "GWFileDescriptorSetBlocking failed for fd %d ${errno}", fd);
        // GWConnectWithTimeout relies on this close: it returns at once on a negative result, and
        // a second close there could hit a descriptor reopened under the same number.
        GWClose(fd);
        return result;
    }
    return 0;
}

// A result of 0 has several meanings: length was 0, the peer ended its sending, or the first wait
// timed out with nothing received.
ssize_t GWRecv(int socket, void* buffer, size_t length, int flags, double timeout)
{
    char* position = static_cast<char*>(buffer);
    return moveWithTimeout(socket, length, flags, timeout, POLLIN, [&](size_t offset, size_t piece, int callFlags) {
        return recv(socket, position + offset, piece, callFlags);
    });
}

ssize_t GWSend(int socket, const void* bytes, size_t length, int flags, double timeout)
{
    const char* position = static_cast<const char*>(bytes);
    // This platform has no per-socket broken-pipe option: each send says so.
    return moveWithTimeout(socket, length, flags | MSG_NOSIGNAL, timeout, POLLOUT,
                           [&](size_t offset, size_t piece, int callFlags) {
                               return send(socket, position + offset, piece, callFlags);
                           });
}

void GWShutdownAndDrain(int socket, double timeout)
{
    // The peer sees the end of the stream after the data already queued. If this fails, for
    // instance because the socket is not connected, there is nothing to wait for.
    if (shutdown(socket, SHUT_WR) != 0) {
        return;
    }
    // GWRecv limits each wait but not their sum, so a fixed deadline bounds the drain: a peer that
    // keeps sending gets a smaller limit in each round.
    const double deadline = now() + timeout;
    char discard[kDrainPiece];
    for (double left = deadline - now(); left >= kDrainMargin; left = deadline - now()) {
        if (GWRecv(socket, discard, sizeof(discard), 0, left) < 1) {
            break;
        }
    }
}

int GWAccept(int listener, std::optional<GWNetworkAddress>* outAddress)
{
    if (outAddress) {
        outAddress->reset();
    }
    alignas(struct sockaddr_storage) uint8_t buffer[GWNetworkAddress::kStorageSize] = {};
    socklen_t length;
    int fd;
    do {
        // accept4() overwrites length with the size of the peer's address, so each attempt has to
        // start from the full buffer size again.
        length = sizeof(buffer);
        fd = accept4(listener, reinterpret_cast<struct sockaddr*>(buffer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd <= 0 || !outAddress) {
        return fd;
    }
    GWNetworkAddress peer = GWNetworkAddress::addressWithSockAddr(reinterpret_cast<struct sockaddr*>(buffer), length);
    const std::optional<std::vector<uint8_t>> path = peer.addressBytes();
    if (peer.type() == GWNetworkAddressTypeLocal && path && path->empty()) {
        // A local client is usually unnamed: the address it reached stands in.
        std::optional<GWNetworkAddress> own = GWNetworkAddress::localAddressForSocket(listener);
        if (own && own->isValid()) {
            *outAddress = *own;
        }
    } else if (peer.isValid()) {
        *outAddress = peer;
    }
    return fd;
}

int GWConnectWithTimeout(const GWNetworkAddress& address, double timeout)
{
    const int fd = address.type() == GWNetworkAddressTypeLocal
                       ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)
                       : socket(address.addressFamily(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        GWLog(kGWLogLevelError, nullptr, "connect: could not open socket (%d)", errno);
        return -1;
    }
    // Without this, connect() could block for as long as the system allows and timeout would have
    // no effect.
    if (GWFileDescriptorSetBlocking(fd, false) < 0) {
        return -1;  // already closed
    }
    // No per-socket broken-pipe option here: GWSend passes MSG_NOSIGNAL, and
    // the process ignores SIGPIPE for plain writes.
    int result;
    do {
        result = connect(fd, address.sockaddr(), address.socklen());
    } while (result != 0 && errno == EINTR);
    // These errors mean that the attempt is still under way. EALREADY can come from the loop
    // above: an interrupted connect() goes on in the background, and the repeated call finds it
    // running.
    if (result != 0 && errno != EINPROGRESS && errno != EALREADY && errno != EAGAIN) {
        GWLog(kGWLogLevelError, nullptr, "connection attempt failed ${errno}");
        GWClose(fd);
        return -1;
    }
    if (timeout < 0) {
        timeout = kDefaultConnectTimeout;
    }
    for (;;) {
        short revents;
        const int ready = waitFor(fd, POLLOUT | POLLPRI, timeout, &revents);
        if (ready == 0) {
            GWLog(kGWLogLevelError, nullptr, "connection attempt failed (timeout)");
            GWClose(fd);
            return -1;
        }
        if (ready < 0) {
            GWLog(kGWLogLevelError, nullptr, "connection attempt failed; select returned ${errno}");
            GWClose(fd);
            return -1;
        }
        if (revents & POLLPRI) {
            GWLog(kGWLogLevelError, nullptr, "connection attempt failed; error flag on fd");
            GWClose(fd);
            return -1;
        }
        if (revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
            // A refused or unreachable peer also makes the socket writable:
            // only the pending error tells a connection from a failure.
            int pending = 0;
            socklen_t size = sizeof(pending);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
                pending = errno;
            }
            // Without a pending error, a socket that is not writable still counts as failed, and
            // ECONNRESET stands in as the reason. errno is set by hand because getsockopt()
            // delivers the error as a value.
            if (pending != 0 || !(revents & POLLOUT)) {
                errno = pending != 0 ? pending : ECONNRESET;
                GWLog(kGWLogLevelError, nullptr, "connection attempt failed ${errno}");
                GWClose(fd);
                return -1;
            }
            // Non-blocking mode served only the timed connect; callers get a socket whose plain
            // reads and writes block as usual.
            if (GWFileDescriptorSetBlocking(fd, true) < 0) {
                return -1;  // already closed
            }
            return fd;
        }
    }
}
