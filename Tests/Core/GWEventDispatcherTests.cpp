#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "GWEnvironment.h"
#include "GWEventDispatcher.h"
#include "GWEventDispatcherKqueue.h"
#include "GWEventDispatcherLibDispatch.h"
#include "GWLogger.h"
#include "GWNotify.h"
#include "GWPlist.h"
#include "GWWorkQueue.h"
#include "KVTestFiles.h"

namespace {

using namespace std::chrono_literals;

// A target that records its deliveries; the optional action runs first (it
// reads what made a descriptor readable, so that it stops being so).
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<GWEventDispatcherClientRef> clients;
    std::vector<std::thread::id> threads;
    std::function<void(const GWEventDispatcherClientRef&)> action;

    void fired(const GWEventDispatcherClientRef& client)
    {
        if (action) {
            action(client);
        }
        std::lock_guard guard(lock);
        clients.push_back(client);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }

    // Whether at least count deliveries came within the time.
    bool waitFor(size_t count, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return clients.size() >= count; });
    }

    size_t count()
    {
        std::lock_guard guard(lock);
        return clients.size();
    }
};

void drainDescriptor(const GWEventDispatcherClientRef& client)
{
    char buffer[256];
    (void)!read(static_cast<int>(client->ident()), buffer, sizeof buffer);
}

bool isBlocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
}

// Whether the descriptor is closed within a generous time (a dispatcher
// closes some on its own thread).
bool closesSoon(int fd)
{
    for (int i = 0; i < 500; ++i) {
        if (fcntl(fd, F_GETFD) == -1) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// No more deliveries: nothing arrives within a short wait after all that
// could have triggered one (events are handed out as they happen).
constexpr auto kQuiet = 300ms;

enum class Variant { Kqueue, LibDispatch };

std::shared_ptr<GWEventDispatcher> makeDispatcher(Variant variant)
{
    if (variant == Variant::Kqueue) {
        return GWEventDispatcherKqueue::create();
    }
    return GWEventDispatcherLibDispatch::create();
}

std::string variantName(Variant variant)
{
    return variant == Variant::Kqueue ? "kqueue" : "dispatch";
}

// Whether any listed registration has that identifier and filter.
bool listed(const GWEventDispatcher& dispatcher, int64_t ident, int filter)
{
    for (const auto& c : dispatcher.clients()) {
        if (c->ident() == ident && c->filter() == filter) {
            return true;
        }
    }
    return false;
}

// Every test of what a dispatcher does runs against both variants (the suites
// instantiated as Variants/...). The two here are not about a variant: which
// one create() makes, and the kernel event queue the dispatch source variant
// closes its descriptors through.

// --- choosing the variant ---------------------------------------------------------

TEST(GWEventDispatcher, CreatingTheBaseGivesTheVariantThePlatformAllows)
{
    GWEventDispatcher::_setLibDispatchUsableForTesting(true);
    auto dispatch = GWEventDispatcher::create();
    GWEventDispatcher::_setLibDispatchUsableForTesting(false);
    auto kqueue = GWEventDispatcher::create();
    GWEventDispatcher::_setLibDispatchUsableForTesting(std::nullopt);
    EXPECT_NE(dynamic_cast<GWEventDispatcherLibDispatch*>(dispatch.get()), nullptr);
    EXPECT_NE(dynamic_cast<GWEventDispatcherKqueue*>(kqueue.get()), nullptr);
    // On Linux the platform's queues are always usable.
    EXPECT_NE(dynamic_cast<GWEventDispatcherLibDispatch*>(GWEventDispatcher::instance().get()), nullptr);
    EXPECT_EQ(GWEventDispatcher::instance(), GWEventDispatcher::instance());
}

// A removed source's descriptor is closed through the kernel queue: what was
// left registered for it goes too, so a new descriptor given the same number
// is not reached by the old registrations (their user word, their events).
TEST(GWEventDispatcher, KernelQueueClosesADescriptorWithNoRegistrationLeftForItsNumber)
{
    GWKernelEventQueue queue;
    ASSERT_TRUE(queue.valid());
    int fds[2];
    int fresh[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fresh), 0);
    const auto number = static_cast<uintptr_t>(fds[0]);
    for (int16_t filter : {kGWEventFilterRead, kGWEventFilterWrite}) {
        ASSERT_EQ(queue.change({number, filter, kGWEventAdd | kGWEventDisable, 0, 0, &queue}), 0);
    }
    ASSERT_EQ(queue.closeDescriptor(fds[0]), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    // A writable descriptor under the old number.
    ASSERT_EQ(dup2(fresh[0], fds[0]), fds[0]);
    EXPECT_EQ(queue.change({number, kGWEventFilterWrite, kGWEventEnable, 0, 0, nullptr}), ENOENT);
    GWKernelEvent ev;
    EXPECT_EQ(queue.wait(&ev, 0.2), 0);
    for (int fd : {fds[0], fds[1], fresh[0], fresh[1]}) {
        close(fd);
    }
}

// --- delivery in both variants -------------------------------------------------------

class GWEventDispatcherConcurrency : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override
    {
        _dispatcher = makeDispatcher(GetParam());
        _recorder->action = drainDescriptor;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, _markerFds), 0);
        _marker->action = drainDescriptor;
        ASSERT_TRUE(_dispatcher->addFileDescriptor(_markerFds[0], kGWEventFilterRead, 0, 0, _marker, &Recorder::fired));
    }

    bool add(int fd, int filter, int fflags = 0)
    {
        return _dispatcher->addFileDescriptor(fd, filter, 0, fflags, _recorder, &Recorder::fired);
    }

    // Returns once every delivery that was under way has ended: the marker's
    // event is delivered by the same thread (or serial queue) after them.
    // The marker is made at set-up, so that it never takes the number of a
    // descriptor a test closes.
    void settle()
    {
        const size_t seen = _marker->count();
        ASSERT_EQ(write(_markerFds[1], "m", 1), 1);
        ASSERT_TRUE(_marker->waitFor(seen + 1));
    }

    // Removes the descriptor and closes it, unless the variant's removal does.
    void removeAndClose(int fd)
    {
        _dispatcher->removeFileDescriptor(fd);
        if (GetParam() == Variant::Kqueue) {
            close(fd);
        }
    }

    void TearDown() override
    {
        if (_dispatcher) {
            removeAndClose(_markerFds[0]);
        } else {
            close(_markerFds[0]);
        }
        close(_markerFds[1]);
    }

    std::shared_ptr<GWEventDispatcher> _dispatcher;
    std::shared_ptr<Recorder> _recorder = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> _marker = std::make_shared<Recorder>();
    int _markerFds[2] = {-1, -1};
    KVTemporaryFolder _tmp{"gwevent-"};
};

