// Posts one notification from a process of its own: kv-notify-poster NAME.

#include "GWNotify.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv-notify-poster NAME\n");
        return 64;
    }
    if (GWNotifyPost(argv[1]) != kGWNotifyStatusOK) {
        std::fprintf(stderr, "kv-notify-poster: could not post %s: %s\n", argv[1],
                     GWNotifyLastError().description().c_str());
        return 1;
    }
    return 0;
}
