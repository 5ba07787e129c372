#include "GWDescriptorIO.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <poll.h>
#include <unistd.h>

namespace {

// A limit longer than this (about 31 years), infinite included, is no limit:
// the system calls' time fields could not hold it.
constexpr double kLongestLimit = 1e9;

std::optional<double> heldLimit(std::optional<double> timeout)
{
    if (timeout && *timeout > kLongestLimit) {
        return std::nullopt;
    }
    return timeout;
}

// The loop every whole-buffer transfer shares: move(done, piece) makes one
// system call for at most piece bytes, done bytes into the buffer, and gives
// its result. Stops at a call that moves nothing (end of file); the count
// moved, or -1 when a call fails other than by an interruption.
template <typename Move>
ssize_t transferUpTo(size_t length, Move move)
{
    size_t done = 0;
    while (done < length) {
        ssize_t moved = move(done, std::min(length - done, kGWDescriptorIOChunk));
        if (moved > 0) {
            done += static_cast<size_t>(moved);
        } else if (moved == 0) {
            break;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

int GWClose(int fd)
{
    // Linux releases the descriptor even when close() reports an
    // interruption; a second close could hit a descriptor that another thread
    // has opened under the same number meanwhile.
    return close(fd);
}

int GWSelect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* errorfds, std::optional<double> timeout)
{
    // select() leaves the sets undefined when it fails, so every retry starts
    // from the caller's sets.
    fd_set readCopy, writeCopy, errorCopy;
    if (readfds) {
        readCopy = *readfds;
    }
    if (writefds) {
        writeCopy = *writefds;
    }
    if (errorfds) {
        errorCopy = *errorfds;
    }
    timeout = heldLimit(timeout);
    int result;
    for (;;) {
        struct timeval tv;
        struct timeval* limit = nullptr;
        if (timeout) {
            double seconds = std::max(0.0, *timeout);
            double whole = std::floor(seconds);
            tv.tv_sec = static_cast<time_t>(whole);
            tv.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
            limit = &tv;
        }
        result = select(nfds, readfds, writefds, errorfds, limit);
        if (result >= 0 || errno != EINTR) {
            break;
        }
        if (readfds) {
            *readfds = readCopy;
        }
        if (writefds) {
            *writefds = writeCopy;
        }
        if (errorfds) {
            *errorfds = errorCopy;
        }
    }
    return result;
}

bool GWWriteAll(int fd, const void* bytes, size_t length)
{
    const char* start = static_cast<const char*>(bytes);
    return transferUpTo(length, [&](size_t done, size_t piece) { return write(fd, start + done, piece); }) ==
           static_cast<ssize_t>(length);
}

bool GWWriteAllAtOffset(int fd, const void* bytes, size_t length, off_t offset)
{
    const char* start = static_cast<const char*>(bytes);
    return transferUpTo(length, [&](size_t done, size_t piece) {
               return pwrite(fd, start + done, piece, offset + static_cast<off_t>(done));
           }) == static_cast<ssize_t>(length);
}

namespace {

// select() cannot watch a descriptor at or above FD_SETSIZE (FD_SET would write
// past the set), so those wait with poll() under the same rules.
int waitReadable(int fd, std::optional<double> timeout)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (fd < FD_SETSIZE) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        return GWSelect(fd + 1, &readable, nullptr, nullptr, timeout);
    }
    timeout = heldLimit(timeout);
    // poll() counts in int milliseconds, under 25 days: a longer limit is
    // waited out in pieces.
    double left = timeout ? std::ceil(std::max(0.0, *timeout) * 1000.0) : -1;
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int ms = left < 0 ? -1 : static_cast<int>(std::min(left, static_cast<double>(INT_MAX)));
        int result = poll(&p, 1, ms);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result == 0 && left > ms) {
            left -= ms;
            continue;
        }
        return result;
    }
}

}  // namespace

bool GWReadAll(int fd, void* buffer, size_t length)
{
    return GWReadAllWithTimeout(fd, buffer, length, std::nullopt);
}

bool GWReadAllWithTimeout(int fd, void* buffer, size_t length, std::optional<double> timeout)
{
    char* position = static_cast<char*>(buffer);
    while (length > 0) {
        int ready = waitReadable(fd, timeout);
        if (ready == 0) {
            return false;
        }
        if (ready < 0) {
            return false;  // GWSelect already repeated interrupted waits
        }
        ssize_t got = read(fd, position, std::min(length, kGWDescriptorIOChunk));
        if (got > 0) {
            position += got;
            length -= static_cast<size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool GWReadAllAtOffset(int fd, void* buffer, size_t length, off_t offset)
{
    return GWReadUpToAtOffset(fd, buffer, length, offset) == static_cast<ssize_t>(length);
}

ssize_t GWReadUpTo(int fd, void* buffer, size_t length)
{
    char* start = static_cast<char*>(buffer);
    return transferUpTo(length, [&](size_t done, size_t piece) { return read(fd, start + done, piece); });
}

ssize_t GWReadUpToAtOffset(int fd, void* buffer, size_t length, off_t offset)
{
    char* start = static_cast<char*>(buffer);
    return transferUpTo(length, [&](size_t done, size_t piece) {
        return pread(fd, start + done, piece, offset + static_cast<off_t>(done));
    });
}
