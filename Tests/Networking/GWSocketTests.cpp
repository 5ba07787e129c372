#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "GWLogger.h"
#include "GWNetworkAddress.h"
#include "GWSocket.h"
#include "KVTestFiles.h"

// This test program counts the close() calls made while a test watches, so
// that a failing function is seen to close its socket exactly once.
namespace {
std::atomic<bool> countingCloses{false};
std::atomic<int> closeCalls{0};
}  // namespace

extern "C" int close(int fd)
{
    if (countingCloses.load()) {
        closeCalls.fetch_add(1);
    }
    return static_cast<int>(syscall(SYS_close, fd));
}

namespace {

struct CloseCount {
    CloseCount()
    {
        // The logger opens its outputs when first used; that is not the
        // watched function's doing.
        GWLogger::instance();
        closeCalls.store(0);
        countingCloses.store(true);
    }
    ~CloseCount() { countingCloses.store(false); }
    int calls() const { return closeCalls.load(); }
};

size_t openDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Descriptor {
    int fd;
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() { reset(); }
    void reset()
    {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
};

struct SocketPair {
    Descriptor a, b;
    SocketPair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a.fd = fds[0];
        b.fd = fds[1];
    }
};

// A number that can name no descriptor: it lies beyond this process's limit,
// so that nothing opened meanwhile (the logger's files) can take it.
int closedDescriptor()
{
    struct rlimit limit;
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

TEST(GWSocket, SwitchesBlockingMode)
{
    const int stdinFlags = fcntl(0, F_GETFL);
    EXPECT_FALSE(GWFileDescriptorGetBlocking(0));
    EXPECT_EQ(GWFileDescriptorSetBlocking(0, false), 2);
    EXPECT_EQ(GWFileDescriptorSetBlocking(0, true), 2);
    EXPECT_EQ(fcntl(0, F_GETFL), stdinFlags) << "descriptor 0 is left alone";

    SocketPair pair;
    EXPECT_TRUE(GWFileDescriptorGetBlocking(pair.a.fd));
    EXPECT_EQ(GWFileDescriptorSetBlocking(pair.a.fd, false), 0);
    EXPECT_FALSE(GWFileDescriptorGetBlocking(pair.a.fd));
    EXPECT_EQ(GWFileDescriptorSetBlocking(pair.a.fd, false), 0);
    EXPECT_EQ(GWFileDescriptorSetBlocking(pair.a.fd, true), 0);
    EXPECT_TRUE(GWFileDescriptorGetBlocking(pair.a.fd));

    // Unreadable flags count as blocking: asking for blocking changes
    // nothing, asking for non-blocking fails and closes the descriptor.
    const int bad = closedDescriptor();
    EXPECT_TRUE(GWFileDescriptorGetBlocking(bad));
    EXPECT_EQ(GWFileDescriptorSetBlocking(bad, true), 0);
    CloseCount closes;
    EXPECT_LT(GWFileDescriptorSetBlocking(bad, false), 0);
    EXPECT_EQ(closes.calls(), 1);
}

TEST(GWSocket, ReceivesWithATimeOut)
{
    SocketPair pair;
    char buffer[32] = {};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GWRecv(pair.a.fd, buffer, 0, 0, 5.0), 0);
    EXPECT_LT(secondsSince(start), 1.0) << "length 0 does not wait";

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(GWRecv(pair.a.fd, buffer, sizeof(buffer), 0, 0.2), 0);
    EXPECT_GE(secondsSince(start), 0.19) << "a silent peer is awaited for the time-out";
    EXPECT_TRUE(GWFileDescriptorGetBlocking(pair.a.fd)) << "the socket's own mode is not changed";

    // Without MSG_WAITALL the first bytes are the result, at most one piece.
    std::vector<char> sent(20000, 'x');
    ASSERT_EQ(write(pair.b.fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::vector<char> received(sent.size());
    EXPECT_EQ(GWRecv(pair.a.fd, received.data(), received.size(), 0, 1.0), static_cast<ssize_t>(kGWSocketIOChunk));
    EXPECT_EQ(GWRecv(pair.a.fd, received.data(), received.size(), MSG_WAITALL, 1.0),
              static_cast<ssize_t>(sent.size() - kGWSocketIOChunk));

    // With it, pieces are gathered as they come, until the peer ends or a
    // wait times out.
    std::thread writer([&] {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(write(pair.b.fd, "abc", 3), 3);
        }
    });
    EXPECT_EQ(GWRecv(pair.a.fd, buffer, 12, MSG_WAITALL, 2.0), 12);
    writer.join();
    EXPECT_EQ(std::string(buffer, 12), "abcabcabcabc");
    ASSERT_EQ(write(pair.b.fd, "abc", 3), 3);
    EXPECT_EQ(GWRecv(pair.a.fd, buffer, 10, MSG_WAITALL, 0.2), 3);
    ASSERT_EQ(write(pair.b.fd, "de", 2), 2);
    pair.b.reset();
    EXPECT_EQ(GWRecv(pair.a.fd, buffer, 10, MSG_WAITALL, 2.0), 2);
    EXPECT_EQ(GWRecv(pair.a.fd, buffer, 10, 0, 2.0), 0) << "the peer ended";

    EXPECT_EQ(GWRecv(closedDescriptor(), buffer, sizeof(buffer), 0, 1.0), -1);
}

TEST(GWSocket, SendsWithATimeOut)
{
    SocketPair pair;
    // Nobody reads: the buffers fill and the send gives what it moved.
    std::vector<char> bytes(8 * 1048576, 'y');
    auto start = std::chrono::steady_clock::now();
    ssize_t sent = GWSend(pair.a.fd, bytes.data(), bytes.size(), MSG_WAITALL, 0.2);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<ssize_t>(bytes.size()));
    EXPECT_GE(secondsSince(start), 0.19);

    // Read on the other side, everything goes.
    SocketPair second;
    size_t got = 0;
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        for (ssize_t n; (n = read(second.b.fd, buffer.data(), buffer.size())) > 0;) {
            got += static_cast<size_t>(n);
        }
    });
    EXPECT_EQ(GWSend(second.a.fd, bytes.data(), bytes.size(), MSG_WAITALL, 5.0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(GWSend(second.a.fd, bytes.data(), bytes.size(), 0, 5.0), static_cast<ssize_t>(kGWSocketIOChunk));
    shutdown(second.a.fd, SHUT_WR);
    reader.join();
    EXPECT_EQ(got, bytes.size() + kGWSocketIOChunk);

    // A closed peer is a failure, not a broken-pipe signal that ends the process.
    struct sigaction previous;
    struct sigaction fatal = {};
    fatal.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fatal, &previous);
    SocketPair third;
    third.b.reset();
    EXPECT_EQ(GWSend(third.a.fd, "abc", 3, 0, 1.0), -1);
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(GWSocket, ShutsDownAndDrainsWithoutClosing)
{
    SocketPair pair;
    ASSERT_EQ(write(pair.b.fd, "unread", 6), 6);
    // The peer reads to the end of our side, then says a last word and ends.
    std::thread peer([&] {
        char buffer[64];
        while (read(pair.b.fd, buffer, sizeof(buffer)) > 0) {
        }
        ASSERT_EQ(write(pair.b.fd, "bye", 3), 3);
        pair.b.reset();
    });
    auto start = std::chrono::steady_clock::now();
    GWShutdownAndDrain(pair.a.fd, 5.0);
    peer.join();
    EXPECT_LT(secondsSince(start), 4.0) << "the drain ends with the peer";
    EXPECT_NE(fcntl(pair.a.fd, F_GETFD), -1) << "the socket stays open";
    char buffer[8];
    EXPECT_EQ(read(pair.a.fd, buffer, sizeof(buffer)), 0) << "what the peer sent was read and dropped";

    // A peer that never ends is drained until the deadline.
    SocketPair silent;
    start = std::chrono::steady_clock::now();
    GWShutdownAndDrain(silent.a.fd, 0.3);
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.25);
    EXPECT_LT(elapsed, 3.0);
}

