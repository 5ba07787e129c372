#pragma once

#include <cstddef>
#include <optional>
#include <sys/select.h>
#include <sys/types.h>

// Plain descriptor functions used instead of the bare system calls: they
// repeat what an interruption (EINTR) cut short and move whole buffers, in
// pieces of at most kGWDescriptorIOChunk bytes per system call. None of them
// logs or keeps state; a failure leaves errno as the failing call set it.

inline constexpr size_t kGWDescriptorIOChunk = 1048576;

// close(), called once: an interrupted close has released the descriptor
// all the same, so it is not repeated. Its result.
int GWClose(int fd);

// select(), repeated while interrupted; the last result. timeout is in
// seconds, none (or one beyond about 31 years, infinite included) waits
// without limit. An interrupted wait is repeated with the whole limit, and the
// sets are restored to what the caller passed.
int GWSelect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* errorfds, std::optional<double> timeout);

// True exactly when all length bytes were written.
bool GWWriteAll(int fd, const void* bytes, size_t length);

// As GWWriteAll, at the given file offset; the descriptor's own offset does
// not move.
bool GWWriteAllAtOffset(int fd, const void* bytes, size_t length, off_t offset);

// True exactly when all length bytes were read; end of file first is false.
bool GWReadAll(int fd, void* buffer, size_t length);

// As GWReadAll, but each wait for the descriptor to become readable lasts at
// most timeout seconds (none: no limit); a wait that times out gives false.
bool GWReadAllWithTimeout(int fd, void* buffer, size_t length, std::optional<double> timeout);

// Positioned reads from the given file offset; the descriptor's own offset
// does not move.
bool GWReadAllAtOffset(int fd, void* buffer, size_t length, off_t offset);

// Reads until length bytes are in or the end of file comes, without waiting
// for readiness first: the count read, short of length only at the end of
// file, or -1 on an error (what was read before it stays in the buffer).
ssize_t GWReadUpTo(int fd, void* buffer, size_t length);

// As GWReadUpTo, from the given file offset; the descriptor's own offset does
// not move.
ssize_t GWReadUpToAtOffset(int fd, void* buffer, size_t length, off_t offset);
