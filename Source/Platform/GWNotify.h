#pragma once

#include <string>

#include "GWError.h"

// Named cross-process notifications among the processes of one user.
//
// A registration for a name yields a token and a descriptor; every posting of
// that name, from any process of the same user, makes the token readable on
// the descriptor as one 4-byte big-endian number. Several names (or the same
// name more than once) may share one descriptor, each with its own token.
//
//     int fd = -1, token = 0;
//     GWNotifyRegisterFileDescriptor("com.holvek.kestrova.changed", &fd, 0, &token);
//     GWNotifyPost("com.holvek.kestrova.changed");   // fd becomes readable: token
//
// Underneath, each descriptor is a Unix datagram socket in a private folder of
// the user, "kestrova-notify-<uid>" in $XDG_RUNTIME_DIR (when that is the
// user's own, closed to others) or else in /tmp. The folder must be a real
// folder of the user with no access for others; one that is not (a link, a
// folder another user made or can enter) is refused, so no other user can
// read, post or plant registrations. Each registration is an empty file in the
// folder naming the socket and the token; posting sends the token to the
// socket of each registration of the name. Registrations whose socket is gone
// (their process ended without cancelling) are removed when met.

constexpr int kGWNotifyStatusOK = 0;
constexpr int kGWNotifyStatusFailed = 1000000;
constexpr int kGWNotifyReuse = 1;  // register on the descriptor already in *fd

// Names are 1 to this many bytes.
constexpr size_t kGWNotifyNameLengthLimit = 100;

// Every registration of that name, in every process of this user, receives its
// token. Posting a name nobody registered is no failure. A registration whose
// process cannot take the token now (its queue is full) misses it, and the
// result is kGWNotifyStatusFailed.
int GWNotifyPost(const std::string& name);

// Registers for the name. Without kGWNotifyReuse a new descriptor (close-on-
// exec) is stored in *fd; with it, *fd must be a descriptor this service gave
// out and still holds. The token goes to *outToken; tokens are positive and
// unique within the process.
int GWNotifyRegisterFileDescriptor(const std::string& name, int* fd, int flags, int* outToken);

// Ends the registration. Once the last registration on a descriptor is
// cancelled, the descriptor is closed.
int GWNotifyCancel(int token);

// Why the calling thread's last call of the service failed.
GWError GWNotifyLastError();