TEST(GWSocket, AcceptsWithThePeersAddress)
{
    Descriptor listener(GWNetworkAddress::addressWithString("127.0.0.1").createBoundSocketWithFlags(0));
    ASSERT_GE(listener.fd, 0);
    ASSERT_EQ(listen(listener.fd, 4), 0);
    GWNetworkAddress bound = *GWNetworkAddress::localAddressForSocket(listener.fd);

    Descriptor client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client.fd, bound.sockaddr(), bound.socklen()), 0);
    std::optional<GWNetworkAddress> peer = GWNetworkAddress::addressWithString("10.9.9.9");
    Descriptor accepted(GWAccept(listener.fd, &peer));
    ASSERT_GE(accepted.fd, 0);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->isEqual(*GWNetworkAddress::localAddressForSocket(client.fd)));

    Descriptor another(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(another.fd, bound.sockaddr(), bound.socklen()), 0);
    Descriptor withoutAddress(GWAccept(listener.fd, nullptr));
    EXPECT_GE(withoutAddress.fd, 0);

    // Nothing waiting on a non-blocking listener: the failed accept's result.
    ASSERT_EQ(GWFileDescriptorSetBlocking(listener.fd, false), 0);
    EXPECT_LT(GWAccept(listener.fd, &peer), 0);
    EXPECT_FALSE(peer);

    // An unnamed local client is given the path it reached.
    KVTemporaryFolder tmp("gwsock-");
    GWNetworkAddress path = GWNetworkAddress::addressWithString(tmp / "kv.sock");
    Descriptor local(path.createBoundSocketWithFlags(0));
    ASSERT_GE(local.fd, 0);
    ASSERT_EQ(listen(local.fd, 1), 0);
    Descriptor localClient(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(connect(localClient.fd, path.sockaddr(), path.socklen()), 0);
    Descriptor localAccepted(GWAccept(local.fd, &peer));
    ASSERT_GE(localAccepted.fd, 0);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->isEqual(path)) << peer->description();
}

