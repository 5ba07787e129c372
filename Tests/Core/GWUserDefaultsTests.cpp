/*
 * Checks a preference store kept in one file per domain: values set in a store are visible there
 * at once and reach the file, and so other processes, through synchronize. The fixture points
 * XDG_CONFIG_HOME at a temporary folder and gives each test its own domain. Forked children play
 * the other processes and report back through their exit status, since a failed expectation in a
 * child would not reach the parent's test result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
