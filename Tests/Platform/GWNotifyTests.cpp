/*
 * Drives the notification calls end to end: registering gives a descriptor and a token, and a post
 * makes the token of each matching registration readable there as four bytes in network order.
 * nextToken and drain read them back with a time limit, so a lost token fails a test instead of
 * hanging it. Sockets and registrations are files in a per-user folder, which lets the tests also
 * see what cancelling, a process's end and the next registration leave behind. GWNotifyTest points
 * XDG_RUNTIME_DIR at a fresh folder before a test body runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "GWNotify.h"
#include "KVTestFiles.h"

namespace {

// The next token on the descriptor, waiting at most timeoutMs.
std::optional<uint32_t> nextToken(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    // A timeout gives 0 and a failed poll -1; both count as no token.
    if (poll(&p, 1, timeoutMs) != 1) {
        return std::nullopt;
    }
    uint32_t bigEndian = 0;
    // A short read is refused, so part of a token cannot pass for a number. A failed read's -1
    // turns into a huge unsigned value here and differs from 4 as well.
    if (read(fd, &bigEndian, sizeof bigEndian) != sizeof bigEndian) {
        return std::nullopt;
    }
    return ntohl(bigEndian);
}

// A posting is sent before GWNotifyPost returns, so whatever a post delivers is
// already queued; a short wait only guards against a slow reader.
constexpr int kArrived = 2000;
// Milliseconds of silence after which drain takes the queue for empty; every call of drain that
// ends by timeout costs this long.
constexpr int kNothingMore = 100;

std::vector<uint32_t> drain(int fd)
{
    std::vector<uint32_t> tokens;
    while (auto t = nextToken(fd, kNothingMore)) {
        tokens.push_back(*t);
    }
    return tokens;
}

// Each test has a runtime folder of its own, so tests running side by side
// never see each other's registrations.
class GWNotifyTest : public ::testing::Test {
protected:
    // Members are built in the order declared, and _env needs the path of _runtime, so the two
    // must not change places.
    KVTemporaryFolder _runtime{"gwnotify-"};
    KVScopedEnvironment _env{"XDG_RUNTIME_DIR", _runtime.path().c_str()};
    // Works out the path without creating the folder: for user 1000 it ends in
    // kestrova-notify-1000.
    std::string folder() const { return _runtime / ("kestrova-notify-" + std::to_string(geteuid())); }
};

TEST_F(GWNotifyTest, RegistrationsOfOneNameInTwoProcessesBothReceiveAPost)
{
    int fd = -1;
    int token = 0;
    ASSERT_EQ(GWNotifyRegisterFileDescriptor("com.holvek.test.changed", &fd, 0, &token), kGWNotifyStatusOK);

    // ready holds the parent's posts back until the child has registered, and report brings the
    // child's verdict home.
    int ready[2];
    int report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child answers 1 when the first token it reads is the one of its
        // own registration, 0 otherwise.
        int childFd = -1;
        int childToken = 0;
        char ok = GWNotifyRegisterFileDescriptor("com.holvek.test.changed", &childFd, 0, &childToken) ==
                  kGWNotifyStatusOK;
        (void)!write(ready[1], &ok, 1);
        // The wait is longer than kArrived because the parent posts only after it has read the
        // ready byte.
        const auto got = nextToken(childFd, 10000);
        const char answer = got && *got == static_cast<uint32_t>(childToken);
        (void)!write(report[1], &answer, 1);
        // Falling through would run the rest of the test a second time in the child, and a normal
        // exit would run clean-up copied from the parent by the fork.
        _exit(0);
    }
    // With the parent's own write ends closed, a child that dies early makes the reads below
    // return 0 instead of blocking for good.
    close(ready[1]);
    close(report[1]);
    char childReady = 0;
    ASSERT_EQ(read(ready[0], &childReady, 1), 1);
    ASSERT_EQ(childReady, 1);

    // An unrelated name first: were it delivered, it would be read first.
    EXPECT_EQ(GWNotifyPost("com.holvek.test.other"), kGWNotifyStatusOK);
    EXPECT_EQ(GWNotifyPost("com.holvek.test.changed"), kGWNotifyStatusOK);

    EXPECT_EQ(nextToken(fd, kArrived), static_cast<uint32_t>(token));
    char childAnswer = 0;
    EXPECT_EQ(read(report[0], &childAnswer, 1), 1);
    EXPECT_EQ(childAnswer, 1) << "the child did not receive its token";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(report[0]);
    // One post gives one token to this registration, and the unrelated name gave none.
    EXPECT_TRUE(drain(fd).empty());
    GWNotifyCancel(token);
}

TEST_F(GWNotifyTest, OneDescriptorCarriesATokenPerRegistration)
{
    int fd = -1;
    int first = 0;
    int second = 0;
    int again = 0;
    ASSERT_EQ(GWNotifyRegisterFileDescriptor("a.first", &fd, 0, &first), kGWNotifyStatusOK);
    const int shared = fd;
    // With kGWNotifyReuse, fd is an input too: the registration joins the descriptor it holds.
    // Tokens differ even when the name is the same.
    ASSERT_EQ(GWNotifyRegisterFileDescriptor("a.second", &fd, kGWNotifyReuse, &second), kGWNotifyStatusOK);
    ASSERT_EQ(GWNotifyRegisterFileDescriptor("a.first", &fd, kGWNotifyReuse, &again), kGWNotifyStatusOK);
    EXPECT_EQ(fd, shared);
    EXPECT_GT(first, 0);
    EXPECT_NE(first, second);
    EXPECT_NE(first, again);
    EXPECT_NE(second, again);

    ASSERT_EQ(GWNotifyPost("a.second"), kGWNotifyStatusOK);
    EXPECT_EQ(drain(fd), (std::vector<uint32_t>{uint32_t(second)}));
    // One posting reaches both registrations of the name.
    ASSERT_EQ(GWNotifyPost("a.first"), kGWNotifyStatusOK);
    auto tokens = drain(fd);
    // The two tokens may arrive in either order. Once sorted, the comparison counts on the later
    // registration, again, having the larger number.
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(tokens, (std::vector<uint32_t>{uint32_t(first), uint32_t(again)}));

    // A new descriptor without the reuse flag.
    int other = -1;
    int otherToken = 0;
    ASSERT_EQ(GWNotifyRegisterFileDescriptor("a.first", &other, 0, &otherToken), kGWNotifyStatusOK);
    EXPECT_NE(other, shared);
    for (int t : {first, second, again, otherToken}) {
        EXPECT_EQ(GWNotifyCancel(t), kGWNotifyStatusOK);
    }
}

TEST_F(GWNotifyTest, NamesMatchExactly)
{
    int fd = -1;
    int token = 0;
    ASSERT_EQ(GWNotifyRegisterFileDescriptor("a.b", &fd, 0, &token), kGWNotifyStatusOK);
    // Prefixes, a suffix, longer names and another case of a.b. A post that reaches nobody still
    // reports success.
    for (const char* unrelated : {"a", "a.", "a.bc", "A.B", "a.b ", "b"}) {
        EXPECT_EQ(GWNotifyPost(unrelated), kGWNotifyStatusOK) << unrelated;
    }
    EXPECT_TRUE(drain(fd).empty());
    // Any bytes make a name, NUL included.
    const std::string odd("x/../\0y", 7);
    int oddToken = 0;
    // The explicit length of 7 keeps the NUL and the y behind it, which a plain C string would
    // lose. The slashes and dots would lead elsewhere if the name went into a file path as it is.
    ASSERT_EQ(GWNotifyRegisterFileDescriptor(odd, &fd, kGWNotifyReuse, &oddToken), kGWNotifyStatusOK);
    ASSERT_EQ(GWNotifyPost(odd), kGWNotifyStatusOK);
    EXPECT_EQ(drain(fd), (std::vector<uint32_t>{uint32_t(oddToken)}));
    GWNotifyCancel(token);
    GWNotifyCancel(oddToken);
}

TEST_F(GWNotifyTest, CancelStopsDeliveryAndTheLastOneClosesTheDescriptor)
{
    int fd = -1;
    int first = 0;
    int second = 0;
    ASSERT_EQ(GWNotifyRegisterFileDescriptor("c.name", &fd, 0, &first), kGWNotifyStatusOK);
    ASSERT_EQ(GWNotifyRegisterFileDescriptor("c.name", &fd, kGWNotifyReuse, &second), kGWNotifyStatusOK);
    ASSERT_EQ(GWNotifyCancel(first), kGWNotifyStatusOK);
    // A token is good for one cancel; the descriptor stays open for the second registration, which
    // still gets the post below.
    EXPECT_EQ(GWNotifyCancel(first), kGWNotifyStatusFailed);
    ASSERT_EQ(GWNotifyPost("c.name"), kGWNotifyStatusOK);
    EXPECT_EQ(drain(fd), (std::vector<uint32_t>{uint32_t(second)}));

    ASSERT_EQ(GWNotifyCancel(second), kGWNotifyStatusOK);
    // The last cancel has closed the descriptor, so the test must not close it again. fd still
    // holds the old number, which F_GETFD reports as not open.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(KVFileNamesIn(folder()).empty());
    // Once closed it is no notification descriptor to reuse.
    int token = 0;
    EXPECT_EQ(GWNotifyRegisterFileDescriptor("c.name", &fd, kGWNotifyReuse, &token), kGWNotifyStatusFailed);
}

TEST_F(GWNotifyTest, RegistrationsOfAProcessThatEndedAreRemoved)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = -1;
        int token = 0;
        const int rc = GWNotifyRegisterFileDescriptor("d.name", &fd, 0, &token);
        GWNotifyRegisterFileDescriptor("d.other", &fd, kGWNotifyReuse, &token);
        // Ending without a cancel leaves the socket and both registrations on disk, as a crash
        // would.
        _exit(rc == kGWNotifyStatusOK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(KVFileNamesIn(folder()).size(), 3u) << "a socket and two registrations";

    // Posting one of its names finds it gone and removes it with its socket;
    // the next registration sweeps the rest.
    EXPECT_EQ(GWNotifyPost("d.name"), kGWNotifyStatusOK);
    // Of the three files the d.name registration and the socket are gone, which leaves d.other.
    EXPECT_EQ(KVFileNamesIn(folder()).size(), 1u);
    int fd = -1;
    int token = 0;
    ASSERT_EQ(GWNotifyRegisterFileDescriptor("e.name", &fd, 0, &token), kGWNotifyStatusOK);
    // Registering removes the leftover d.other and adds two files: 1 - 1 + 2 = 2.
    EXPECT_EQ(KVFileNamesIn(folder()).size(), 2u) << "only the new socket and its registration";
    GWNotifyCancel(token);
}

TEST_F(GWNotifyTest, BadArgumentsFail)
{
    int fd = -1;
    int token = 0;
    EXPECT_EQ(GWNotifyRegisterFileDescriptor("", &fd, 0, &token), kGWNotifyStatusFailed);
    // The limit is inclusive: one byte more fails here, while a name of exactly that length
    // registers below.
    EXPECT_EQ(GWNotifyRegisterFileDescriptor(std::string(kGWNotifyNameLengthLimit + 1, 'n'), &fd, 0, &token),
              kGWNotifyStatusFailed);
    EXPECT_EQ(GWNotifyRegisterFileDescriptor("n", nullptr, 0, &token), kGWNotifyStatusFailed);
    EXPECT_EQ(GWNotifyRegisterFileDescriptor("n", &fd, 0, nullptr), kGWNotifyStatusFailed);
    int notOurs = STDIN_FILENO;
    // With the reuse flag the descriptor must be one that came from a registration; standard input
    // did not.
    EXPECT_EQ(GWNotifyRegisterFileDescriptor("n", &notOurs, kGWNotifyReuse, &token), kGWNotifyStatusFailed);
    EXPECT_EQ(GWNotifyLastError().code, EBADF);
    EXPECT_EQ(GWNotifyPost(""), kGWNotifyStatusFailed);
    EXPECT_EQ(GWNotifyCancel(0), kGWNotifyStatusFailed);
    // The longest name is fine.
    ASSERT_EQ(GWNotifyRegisterFileDescriptor(std::string(kGWNotifyNameLengthLimit, 'n'), &fd, 0, &token),
              kGWNotifyStatusOK);
    EXPECT_EQ(GWNotifyCancel(token), kGWNotifyStatusOK);
}

// A folder someone else could have planted or can look into is never used.
TEST_F(GWNotifyTest, FoldersOthersCouldPlantAreRefused)
{
    // make plants something at folder before the first notification call, with elsewhere as a
    // second path for a link to point to. needsRoot marks the case whose chown an ordinary user
    // may not do.
    struct Case {
        const char* what;
        void (*make)(const std::string& folder, const std::string& elsewhere);
        bool needsRoot;
    };
    const Case cases[] = {
        {"a link to a folder of ours",
         [](const std::string& folder, const std::string& elsewhere) {
             // The target has a fitting owner and mode, so the link itself is the ground for
             // refusing.
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
         },
         false},
        {"a folder others may enter",
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
             // The mode given to mkdir is cut by the umask, which could take away the very bits
             // this case needs; chmod sets them exactly.
             ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
         },
         false},
        {"a file in its place",
         [](const std::string& folder, const std::string&) { KVWriteFile(folder, ""); }, false},
        {"another user's folder",
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
             ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        // A folder per case takes the place of the fixture's, so no case meets what the one before
        // it planted.
        KVTemporaryFolder runtime("gwnotify-");
        KVScopedEnvironment env("XDG_RUNTIME_DIR", runtime.path().c_str());
        const std::string folder = runtime / ("kestrova-notify-" + std::to_string(geteuid()));
        // A failed ASSERT inside make leaves the lambda, not this test, so the checks below still
        // run.
        c.make(folder, runtime / "elsewhere");
        int fd = -1;
        int token = 0;
        EXPECT_EQ(GWNotifyRegisterFileDescriptor("f.name", &fd, 0, &token), kGWNotifyStatusFailed);
        EXPECT_EQ(GWNotifyPost("f.name"), kGWNotifyStatusFailed);
        EXPECT_FALSE(GWNotifyLastError().message.empty());
        // For the link this shows that nothing was written into its target.
        EXPECT_TRUE(KVFileNamesIn(runtime / "elsewhere").empty());
    }
}

// A runtime folder that is not the user's own is passed over for /tmp.
TEST(GWNotify, ARuntimeFolderOthersCanWriteIsNotUsed)
{
    KVTemporaryFolder runtime("gwnotify-");
    ASSERT_EQ(chmod(runtime.path().c_str(), 0777), 0);
    KVScopedEnvironment env("XDG_RUNTIME_DIR", runtime.path().c_str());
    // The user's /tmp folder is shared with other runs: a name of this process.
    const std::string name = "g.name." + std::to_string(getpid());
    int fd = -1;
    int token = 0;
    ASSERT_EQ(GWNotifyRegisterFileDescriptor(name, &fd, 0, &token), kGWNotifyStatusOK);
    // Registering worked although nothing was made here, so the files went to another folder.
    EXPECT_TRUE(KVFileNamesIn(runtime.path()).empty());
    ASSERT_EQ(GWNotifyPost(name), kGWNotifyStatusOK);
    EXPECT_EQ(nextToken(fd, kArrived), static_cast<uint32_t>(token));
    // No temporary folder takes these files away at the end; the cancel has to remove them from
    // /tmp.
    EXPECT_EQ(GWNotifyCancel(token), kGWNotifyStatusOK);
}

}  // namespace