TEST_P(GWEventDispatcherConcurrency, ReadableDescriptorsAreDeliveredWithTheirClient)
{
    // A pipe is a FIFO to the kqueue variant (served by a thread of its own);
    // a socket goes through the kernel event queue.
    for (bool usePipe : {true, false}) {
        SCOPED_TRACE(usePipe ? "pipe" : "socket pair");
        int fds[2];
        ASSERT_EQ(usePipe ? pipe(fds) : socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const size_t before = _recorder->count();
        ASSERT_TRUE(add(fds[0], kGWEventFilterRead));
        EXPECT_FALSE(_recorder->waitFor(before + 1, kQuiet)) << "nothing to read yet";
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        ASSERT_TRUE(_recorder->waitFor(before + 1));
        {
            std::lock_guard guard(_recorder->lock);
            const auto& client = _recorder->clients[before];
            EXPECT_EQ(client->ident(), fds[0]);
            EXPECT_EQ(client->filter(), kGWEventFilterRead);
            EXPECT_NE(_recorder->threads[before], std::this_thread::get_id());
        }
        // Only the kqueue variant's FIFO threads wait in blocking mode.
        EXPECT_EQ(isBlocking(fds[0]), usePipe && GetParam() == Variant::Kqueue);
        removeAndClose(fds[0]);
        close(fds[1]);
    }
}

TEST_P(GWEventDispatcherConcurrency, NamedFifoIsDelivered)
{
    const std::string path = _tmp / "fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Read and write so that the FIFO always has a writer.
    const int fd = open(path.c_str(), O_RDWR);
    const int writer = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(add(fd, kGWEventFilterRead));
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(write(writer, "abc", 3), 3);
        ASSERT_TRUE(_recorder->waitFor(n)) << "delivery " << n;
    }
    EXPECT_FALSE(_recorder->waitFor(4, kQuiet));
    removeAndClose(fd);
    close(writer);
}

