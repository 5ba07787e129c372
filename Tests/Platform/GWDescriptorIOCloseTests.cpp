#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "GWDescriptorIO.h"

// This test program's close() behaves as Linux does when a close is
// interrupted: the descriptor is released all the same, and here another
// thread takes the freed number at once.
namespace {
std::atomic<int> interruptCloseOf{-1};
std::atomic<int> decoy{-1};
}  // namespace

extern "C" int close(int fd)
{
    int result = static_cast<int>(syscall(SYS_close, fd));
    int expected = fd;
    if (result == 0 && interruptCloseOf.compare_exchange_strong(expected, -1)) {
        decoy.store(open("/dev/null", O_RDONLY | O_CLOEXEC));
        errno = EINTR;
        return -1;
    }
    return result;
}

namespace {

TEST(GWClose, AnInterruptedCloseIsNotRepeated)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    interruptCloseOf.store(fds[0]);
    GWClose(fds[0]);
    ASSERT_EQ(decoy.load(), fds[0]) << "the decoy took the freed number";
    EXPECT_NE(fcntl(decoy.load(), F_GETFD), -1) << "a descriptor opened meanwhile under that number stays open";
    syscall(SYS_close, decoy.load());
    syscall(SYS_close, fds[1]);
}

}  // namespace