TEST(GWSocket, ConnectsWithATimeOut)
{
    Descriptor listener(GWNetworkAddress::addressWithString("127.0.0.1").createBoundSocketWithFlags(0));
    ASSERT_GE(listener.fd, 0);
    ASSERT_EQ(listen(listener.fd, 4), 0);
    GWNetworkAddress bound = *GWNetworkAddress::localAddressForSocket(listener.fd);
    Descriptor connected(GWConnectWithTimeout(bound, 5.0));
    ASSERT_GE(connected.fd, 0);
    EXPECT_TRUE(GWFileDescriptorGetBlocking(connected.fd));
    EXPECT_TRUE(GWNetworkAddress::peerAddressForSocket(connected.fd)->isEqual(bound));
    EXPECT_NE(fcntl(connected.fd, F_GETFD) & FD_CLOEXEC, 0) << "not handed on to child processes";

    KVTemporaryFolder tmp("gwsock-");
    GWNetworkAddress path = GWNetworkAddress::addressWithString(tmp / "kv.sock");
    Descriptor local(path.createBoundSocketWithFlags(0));
    ASSERT_EQ(listen(local.fd, 1), 0);
    Descriptor localConnected(GWConnectWithTimeout(path, 5.0));
    EXPECT_GE(localConnected.fd, 0);
}

TEST(GWSocket, AConnectThatFailsClosesItsSocketOnce)
{
    // A bound port that does not listen refuses connections.
    Descriptor closedPort(GWNetworkAddress::addressWithString("127.0.0.1").createBoundSocketWithFlags(0));
    ASSERT_GE(closedPort.fd, 0);
    GWNetworkAddress refusing = *GWNetworkAddress::localAddressForSocket(closedPort.fd);
    KVTemporaryFolder tmp("gwsock-");
    const GWNetworkAddress cases[] = {
        refusing,
        GWNetworkAddress::addressWithString(tmp / "nobody.sock"),  // no such socket
        GWNetworkAddress::addressWithString("00:11:22:aa:bb:cc"),  // no stream socket of that kind
    };
    for (const GWNetworkAddress& address : cases) {
        SCOPED_TRACE(address.description());
        CloseCount closes;
        const size_t before = openDescriptors();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(GWConnectWithTimeout(address, 5.0), -1);
        EXPECT_LT(secondsSince(start), 4.0) << "a refusal is not a time-out";
        EXPECT_LE(closes.calls(), 1);
        EXPECT_EQ(openDescriptors(), before) << "the socket is closed";
    }
    CloseCount closes;
    EXPECT_EQ(GWConnectWithTimeout(refusing, 5.0), -1);
    EXPECT_EQ(closes.calls(), 1);
}

TEST(GWSocket, AConnectNobodyAnswersTimesOut)
{
    // A listener whose queue is full drops further connection requests
    // unanswered. Its queue holds backlog + 1 connections.
    Descriptor listener(GWNetworkAddress::addressWithString("127.0.0.1").createBoundSocketWithFlags(0));
    ASSERT_GE(listener.fd, 0);
    ASSERT_EQ(listen(listener.fd, 0), 0);
    GWNetworkAddress bound = *GWNetworkAddress::localAddressForSocket(listener.fd);
    Descriptor queued(GWConnectWithTimeout(bound, 2.0));
    ASSERT_GE(queued.fd, 0);
    CloseCount closes;
    const size_t before = openDescriptors();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GWConnectWithTimeout(bound, 0.5), -1);
    EXPECT_GE(secondsSince(start), 0.45);
    EXPECT_EQ(closes.calls(), 1);
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
