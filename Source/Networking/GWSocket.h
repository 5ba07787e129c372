#pragma once

// Plain functions on descriptors and sockets: blocking mode, receiving and
// sending with time-outs, accepting with the peer's address, connecting with
// a time-out and a graceful close. They keep no state, may be used from any
// thread, never raise, and log their failures where stated.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>

#include "GWNetworkAddress.h"

// Receive and send move at most this many bytes per system call.
inline constexpr size_t kGWSocketIOChunk = 8192;

// Whether the descriptor is in blocking mode. Descriptor 0 gives false; a
// descriptor whose flags cannot be read gives true (logged).
bool GWFileDescriptorGetBlocking(int fd);

// 0 when the mode is set or was already so; 2 for descriptor 0, which is
// left alone; negative when the mode could not be changed, and the
// descriptor has then been closed: the caller must not use or close it again.
int32_t GWFileDescriptorSetBlocking(int fd, bool blocking);

// Receive (send) up to length bytes without ever blocking in the call
// itself: between calls the socket is awaited for at most timeout seconds
// per wait (negative: no limit). Without MSG_WAITALL among the flags the
// first bytes that arrive (leave) are the result; with it, the call goes on
// until all length bytes moved, the peer ended, or a wait timed out. The
// count moved so far, or -1 on a failure. Sends never raise SIGPIPE.
ssize_t GWRecv(int socket, void* buffer, size_t length, int flags, double timeout);
ssize_t GWSend(int socket, const void* bytes, size_t length, int flags, double timeout);

// Shuts the sending side and reads and discards what the peer still sends,
// until it ends or the time-out (seconds) is all but over. The socket stays
// open.
void GWShutdownAndDrain(int socket, double timeout);

// Accepts a connection, repeating while interrupted. The peer's address goes
// to *outAddress when asked for (none first); an unnamed local peer is given
// the listener's own address. The descriptor, or the failed accept's result.
int GWAccept(int listener, std::optional<GWNetworkAddress>* outAddress);

// A stream socket connected to the address within the time-out (seconds;
// negative: 60), in blocking mode; -1 on a failure (logged; the socket is
// closed).
int GWConnectWithTimeout(const GWNetworkAddress& address, double timeout);
