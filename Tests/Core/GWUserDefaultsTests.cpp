#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "GWEnvironment.h"
#include "GWUserDefaults.h"
#include "KVTestFiles.h"

namespace {

namespace fs = std::filesystem;

// Every test keeps its preference files in a fresh folder of its own.
class GWUserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", (_dir + "/config").c_str(), 1);
        // A new domain per test keeps a store or cached value of one test from showing up in the
        // next, as all tests may run in one process.
        _domain = "com.holvek.test." + std::to_string(++_counter);
    }
    void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

    // Runs body in a child process; its result is the child's exit status.
    static int inChild(const std::function<int()>& body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            // _exit leaves without running exit handlers or flushing stdio buffers copied from the
            // parent, so the child neither prints the parent's output twice nor goes on with the
            // remaining tests.
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal gives 128 plus the signal number, as a shell would report it:
        // an abort, signal 6, gives 134, which the small result codes used here cannot be mistaken
        // for.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Must stay declared before _dir, because members are initialised in declaration order and
    // _dir takes its path from here.
    KVTemporaryFolder _folder{"gwdefaults-"};
    const std::string _dir = _folder.path();
    std::string _domain;
    static inline int _counter = 0;
};

TEST_F(GWUserDefaultsTest, ValuesReachAnotherProcessThroughSynchronize)
{
    auto store = GWUserDefaults::initWithDomain(_domain);
    EXPECT_TRUE(store->valueForKey("GWLogLevel").isNone());

    // The parent's store was created and read before this child writes, so the parent holds an
    // older state of the domain.
    ASSERT_EQ(inChild([&] {
        auto other = GWUserDefaults::initWithDomain(_domain);
        other->setValue(GWPlist::integer(2), "GWLogLevel");
        other->synchronize();
        return 0;
    }), 0);

    // Not before this process synchronises: its reads come from what it last read.
    EXPECT_TRUE(store->valueForKey("GWLogLevel").isNone());
    store->synchronize();
    EXPECT_EQ(store->integerForKey("GWLogLevel"), 2);
    EXPECT_TRUE(fs::exists(GWUserDefaults::preferenceFilePath(_domain)));
    EXPECT_EQ(GWUserDefaults::preferenceFilePath(_domain), _dir + "/config/" + _domain + ".plist");
}

TEST_F(GWUserDefaultsTest, ConcurrentWritersLoseNothing)
{
    // Two processes write different keys at the same time; each synchronise
    // merges into what the other stored instead of replacing it.
    constexpr int kKeys = 40;
    auto writer = [&](const char* prefix) {
        // prefix is captured by value because the returned lambda outlives the call that received
        // it; a reference to the parameter would dangle.
        return [&, prefix] {
            auto store = GWUserDefaults::initWithDomain(_domain);
            for (int i = 0; i < kKeys; ++i) {
                store->setValue(GWPlist::integer(i), std::string(prefix) + std::to_string(i));
                store->synchronize();
            }
            return 0;
        };
    };
    pid_t a = fork();
    if (a == 0) {
        _exit(writer("a")());
    }
    // Both children are started before either is waited for, otherwise the writers would run one
    // after the other and never meet.
    pid_t b = fork();
    if (b == 0) {
        _exit(writer("b")());
    }
    int status = 0;
    waitpid(a, &status, 0);
    // The raw wait status is 0 only for a normal exit with code 0, so a crash of the child fails
    // here too.
    EXPECT_EQ(status, 0);
    waitpid(b, &status, 0);
    EXPECT_EQ(status, 0);

    auto store = GWUserDefaults::initWithDomain(_domain);
    store->synchronize();
    // All 80 keys must be there. A store that wrote back its own view alone would drop keys the
    // other process had added since its last read.
    for (int i = 0; i < kKeys; ++i) {
        EXPECT_EQ(store->integerForKey("a" + std::to_string(i)), i);
        EXPECT_EQ(store->integerForKey("b" + std::to_string(i)), i);
    }
}

TEST_F(GWUserDefaultsTest, RemovingAndSettingNone)
{
    auto store = GWUserDefaults::initWithDomain(_domain);
    store->setValue(GWPlist::string("x"), "one");
    store->setValue(GWPlist::string("y"), "two");
    store->synchronize();

    // Setting none has to work as a removal, so both lines must lead to the same result.
    store->setValue(GWPlist(), "one");
    store->removeObjectForKey("two");
    EXPECT_TRUE(store->valueForKey("one").isNone());  // at once, before synchronising
    store->synchronize();

    // Reads the file itself and not the store, to show that the removals were written: the file
    // still exists but holds no keys.
    auto fresh = GWPlist::fromFile(GWUserDefaults::preferenceFilePath(_domain));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->count(), 0u);

    // An empty key stands for none: ignored, and reads give none.
    store->setValue(GWPlist::integer(1), "");
    EXPECT_TRUE(store->valueForKey("").isNone());
}

