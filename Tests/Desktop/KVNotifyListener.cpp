// A process of its own that waits for one notification, for the tests that
// check a notification reaches other processes:
//
//     kv-notify-listener NAME SECONDS
//
// prints "ready" once registered, then "received" and exits 0 when a token
// of its registration arrives in time; exits 1 otherwise.

#include "GWNotify.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kv-notify-listener NAME SECONDS\n");
        return 64;
    }
    int fd = -1;
    int token = -1;
    if (GWNotifyRegisterFileDescriptor(argv[1], &fd, 0, &token) != kGWNotifyStatusOK) {
        std::fprintf(stderr, "kv-notify-listener: cannot register for %s\n", argv[1]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    pollfd p{fd, POLLIN, 0};
    int milliseconds = std::atoi(argv[2]) * 1000;
    while (::poll(&p, 1, milliseconds) == 1) {
        uint32_t raw = 0;
        if (::read(fd, &raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) {
            break;
        }
        if (static_cast<int>(ntohl(raw)) == token) {
            std::printf("received\n");
            return 0;
        }
    }
    std::fprintf(stderr, "kv-notify-listener: %s did not arrive\n", argv[1]);
    return 1;
}