TEST_P(GWEventDispatcherConcurrency, FileChangesOfInterestAreDelivered)
{
    _recorder->action = nullptr;
    const std::string file = _tmp.write("watched.log", "one\n");
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(add(fd, kGWEventFilterVnode, kGWNoteWrite | kGWNoteExtend));
    {
        const int appender = open(file.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(appender, "two\n", 4), 4);
        close(appender);
    }
    ASSERT_TRUE(_recorder->waitFor(1));
    EXPECT_EQ(_recorder->clients[0]->filter(), kGWEventFilterVnode);

    // A watch for deletion only: attribute changes pass, the removal arrives.
    const std::string other = _tmp.write("other.log", "x");
    const int otherFd = open(other.c_str(), O_RDONLY);
    ASSERT_TRUE(add(otherFd, kGWEventFilterVnode, kGWNoteDelete));
    settle();
    const size_t before = _recorder->count();
    ASSERT_EQ(chmod(other.c_str(), 0640), 0);
    EXPECT_FALSE(_recorder->waitFor(before + 1, kQuiet));
    ASSERT_EQ(unlink(other.c_str()), 0);
    ASSERT_TRUE(_recorder->waitFor(before + 1));
    EXPECT_EQ(_recorder->clients.back()->ident(), otherFd);

    // A folder's entries changing is a write to the folder.
    const int folderFd = open(_tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(add(folderFd, kGWEventFilterVnode, kGWNoteWrite));
    const size_t beforeFolder = _recorder->count();
    _tmp.write("new-entry", "");
    ASSERT_TRUE(_recorder->waitFor(beforeFolder + 1));
    for (int watched : {fd, otherFd, folderFd}) {
        removeAndClose(watched);
    }
}

// Once a removal has returned and what was under way has ended, nothing more
// reaches the descriptor's clients, whether it was removed from another
// thread or from a client's own handler on the dispatcher's thread. The
// descriptor is writable throughout, so a registration left running would
// show at once. (Sockets: the kqueue variant's FIFO clients have no removal.)
TEST_P(GWEventDispatcherConcurrency, NoEventReachesARemovedDescriptorsClients)
{
    for (bool fromHandler : {false, true}) {
        SCOPED_TRACE(fromHandler ? "removed from its handler" : "removed from another thread");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const int fd = fds[0];
        auto reader = std::make_shared<Recorder>();
        auto writer = std::make_shared<Recorder>();
        std::atomic<bool> removing{false};
        if (fromHandler) {
            writer->action = [&, fd](const GWEventDispatcherClientRef&) {
                if (!removing.exchange(true)) {
                    _dispatcher->removeFileDescriptor(fd);
                }
            };
        }
        ASSERT_TRUE(_dispatcher->addFileDescriptor(fd, kGWEventFilterRead, 0, 0, reader, &Recorder::fired));
        ASSERT_TRUE(_dispatcher->addFileDescriptor(fd, kGWEventFilterWrite, 0, 0, writer, &Recorder::fired));
        ASSERT_TRUE(writer->waitFor(1));
        if (!fromHandler) {
            _dispatcher->removeFileDescriptor(fd);
        }
        settle();
        const size_t read = reader->count();
        const size_t written = writer->count();
        (void)!send(fds[1], "x", 1, MSG_NOSIGNAL);
        EXPECT_FALSE(reader->waitFor(read + 1, kQuiet));
        EXPECT_EQ(writer->count(), written);

        if (GetParam() == Variant::Kqueue) {
            // Every registration of the descriptor ends; the descriptor stays open.
            EXPECT_FALSE(listed(*_dispatcher, fd, kGWEventFilterRead));
            EXPECT_FALSE(listed(*_dispatcher, fd, kGWEventFilterWrite));
            EXPECT_NE(fcntl(fd, F_GETFD), -1);
            close(fd);
        } else {
            // The first registration ends and the descriptor is closed, which
            // ends the other's events too.
            EXPECT_FALSE(listed(*_dispatcher, fd, kGWEventFilterRead));
            EXPECT_TRUE(listed(*_dispatcher, fd, kGWEventFilterWrite));
            EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        }
        // A new descriptor takes the number; removing the number again (the
        // registration left, in the dispatch variant) leaves it open.
        int fresh[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fresh), 0);
        ASSERT_EQ(dup2(fresh[0], fd), fd);
        _dispatcher->removeFileDescriptor(fd);
        settle();
        EXPECT_FALSE(listed(*_dispatcher, fd, kGWEventFilterWrite));
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "closed a descriptor that only took the number";
        for (int other : {fd, fds[1], fresh[0], fresh[1]}) {
            close(other);
        }
    }
    // An unknown identifier is no fault.
    _dispatcher->removeFileDescriptor(1 << 20);
}

