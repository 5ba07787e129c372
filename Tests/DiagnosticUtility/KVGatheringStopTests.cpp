// A gathering stopped or killed in the middle, and what is left of it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "KVGatherDiagnosticsTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Whether the process has ended (a zombie runs nothing) within a few
// seconds, looking every 20 ms.
bool endsSoon(pid_t pid)
{
    for (int i = 0; i < 250; ++i) {
        std::string stat = KVReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t at = stat.rfind(')');
        if (at == std::string::npos || stat.compare(at, 4, ") Z ") == 0) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Waits, for up to a minute, until the condition holds.
bool waitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 6000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Everything the run logged so far, below its private /var/log.
std::string loggedBelow(const fs::path& logRoot)
{
    std::string log;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(logRoot, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            log += KVReadFile(it->path());
        }
    }
    return log;
}

// A file of that size that is all hole but its last line, so that a big
// document costs no disk.
void writeSparseFile(const fs::path& path, off_t size)
{
    fs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, "end\n", 4, size - 4), 4);
    ::close(fd);
}

}  // namespace

class KVGatheringStopTest : public KVGatherDiagnosticsTest {
protected:
    fs::path logRootOfRunningRun() const { return _root / ("varlog-" + std::to_string(_runs)); }
    fs::path spool() const { return _sysroot / "var/spool/cups"; }
};

