/*
 * Moves bytes through pipes, unlinked temporary files and a directory to check whole, bounded,
 * timed and positioned transfers, together with the errors they report. Where a transfer has to
 * block, a second thread feeds or drains the pipe or sends a signal while the test's own thread
 * sits in the call under test, and it is joined before the results are compared. Pipe and
 * ShortFile own their descriptors for one scope, and InterruptingSignal changes the handling of
 * SIGUSR1 for the same span.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "GWDescriptorIO.h"

namespace {

// An end holding -1 is already closed, so closing it early and again in the destructor does
// nothing and cannot hit a number handed out anew in between.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    void closeRead()
    {
        if (fds[0] >= 0) {
            close(fds[0]);
            fds[0] = -1;
        }
    }
    void closeWrite()
    {
        if (fds[1] >= 0) {
            close(fds[1]);
            fds[1] = -1;
        }
    }
};

TEST(GWDescriptorIO, WritesAndReadsWholeBuffersLargerThanOneChunk)
{
    // 3 MiB through a pipe moves in several pieces, each at most 1 MiB.
    std::vector<uint8_t> sent(3 * 1048576);
    // i * 7 alone repeats every 256 bytes; i / 4096 shifts the pattern from one block to the next,
    // so swapped neighbours are noticed. Byte 0 is 0, while byte 4096 is 28672 + 1, cut to 1.
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
    std::vector<uint8_t> received(sent.size());
    Pipe p;
    bool readOK = false;
    // A pipe holds far less than 3 MiB by default, so the write would block for good without a
    // reader beside it. readOK is read after the join.
    std::thread reader([&] { readOK = GWReadAll(p.readEnd(), received.data(), received.size()); });
    EXPECT_TRUE(GWWriteAll(p.writeEnd(), sent.data(), sent.size()));
    reader.join();
    EXPECT_TRUE(readOK);
    EXPECT_EQ(received, sent);
}

TEST(GWDescriptorIO, StopsShortAtEndOfFileOrAClosedPeer)
{
    // By default SIGPIPE would end the whole test process at the write below; ignored, the write
    // fails with EPIPE. The setting stays for the rest of the process.
    signal(SIGPIPE, SIG_IGN);
    {
        Pipe p;
        p.closeRead();
        EXPECT_FALSE(GWWriteAll(p.writeEnd(), "abc", 3));
    }
    {
        Pipe p;
        ASSERT_EQ(write(p.writeEnd(), "ab", 2), 2);
        // End of file comes once no write end is open; without this the read would wait for the
        // two missing bytes.
        p.closeWrite();
        char buffer[4] = {};
        EXPECT_FALSE(GWReadAll(p.readEnd(), buffer, 4));
        EXPECT_EQ(std::string(buffer, 2), "ab");  // what was read stays read
    }
    EXPECT_LT(GWClose(-1), 0);
}

TEST(GWDescriptorIO, ReadTimeoutAppliesToEachWait)
{
    Pipe p;
    char buffer[1];
    auto start = std::chrono::steady_clock::now();
    // The write end stays open and silent, so the time limit is what has to end this read.
    EXPECT_FALSE(GWReadAllWithTimeout(p.readEnd(), buffer, 1, 1.0));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 10.0);

    // Bytes that keep coming within the limit are read in full.
    std::thread writer([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(write(p.writeEnd(), "x", 1), 1);
        }
    });
    char three[3];
    EXPECT_TRUE(GWReadAllWithTimeout(p.readEnd(), three, 3, 5.0));
    writer.join();
}

TEST(GWDescriptorIO, LimitsTooLongForTheSystemCallsWaitWithoutLimit)
{
    // select() cannot watch descriptors from FD_SETSIZE on; those wait another way.
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // Descriptor numbers stay below the soft limit, so using high needs a limit of at least high +
    // 1. It is raised when the hard limit leaves room, and stays raised for the process.
    const int high = FD_SETSIZE + 16;
    if (files.rlim_cur <= static_cast<rlim_t>(high) && files.rlim_max > static_cast<rlim_t>(high)) {
        files.rlim_cur = static_cast<rlim_t>(high) + 1;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    for (bool highDescriptor : {false, true}) {
        // 1e12 seconds, in milliseconds, overflow the int that poll() takes; 1e19 is beyond a
        // signed 64-bit count (about 9.2e18), and infinity has no integer value at all.
        for (double limit : {1e12, 1e19, static_cast<double>(INFINITY)}) {
            SCOPED_TRACE(std::string(highDescriptor ? "above FD_SETSIZE, " : "") + std::to_string(limit));
            Pipe p;
            int fd = p.readEnd();
            if (highDescriptor) {
                // Skipping leaves the whole test, so it has to come before the writer starts:
                // destroying a thread that was not joined ends the process.
                if (dup2(p.readEnd(), high) != high) {
                    GTEST_SKIP() << "no descriptor " << high << " to be had";
                }
                fd = high;
            }
            std::thread writer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_EQ(write(p.writeEnd(), "x", 1), 1);
            });
            char byte = 0;
            EXPECT_TRUE(GWReadAllWithTimeout(fd, &byte, 1, limit));
            writer.join();
            EXPECT_EQ(byte, 'x');
            if (highDescriptor) {
                // The copy made by dup2 is not known to p, whose destructor closes the original.
                close(high);
            }
        }
    }
}

// An empty handler is needed: SIG_IGN would drop the signal without interrupting the call, and the
// default action would end the process.
void noteSignal(int) {}

// SIGUSR1 caught without SA_RESTART for the test's length, so that a system
// call blocked when it comes fails with EINTR.
struct InterruptingSignal {
    struct sigaction previous = {};
    InterruptingSignal()
    {
        struct sigaction action = {};
        action.sa_handler = &noteSignal;
        sigemptyset(&action.sa_mask);
        EXPECT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous, nullptr); }
};

TEST(GWDescriptorIO, SelectRepeatsAnInterruptedWait)
{
    InterruptingSignal interrupting;
    Pipe p;
    // The signal is aimed at this thread, since one sent to the process could be taken by the
    // helper and leave the wait undisturbed.
    pthread_t waiter = pthread_self();
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(write(p.writeEnd(), "x", 1), 1);
    });
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(p.readEnd(), &readable);
    // The signal comes about 100 ms into this wait and the byte 200 ms later, so giving up on
    // EINTR would return before there is anything to read.
    int result = GWSelect(p.readEnd() + 1, &readable, nullptr, nullptr, 10.0);
    other.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(FD_ISSET(p.readEnd(), &readable));
}

TEST(GWDescriptorIO, PositionedReads)
{
    char path[] = "/tmp/gwdescio-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_TRUE(GWWriteAll(fd, "hello world", 11));
    // Offset 2 is neither the start, nor the end at 11, nor an edge of the range read below, so a
    // moved descriptor shows.
    ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
    char word[5];
    EXPECT_TRUE(GWReadAllAtOffset(fd, word, 5, 6));
    EXPECT_EQ(std::string(word, 5), "world");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2) << "the descriptor's own offset stays";
    EXPECT_FALSE(GWReadAllAtOffset(fd, word, 5, 8));  // only three bytes before the end
    GWClose(fd);
}


// A file holding the given bytes, removed again at the end of the test.
struct ShortFile {
    int fd = -1;
    explicit ShortFile(const std::string& contents)
    {
        char path[] = "/tmp/gwdescio-XXXXXX";
        fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        unlink(path);
        EXPECT_TRUE(GWWriteAll(fd, contents.data(), contents.size()));
        // The write left the offset at the end; reads are to start at byte 0.
        EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    }
    ~ShortFile() { close(fd); }
};

TEST(GWDescriptorIO, ReadsUpToTheLengthOrTheEndOfFile)
{
    struct Case {
        const char* name;
        std::string contents;
        size_t length;
        ssize_t expected;
    };
    const Case cases[] = {
        {"more than asked", "hello world", 5, 5},
        {"less than asked", "hello", 64, 5},
        {"exactly asked", "hello", 5, 5},
        {"empty file", "", 8, 0},
        {"nothing asked", "hello", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShortFile file(c.contents);
        std::string buffer(c.length, '\0');
        EXPECT_EQ(GWReadUpTo(file.fd, buffer.data(), c.length), c.expected);
        EXPECT_EQ(buffer.substr(0, static_cast<size_t>(c.expected)), c.contents.substr(0, c.length));

        // The positioned read gives the same bytes from an offset and leaves
        // the descriptor where it was.
        ASSERT_EQ(lseek(file.fd, 1, SEEK_SET), 1);
        std::string positioned(c.length, '\0');
        ssize_t got = GWReadUpToAtOffset(file.fd, positioned.data(), c.length, 2);
        // From offset 2, "hello world" with length 5 gives "llo w", and "hello" with length 64
        // gives "llo". On the empty file substr(2) would throw, hence the size check.
        std::string expected = c.contents.size() > 2 ? c.contents.substr(2, c.length) : "";
        EXPECT_EQ(got, static_cast<ssize_t>(expected.size()));
        EXPECT_EQ(positioned.substr(0, expected.size()), expected);
        EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 1);
    }
}

TEST(GWDescriptorIO, ReadUpToGathersAPipesPiecesAcrossInterruptions)
{
    InterruptingSignal interrupting;
    Pipe p;
    pthread_t reader = pthread_self();
    std::thread writer([&] {
        EXPECT_EQ(write(p.writeEnd(), "ab", 2), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(write(p.writeEnd(), "cd", 2), 2);
        // The reader asks for eight bytes and gets four, so it needs this end of file to return.
        p.closeWrite();
    });
    char buffer[8] = {};
    // "ab" is normally in hand when the signal comes, so taking EINTR for the end or for an error
    // would give 2 or -1.
    EXPECT_EQ(GWReadUpTo(p.readEnd(), buffer, sizeof buffer), 4);
    writer.join();
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST(GWDescriptorIO, FailedReadsAndWritesReportTheSystemsError)
{
    // A directory opens for reading, yet read() on it fails with EISDIR: a failure that needs no
    // special set-up.
    int directory = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    char buffer[4];
    errno = 0;
    EXPECT_EQ(GWReadUpTo(directory, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EISDIR);
    errno = 0;
    EXPECT_EQ(GWReadUpToAtOffset(directory, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EISDIR);
    close(directory);

    ShortFile file("hello");
    // The file has no name left, and dup() would keep the read-write mode; opening it through
    // /proc gives a separate read-only descriptor.
    int readOnly = open(("/proc/self/fd/" + std::to_string(file.fd)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    errno = 0;
    EXPECT_FALSE(GWWriteAllAtOffset(readOnly, "x", 1, 0));
    EXPECT_EQ(errno, EBADF);
    close(readOnly);
}

TEST(GWDescriptorIO, PositionedWritesLeaveTheDescriptorsOffset)
{
    ShortFile file("hello world");
    ASSERT_EQ(lseek(file.fd, 3, SEEK_SET), 3);
    // Six bytes from offset 6 reach one past the old end at 11, so the file grows to 12. Asking
    // for 13 below shows that it grew no further.
    EXPECT_TRUE(GWWriteAllAtOffset(file.fd, "WORLD!", 6, 6));
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 3);
    char all[13] = {};
    EXPECT_EQ(GWReadUpToAtOffset(file.fd, all, sizeof all, 0), 12);
    EXPECT_EQ(std::string(all, 12), "hello WORLD!");
}

}  // namespace