// The descriptor's handler holds the dispatcher's thread while the descriptor
// is removed and the dispatcher released, so that the end of the removal is
// still to come when the dispatcher goes: it comes all the same.
TEST_P(GWEventDispatcherConcurrency, ADispatcherReleasedRightAfterARemovalStillEndsIt)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::promise<void> inside;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::once_flag once;
    _recorder->action = [&, opened](const GWEventDispatcherClientRef& client) {
        drainDescriptor(client);
        std::call_once(once, [&] { inside.set_value(); });
        opened.wait();
    };
    ASSERT_TRUE(add(fds[0], kGWEventFilterRead));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(inside.get_future().wait_for(5s), std::future_status::ready);
    _dispatcher->removeFileDescriptor(fds[0]);
    _dispatcher.reset();
    gate.set_value();
    ASSERT_TRUE(_recorder->waitFor(1));
    if (GetParam() == Variant::Kqueue) {
        EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the descriptor stays open";
        close(fds[0]);
    } else {
        EXPECT_TRUE(closesSoon(fds[0])) << "the removed descriptor was never closed";
    }
    close(fds[1]);
}

TEST_P(GWEventDispatcherConcurrency, RegistrationChecks)
{
    const size_t listed = _dispatcher->clients().size();
    EXPECT_FALSE(add(0, -3)) << "an unsupported filter";
    EXPECT_FALSE(add(1 << 20, kGWEventFilterRead)) << "a descriptor that is not open";
    EXPECT_EQ(_dispatcher->clients().size(), listed + (GetParam() == Variant::LibDispatch ? 1 : 0))
        << "a failed source may stay listed";
}

TEST_P(GWEventDispatcherConcurrency, TwoClientsOfOneNotificationNameBothReceiveIt)
{
    KVScopedEnvironment runtime("XDG_RUNTIME_DIR", _tmp.path().c_str());
    auto second = std::make_shared<Recorder>();
    auto other = std::make_shared<Recorder>();
    const auto sel = &Recorder::fired;
    ASSERT_EQ(_dispatcher->kernelNoteFd(), -1);
    ASSERT_TRUE(_dispatcher->addKernelNotification("com.holvek.test.a", _recorder, sel, nullptr));
    const int fd = _dispatcher->kernelNoteFd();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(_dispatcher->addKernelNotification("com.holvek.test.a", second, sel,
                                                   &GWWorkQueue::sharedConcurrentQueue()));
    ASSERT_TRUE(_dispatcher->addKernelNotification("com.holvek.test.b", other, sel, nullptr));
    EXPECT_EQ(_dispatcher->kernelNoteFd(), fd) << "one descriptor for every name";

    ASSERT_EQ(GWNotifyPost("com.holvek.test.a"), kGWNotifyStatusOK);
    ASSERT_TRUE(_recorder->waitFor(1));
    ASSERT_TRUE(second->waitFor(1));
    EXPECT_EQ(_recorder->clients[0]->noteToken(), second->clients[0]->noteToken());
    EXPECT_EQ(_recorder->clients[0]->noteName(), "com.holvek.test.a");
    EXPECT_FALSE(other->waitFor(1, kQuiet));

    ASSERT_EQ(GWNotifyPost("com.holvek.test.b"), kGWNotifyStatusOK);
    ASSERT_TRUE(other->waitFor(1));
    EXPECT_NE(other->clients[0]->noteToken(), _recorder->clients[0]->noteToken());
    EXPECT_EQ(_recorder->count(), 1u);
    EXPECT_EQ(second->count(), 1u);

    // Released, the dispatcher ends its registrations and so closes their
    // descriptor (perhaps on its own thread, as its last delivery ends).
    _dispatcher.reset();
    EXPECT_TRUE(closesSoon(fd)) << "the notification descriptor outlived its dispatcher";
}