// A stop signal in each long part of a gathering ends it within a few
// seconds with the promised outcome: exit 1, "stopped by SIG...", no archive,
// no sandbox, and nothing it started left running, a report's own child
// included.
TEST_F(KVGatheringStopTest, StopEndsEveryLongPartAndEveryDescendantPromptly)
{
    const fs::path pidFile = _root / "descendant.pid";
    const std::string tmp = (_root / "tmp").string();
    // A job document of 4 GiB, all hole: the leak check and the digests over
    // it take far longer than the deadline.
    writeSparseFile(spool() / "d00001-001", off_t(4) << 30);

    struct Case {
        const char* name;
        std::string mode;
        std::vector<std::string> environment;
        int signal;
        // Whether the moment for the signal has come.
        std::function<bool()> ready;
    };
    const Case cases[] = {
        {"a report's own long-lived child",
         "--gatherLogs",
         {"KESTROVA_NETWORK_REPORT_PROGRAM=" + kFixtures + "/spawning-report.sh", "KV_TEST_PID_FILE=" + pidFile.string()},
         SIGTERM,
         [&] { return !KVReadFile(pidFile).empty(); }},
        {"the leak check over a big document",
         "--gatherLogsWithJobData",
         {},
         SIGTERM,
         [&] { return loggedBelow(logRootOfRunningRun()).find("subtasks are finished") != std::string::npos; }},
        {"the leak check, by SIGINT",
         "--gatherLogsWithJobData",
         {},
         SIGINT,
         [&] { return loggedBelow(logRootOfRunningRun()).find("subtasks are finished") != std::string::npos; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pidFile);
        std::chrono::steady_clock::time_point signalled;
        RunOptions options{.mode = c.mode,
                           .archive = _root / "out/Stopped.zip",
                           .environment = c.environment,
                           .privatePids = false,
                           .whileRunning = [&](pid_t gathering) {
                               ASSERT_TRUE(waitFor(c.ready));
                               signalled = std::chrono::steady_clock::now();
                               ::kill(gathering, c.signal);
                           }};
        GatheringRun run = gather(options);
        const double afterSignal = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        EXPECT_LT(afterSignal, 3.0);
        EXPECT_EQ(run.status, 1) << run.errors;
        EXPECT_TRUE(run.errors.starts_with("kestrova-diag: no archive was written to " + run.archive.string() +
                                           ": stopped by SIG" + ::sigabbrev_np(c.signal)))
            << run.errors;
        EXPECT_FALSE(fs::exists(run.archive));
        expectSandboxGone();
        if (std::string descendant = KVReadFile(pidFile); !descendant.empty()) {
            EXPECT_TRUE(endsSoon(std::stoi(descendant)));
            ::kill(std::stoi(descendant), SIGKILL);
        }
        auto left = KVProcessesWithEnvironment("TMPDIR=" + tmp);
        for (pid_t pid : left) {
            ::kill(pid, SIGKILL);
        }
        EXPECT_EQ(left, std::vector<pid_t>{});
    }
}

// A gathering killed while zip runs takes zip with it, and leaves its
// sandbox and its archive's temporary file; the next gathering removes both,
// and nothing that is not a killed gathering's: not what a live run has, not
// a look-alike of another shape or kind, not another account's.
TEST_F(KVGatheringStopTest, NextGatheringRemovesWhatAKilledOneLeft)
{
    const fs::path out = _root / "out";
    const fs::path tmp = _root / "tmp";
    const fs::path zipPidFile = _root / "zip.pid";

    auto temporaries = [&] {
        std::vector<std::string> found;
        for (const auto& name : KVFileNamesIn(out)) {
            if (name.starts_with(".Killed.zip.")) {
                found.push_back(name);
            }
        }
        return found;
    };
    // A zip that never ends.
    GatheringRun killed = gather(RunOptions{
        .archive = out / "Killed.zip",
        .environment = {"KV_TEST_PID_FILE=" + zipPidFile.string()},
        .privatePids = false,
        .prelude = "mount --bind '" + kFixtures + "/hanging-zip.sh' /usr/bin/zip",
        .whileRunning = [&](pid_t gathering) {
            ASSERT_TRUE(waitFor([&] { return !temporaries().empty() && !KVReadFile(zipPidFile).empty(); }));
            ::kill(gathering, SIGKILL);
        }});
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    // zip went with the gathering.
    ASSERT_FALSE(KVReadFile(zipPidFile).empty());
    const pid_t zip = std::stoi(KVReadFile(zipPidFile));
    EXPECT_TRUE(endsSoon(zip));
    ::kill(zip, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return KVProcessesWithEnvironment("TMPDIR=" + tmp.string()).empty(); }));
    const std::vector<std::string> leftTemporaries = temporaries();
    const std::vector<std::string> leftSandboxes = KVFileNamesIn(tmp);
    ASSERT_EQ(leftTemporaries.size(), 1u);
    ASSERT_EQ(leftSandboxes.size(), 1u);
    const std::string& leftSandbox = leftSandboxes.front();
    ASSERT_TRUE(leftSandbox.starts_with("kestrova-gathering-")) << leftSandbox;
    // "kestrova-gathering-TAG.UUID" and ".Killed.zip.TAG.XXXXXX"
    const std::string deadTag = leftSandbox.substr(19, leftSandbox.find('.') - 19);
    EXPECT_EQ(leftTemporaries.front().substr(0, leftTemporaries.front().size() - 7), ".Killed.zip." + deadTag);

    // What must stay.
    const std::string liveTag = GWProcessOwnerTag();
    struct Planted {
        fs::path path;
        bool folder;
        bool otherAccount = false;
    };
    std::vector<Planted> kept = {
        {tmp / ("kestrova-gathering-" + liveTag + ".live"), true},
        {tmp / "kestrova-gathering-notatag.X", true},
        {tmp / ("kestrova-gathering-" + deadTag), true},  // no dot, no UUID
        {tmp / ("kestrova-gathering-" + deadTag + ".file"), false},
        {tmp / "C4A1E1F0-0000-4000-8000-000000000000", true},
        {out / (".Live.zip." + liveTag + ".ABCDEF"), false},
        {out / ".Foreign.zip.ABCDEF", false},
        {out / (".Short.zip." + deadTag + ".ABCDE"), false},
        {out / (".Odd.zip." + deadTag + ".ABC-EF"), false},
        {out / (".Folder.zip." + deadTag + ".ABCDEF"), true},
        {out / ("Plain.zip." + deadTag + ".ABCDEF"), false},
    };
    if (::geteuid() == 0) {
        kept.push_back({tmp / ("kestrova-gathering-" + deadTag + ".other"), true, true});
        kept.push_back({out / (".Other.zip." + deadTag + ".ABCDEF"), false, true});
    }
    for (const auto& p : kept) {
        if (p.folder) {
            fs::create_directory(p.path);
            KVWriteFile(p.path / "inside", "x");
        } else {
            KVWriteFile(p.path, "x");
        }
        if (p.otherAccount) {
            ASSERT_EQ(::lchown(p.path.c_str(), 65534, 65534), 0) << p.path;
        }
    }

    // In the namespace of the processes it judges.
    GatheringRun next = gather(RunOptions{.archive = out / "Next.zip", .privatePids = false});
    EXPECT_EQ(next.status, 0) << next.errors;
    EXPECT_FALSE(next.unzipped.empty());
    EXPECT_FALSE(fs::exists(tmp / leftSandbox));
    EXPECT_FALSE(fs::exists(out / leftTemporaries.front()));
    EXPECT_TRUE(next.logs("removed " + (tmp / leftSandbox).string() + ", left by a gathering that did not end"))
        << next.log;
    EXPECT_TRUE(next.logs("removed " + leftTemporaries.front() + " in " + out.string() +
                          ", left by a gathering that did not end"))
        << next.log;
    for (const auto& p : kept) {
        EXPECT_TRUE(fs::exists(p.path)) << p.path;
        fs::remove_all(p.path);
    }
    expectSandboxGone();
}