TEST_F(GWUserDefaultsTest, AChangeThatCouldNotBeStoredIsStoredByTheNextSynchronize)
{
    // A file where the preference folder belongs: nothing can be stored.
    KVWriteFile(_dir + "/config", "in the way");
    auto store = GWUserDefaults::initWithDomain(_domain);
    store->setValue(GWPlist::integer(3), "GWLogLevel");
    store->synchronize();
    EXPECT_FALSE(fs::exists(GWUserDefaults::preferenceFilePath(_domain)));
    EXPECT_EQ(store->integerForKey("GWLogLevel"), 3) << "this process still sees its change";

    fs::remove(_dir + "/config");
    // No value is set again before this call, so what gets written can only be the change kept
    // from the failed attempt.
    store->synchronize();
    EXPECT_EQ(store->integerForKey("GWLogLevel"), 3);
    auto stored = GWPlist::fromFile(GWUserDefaults::preferenceFilePath(_domain));
    ASSERT_TRUE(stored) << "the change waited for a synchronize that could store it";
    const GWPlist* level = stored->objectForKey("GWLogLevel");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->integerValue(), 3);
}

TEST_F(GWUserDefaultsTest, BooleanAndIntegerRules)
{
    // The two readings are separate rules. Strings are read as a number after blanks, a sign and
    // leading zeros, so "  +007" gives 7 and "-0009" gives -9. "YES" and "true" are true yet have
    // the integer 0, and real 0.5 is true although its integer part is 0. None and data give false
    // and 0.
    struct {
        GWPlist value;
        bool truth;
        int64_t integer;
    } cases[] = {
        {GWPlist(), false, 0},
        {GWPlist::integer(4), true, 4},
        {GWPlist::integer(0), false, 0},
        {GWPlist::integer(-1), true, -1},
        {GWPlist::real(0.5), true, 0},
        {GWPlist::boolean(true), true, 1},
        {GWPlist::string("0"), false, 0},
        {GWPlist::string("  +007"), true, 7},
        {GWPlist::string("-0009"), true, -9},
        {GWPlist::string("YES"), true, 0},
        {GWPlist::string("true"), true, 0},
        {GWPlist::string("no"), false, 0},
        {GWPlist::string("000"), false, 0},
        {GWPlist::string(""), false, 0},
        {GWPlist::data({1}), false, 0},
    };
    auto store = GWUserDefaults::initWithDomain(_domain);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        std::string key = "k" + std::to_string(n++);
        store->setValue(c.value, key);
        EXPECT_EQ(store->boolForKey(key), c.truth);
        EXPECT_EQ(store->integerForKey(key), c.integer);
    }
}

TEST_F(GWUserDefaultsTest, SharedStoresFollowTheSuite)
{
    // The shared stores are chosen once per process, so each choice is made
    // in a process of its own.
    EXPECT_EQ(inChild([] {
        // A child inherits the parent's memory, so a shared store chosen in the parent before the
        // fork would already be fixed here. The names must also be set before the first request
        // for a store.
        GWEnvironment::setSuiteName(std::string("Kestrova"), std::string("com.holvek.kestrova"));
        GWEnvironment::setAppName(std::string("Diags"), std::string("com.holvek.kestrova.diags"));
        auto standard = GWUserDefaults::standardUserDefaults();
        auto privateStore = GWUserDefaults::privateUserDefaults();
        if (standard == privateStore || standard->domain() != "com.holvek.kestrova") {
            return 1;
        }
        standard->setValue(GWPlist::string("shared"), "k");
        // A second store for the same domain must see the value at once; no synchronize is called
        // in between.
        if (GWUserDefaults::initWithDomain(std::string("com.holvek.kestrova"))->valueForKey("k").stringValue() !=
            "shared") {
            return 2;
        }
        // With a suite named, the private store belongs to another domain and must not see values
        // of the standard one.
        if (!privateStore->valueForKey("k").isNone()) {
            return 3;
        }
        // Naming another suite later does not move the standard store.
        GWEnvironment::setSuiteName(std::string("Other"), std::string("com.holvek.other"));
        // The distinct results 1 to 4 appear in the failure message and tell which check in the
        // child went wrong.
        return GWUserDefaults::standardUserDefaults() == standard ? 0 : 4;
    }), 0);

    EXPECT_EQ(inChild([] {
        // Without a suite there is nothing to share, so both requests must give one and the same
        // store, kept under the application's own domain.
        GWEnvironment::setSuiteName(std::nullopt, std::nullopt);
        GWEnvironment::setAppName(std::string("Diags"), std::string("com.holvek.kestrova.diags"));
        auto standard = GWUserDefaults::standardUserDefaults();
        return standard == GWUserDefaults::privateUserDefaults() &&
                       standard->domain() == "com.holvek.kestrova.diags"
                   ? 0
                   : 1;
    }), 0);
}