INSTANTIATE_TEST_SUITE_P(Variants, GWEventDispatcherConcurrency,
                         ::testing::Values(Variant::Kqueue, Variant::LibDispatch),
                         [](const auto& info) { return info.param == Variant::Kqueue ? "Kqueue" : "LibDispatch"; });

// --- signals and log lines, in a child process -----------------------------------

constexpr const char* kChildVariable = "GWEVENT_DISPATCHER_CHILD";

struct ChildRun {
    int status = -1;
    std::string output;
};

// Runs this test program again for one child scenario, with logging at
// level 1 onto its standard error.
ChildRun runChild(const std::string& scenario)
{
    KVTemporaryFolder root("gwevent-child-");
    GWPlist prefs = GWPlist::dictionary();
    prefs.setObject("GWLogLevel", GWPlist::integer(1));
    std::filesystem::create_directories(root / "config");
    EXPECT_TRUE(prefs.writeToFile(root / "config/com.kestrova.event-tests.plist"));
    std::string filter = "--gtest_filter=GWEventDispatcherChild.Scenario";
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env = {std::string(kChildVariable) + "=" + scenario,
                                    "XDG_CONFIG_HOME=" + root / "config", "XDG_STATE_HOME=" + root / "state",
                                    "XDG_RUNTIME_DIR=" + root.path(), "HOME=" + root.path(), "TZ=UTC"};
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // Nothing else of this process's, so that the child's descriptor numbers are its own.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    ChildRun run;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        run.output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(pid, &run.status, 0);
    return run;
}

class GWEventDispatcherSignals : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override
    {
        if (getenv(kChildVariable)) {
            GTEST_SKIP() << "runs in the parent only";
        }
    }
};

// Descriptors numbered as SIGPIPE and SIGTERM are registered and removed
// first: the signals' own registrations stay.
TEST_P(GWEventDispatcherSignals, SignalsEndTheProcessInOrderAndSIGPIPEIsIgnored)
{
    const struct {
        const char* scenario;
        const char* line;
    } cases[] = {
        {"sigterm", "exiting due to SIGTERM"},
        {"sigint", "exiting due to SIGINT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const ChildRun run = runChild(std::string(c.scenario) + "-" + variantName(GetParam()));
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.output;
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("wrote to a closed pipe: 32"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("still running"), std::string::npos) << run.output;
    }
}

TEST_P(GWEventDispatcherSignals, AnUnmatchedTokenIsLoggedAndPassedOver)
{
    const ChildRun run = runChild("unmatched-" + variantName(GetParam()));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_NE(run.output.find("unmatched note token: 0x"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("matched delivered"), std::string::npos) << run.output;
}

// Descriptors and signals share numbers: removing a descriptor ends its own
// registrations and leaves the signal's; with no descriptor of that number
// left, a removal ends the signal's. (A realtime signal, which nothing else
// in the process uses; in this suite since the Thread sanitizer takes over
// the delivery of signals.)
TEST_P(GWEventDispatcherSignals, RemovingADescriptorLeavesTheSignalOfItsNumber)
{
    auto dispatcher = makeDispatcher(GetParam());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int number = -1;
    for (int n = SIGRTMAX; n >= SIGRTMIN + 4 && number < 0; --n) {
        number = fcntl(n, F_GETFD) == -1 ? n : -1;
    }
    ASSERT_GE(number, 0) << "no descriptor number free in the realtime signals' range";
    ASSERT_EQ(dup2(fds[0], number), number);
    close(fds[0]);
    auto descriptor = std::make_shared<Recorder>();
    descriptor->action = drainDescriptor;
    auto signaled = std::make_shared<Recorder>();
    ASSERT_TRUE(dispatcher->addFileDescriptor(number, kGWEventFilterSignal, 0, 0, signaled, &Recorder::fired));
    ASSERT_TRUE(dispatcher->addFileDescriptor(number, kGWEventFilterRead, 0, 0, descriptor, &Recorder::fired));

    dispatcher->removeFileDescriptor(number);
    EXPECT_FALSE(listed(*dispatcher, number, kGWEventFilterRead));
    EXPECT_TRUE(listed(*dispatcher, number, kGWEventFilterSignal));
    (void)!send(fds[1], "x", 1, MSG_NOSIGNAL);
    EXPECT_FALSE(descriptor->waitFor(1, kQuiet)) << "the descriptor's registration still runs";
    ASSERT_EQ(kill(getpid(), number), 0);
    EXPECT_TRUE(signaled->waitFor(1)) << "the signal's registration ended";

    dispatcher->removeFileDescriptor(number);
    EXPECT_FALSE(listed(*dispatcher, number, kGWEventFilterSignal));
    if (GetParam() == Variant::Kqueue) {
        close(number);  // the other variant closed it on removal
    }
    close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Variants, GWEventDispatcherSignals, ::testing::Values(Variant::Kqueue, Variant::LibDispatch),
                         [](const auto& info) { return info.param == Variant::Kqueue ? "Kqueue" : "LibDispatch"; });

TEST(GWEventDispatcherChild, Scenario)
{
    const char* scenario = getenv(kChildVariable);
    if (!scenario) {
        GTEST_SKIP() << "runs in a child of GWEventDispatcherSignals only";
    }
    const std::string name = scenario;
    GWEnvironment::setSuiteName(std::string("Kestrova"), std::string("com.kestrova.event-tests"));
    GWEnvironment::setAppName(std::string("EventTests"), std::string("com.kestrova.event-tests.app"));
    GWLogger& logger = GWLogger::instance();
    logger.preventLogToFile();
    logger.setLogToFile(false);
    logger.addOutputFileDescriptor(STDERR_FILENO);
    ASSERT_TRUE(logger.loggingEnabled());

    auto dispatcher = makeDispatcher(name.ends_with("-kqueue") ? Variant::Kqueue : Variant::LibDispatch);

    if (name.starts_with("unmatched")) {
        auto recorder = std::make_shared<Recorder>();
        ASSERT_TRUE(dispatcher->addKernelNotification("com.holvek.test.matched", recorder, &Recorder::fired, nullptr));
        // A token on the dispatcher's descriptor that none of its clients holds.
        int fd = dispatcher->kernelNoteFd();
        int stray = 0;
        ASSERT_EQ(GWNotifyRegisterFileDescriptor("com.holvek.test.stray", &fd, kGWNotifyReuse, &stray),
                  kGWNotifyStatusOK);
        ASSERT_EQ(GWNotifyPost("com.holvek.test.stray"), kGWNotifyStatusOK);
        // Tokens are read in the order they were posted.
        ASSERT_EQ(GWNotifyPost("com.holvek.test.matched"), kGWNotifyStatusOK);
        ASSERT_TRUE(recorder->waitFor(1));
        fprintf(stderr, "matched delivered\n");
        return;
    }

    // A descriptor numbered as each signal, registered and removed.
    for (int number : {SIGPIPE, SIGTERM}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(fcntl(number, F_GETFD), -1) << number << " is taken";
        ASSERT_EQ(dup2(pair[0], number), number);
        auto reader = std::make_shared<Recorder>();
        ASSERT_TRUE(dispatcher->addFileDescriptor(number, kGWEventFilterRead, 0, 0, reader, &Recorder::fired));
        dispatcher->removeFileDescriptor(number);
        close(pair[0]);
        close(pair[1]);
    }

    // Writing to a pipe nobody reads fails with EPIPE instead of ending the process.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    fprintf(stderr, "wrote to a closed pipe: %d\n", errno);
    // From another thread, which the signal must not end either.
    std::thread([&] { kill(getpid(), name.starts_with("sigterm") ? SIGTERM : SIGINT); }).join();
    std::this_thread::sleep_for(10s);
    fprintf(stderr, "still running\n");
    _exit(3);
}

}  // namespace