// Root writing preferences into a folder another account owns (a run as root
// that kept the account's configuration folder) writes into the folder it
// opened or nowhere: the account may swap that folder for a link into a
// root-owned tree before the write or while the writer waits for the lock,
// and root then makes nothing there. What root makes in the account's folder
// belongs to the account.
TEST_F(GWUserDefaultsTest, RootWritesOnlyIntoTheFolderItOpenedAndHandsWhatItMakesToItsOwner)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, writing for another account";
    }
    const struct passwd* account = ::getpwnam("nobody");
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    ASSERT_EQ(::chmod(_dir.c_str(), 0711), 0);
    const std::string asAccount =
        "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) + " --clear-groups ";

    enum class Swap { None, LinkBefore, WhileLocked };
    struct Case {
        const char* name;
        Swap swap;
        bool folderMissing;   // the configuration folder is yet to be made
        bool fileExists;      // the account already has the domain file, mode 0640
        bool stored;          // the value reaches the account's folder
    } cases[] = {
        {"a folder of the account's", Swap::None, false, false, true},
        {"a folder yet to be made in the account's home", Swap::None, true, false, true},
        {"the account's own file replaced", Swap::None, false, true, true},
        {"the folder a link into root's tree before the write", Swap::LinkBefore, false, false, false},
        {"the folder swapped for a link while the writer waits for the lock", Swap::WhileLocked, false, false, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = _dir + "/home-" + std::to_string(index);
        const std::string config = home + "/config";
        const std::string rootOwned = _dir + "/rootonly-" + std::to_string(index);
        const std::string domain = _domain + ".pinned." + std::to_string(index++);
        const std::string file = domain + ".plist";
        fs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
        fs::create_directories(rootOwned);
        KVWriteFile(rootOwned + "/root-file", "root's\n");
        if (!c.folderMissing) {
            fs::create_directory(config);
            ASSERT_EQ(::chown(config.c_str(), uid, gid), 0);
        }
        if (c.fileExists) {
            KVWriteFile(config + "/" + file, GWPlist::dictionary().xmlData());
            ASSERT_EQ(::chown((config + "/" + file).c_str(), uid, gid), 0);
            ASSERT_EQ(::chmod((config + "/" + file).c_str(), 0640), 0);
        }
        const std::string swapToLink = asAccount + "sh -c 'mv \"$0\" \"$0.old\" && ln -s \"$1\" \"$0\"' '" + config +
                                       "' '" + rootOwned + "'";
        if (c.swap == Swap::LinkBefore) {
            ASSERT_EQ(std::system(swapToLink.c_str()), 0);
        }
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);

        auto store = GWUserDefaults::initWithDomain(domain);
        store->setValue(GWPlist::integer(4), "GWLogLevel");
        if (c.swap == Swap::WhileLocked) {
            // The account holds the lock; the writer opens the folder and
            // its lock file, then waits, and the account swaps the folder.
            const std::string lockPath = config + "/" + file + ".lock";
            int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::fchown(held, uid, gid), 0);
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
            std::thread writer([&] { store->synchronize(); });
            // The writer has the lock file open once a second descriptor of
            // this process leads to it.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;) {
                int opened = 0;
                for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
                    std::error_code unreadable;
                    opened += fs::read_symlink(entry.path(), unreadable) == lockPath ? 1 : 0;
                }
                if (opened >= 2 || std::chrono::steady_clock::now() > deadline) {
                    EXPECT_GE(opened, 2) << "the writer never opened the lock file";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(std::system(swapToLink.c_str()), 0);
            ::flock(held, LOCK_UN);
            ::close(held);
            writer.join();
        } else {
            store->synchronize();
        }

        // Root's tree holds what it held, whatever the link made of the path.
        EXPECT_EQ(KVFileNamesIn(rootOwned), std::vector<std::string>{"root-file"});
        // The folder the writer opened: moved aside by a swap while locked.
        const std::string written = c.swap == Swap::WhileLocked ? config + ".old" : config;
        struct stat st {};
        const bool found = c.swap != Swap::LinkBefore && ::lstat((written + "/" + file).c_str(), &st) == 0;
        EXPECT_EQ(found, c.stored);
        if (!found) {
            continue;
        }
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_mode & 07777, c.fileExists ? 0640u : 0600u);
        auto stored = GWPlist::fromFile(written + "/" + file);
        ASSERT_TRUE(stored && stored->objectForKey("GWLogLevel"));
        EXPECT_EQ(stored->objectForKey("GWLogLevel")->integerValue(), 4);
        for (const std::string& made : {written, written + "/" + file + ".lock"}) {
            ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_uid, uid) << made;
        }
    }
}

}  // namespace
