#include "GWTask.h"
#include "KVTestFiles.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Passes the script to sh as a single argument, so its quotes and spaces are interpreted by that
// shell alone. Callers that do not need the status can leave it out.
std::string shell(const std::string& script, int* status = nullptr)
{
    return GWTask::outputOf("/bin/sh", {"-c", script}, status);
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. End of file
// or a read error also ends the line, and the text so far is returned without a newline.
std::string readLine(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

TEST(GWTask, StandardErrorCanGoToAGivenDescriptorApartFromOutput)
{
    KVTemporaryFolder tmp("gwtask-");
    std::string path = tmp / "err";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    GWTask task("/bin/sh", {"-c", "echo out; echo err >&2"});
    task.setStandardOutput(GWTask::Output::Pipe);
    task.setStandardErrorDescriptor(fd);
    task.launch();
    EXPECT_EQ(task.readDataToEndOfFile(), "out\n");
    EXPECT_EQ(task.waitUntilExit(), 0);
    ::close(fd);
    EXPECT_EQ(KVReadFile(path), "err\n");
}

// A child given a controlling terminal leads a session of its own, writes to
// that terminal as /dev/tty, and gets SIGHUP when the terminal hangs up.
TEST(GWTask, ControllingTerminalMakesTheChildLeadASessionThatHangsUpWithIt)
{
    int primary = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(primary, 0);
    ASSERT_EQ(::grantpt(primary), 0);
    ASSERT_EQ(::unlockpt(primary), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(primary, name, sizeof name), 0);
    // Held here too, so that the primary side reads what is written rather
    // than an error each time no one else has the terminal open.
    int secondary = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(secondary, 0);
    KVTemporaryFolder tmp("gwtask-");
    const std::string hup = tmp / "hup";
    GWTask task("/bin/sh", {"-c", "trap 'echo yes > \"" + hup + "\"; exit 7' HUP\n"
                                  "[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && printf 'leader\\n' > /dev/tty\n"
                                  "i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"});
    task.setControllingTerminal(name);
    task.launch();
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(primary, &c, 1) == 1) {
        said.push_back(c);
    }
    EXPECT_EQ(said.substr(0, 6), "leader");
    ::close(primary);
    ::close(secondary);
    EXPECT_EQ(task.waitUntilExit(), 7);
    EXPECT_EQ(KVReadFile(hup), "yes\n");
}

}  // namespace

TEST(GWTask, CapturesOutputAndExitStatus)
{
    struct Case {
        const char* script;
        const char* output;
        // An exit code, or 128 plus the signal number when a signal ended the child: SIGTERM is
        // 15, which gives 143.
        int status;
    } cases[] = {
        {"printf 'a b\\n'", "a b\n", 0},
        {"echo out; echo err >&2; exit 3", "out\n", 3},  // standard error is dropped
        {"kill -TERM $$", "", 128 + SIGTERM},
        {"exit 255", "", 255},
    };
    for (const auto& c : cases) {
        // Starts at a value no row expects, so a status that was never written cannot pass for
        // exit 0.
        int status = -1;
        EXPECT_EQ(shell(c.script, &status), c.output) << c.script;
        EXPECT_EQ(status, c.status) << c.script;
    }

    // Arguments reach the program as they are, with no shell in between.
    int status = -1;
    EXPECT_EQ(GWTask::outputOf("/bin/echo", {"$HOME", "a;b", "*"}, &status), "$HOME a;b *\n");
    EXPECT_EQ(status, 0);
}

TEST(GWTask, ProgramThatCannotStartThrowsAtLaunch)
{
    KVTemporaryFolder dir("gwtask-");
    const std::string notExecutable = dir.path() + "/plain";
    // The content is a valid script, but a file made by ofstream has no execute bit, so the launch
    // fails on permission alone.
    std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";

    // The bare "sh" has to fail as well: the path is taken as given, without a search through
    // PATH.
    for (const std::string& path : {std::string("/nonexistent/tool"), notExecutable, dir.path(), std::string("sh"),
                                    std::string()}) {
        GWTask task(path, {});
        task.setStandardOutput(GWTask::Output::Pipe);
        EXPECT_THROW(task.launch(), GWTaskLaunchError) << path;
        // A failed launch must not leave a pipe descriptor behind for the caller to read.
        EXPECT_EQ(task.standardOutputDescriptor(), -1) << path;
        EXPECT_FALSE(task.isRunning());
    }

    // The program itself exists, so only the missing directory can make this launch fail. The
    // error has to arrive as an exception and not as a child's exit status.
    GWTask badDirectory("/bin/true", {});
    badDirectory.setCurrentDirectoryPath(dir.path() + "/missing");
    EXPECT_THROW(badDirectory.launch(), GWTaskLaunchError);
}

TEST(GWTask, WorkingDirectoryAndEnvironmentOverrides)
{
    KVTemporaryFolder dir("gwtask-");
    ::setenv("GWTASK_INHERITED", "from parent", 1);
    ::setenv("GWTASK_REPLACED", "old", 1);

    GWTask task("/bin/sh", {"-c", "pwd; echo \"$GWTASK_INHERITED|$GWTASK_REPLACED|$GWTASK_ADDED\""});
    task.setStandardOutput(GWTask::Output::Pipe);
    task.setCurrentDirectoryPath(dir.path());
    // The later of two overrides for one name wins, and only the first equals sign separates name
    // from value, so GWTASK_ADDED becomes "x=y".
    task.setEnvironmentOverrides({"GWTASK_REPLACED=first", "GWTASK_ADDED=x=y", "GWTASK_REPLACED=new"});
    task.launch();
    // The expected path is resolved first, because the temporary directory may itself be reached
    // through a symbolic link.
    EXPECT_EQ(task.readDataToEndOfFile(),
              std::filesystem::canonical(dir.path()).string() + "\nfrom parent|new|x=y\n");
    EXPECT_EQ(task.waitUntilExit(), 0);
    EXPECT_EQ(task.standardOutputDescriptor(), -1);

    ::unsetenv("GWTASK_INHERITED");
    ::unsetenv("GWTASK_REPLACED");
}

TEST(GWTask, OutputToNullLeavesNoDescriptor)
{
    GWTask task("/bin/sh", {"-c", "echo discarded"});
    task.setStandardOutput(GWTask::Output::Null);
    task.launch();
    EXPECT_EQ(task.standardOutputDescriptor(), -1);
    // Without a pipe there is nothing to read, and the call returns empty text.
    EXPECT_EQ(task.readDataToEndOfFile(), "");
    EXPECT_EQ(task.waitUntilExit(), 0);
    EXPECT_EQ(task.terminationStatus(), 0);
    // A task object is good for one launch, even after its child has ended.
    EXPECT_THROW(task.launch(), GWTaskLaunchError);
}

TEST(GWTask, PollAndTerminate)
{
    // A child that ends on SIGTERM.
    GWTask sleeper("/bin/sleep", {"30"});
    sleeper.launch();
    EXPECT_TRUE(sleeper.isRunning());
    EXPECT_FALSE(sleeper.poll());
    sleeper.terminate(5.0);
    EXPECT_FALSE(sleeper.isRunning());
    EXPECT_EQ(sleeper.terminationStatus(), 128 + SIGTERM);

    // A child that ignores SIGTERM is killed once the grace period is over; it
    // reports readiness only after its trap is in place.
    GWTask stubborn("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
    stubborn.setStandardOutput(GWTask::Output::Pipe);
    stubborn.launch();
    ASSERT_EQ(readLine(stubborn.standardOutputDescriptor()), "ready");
    auto start = std::chrono::steady_clock::now();
    stubborn.terminate(0.3);
    // The bound is 50 ms below the 300 ms grace period to leave room for timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // SIGKILL is 9, so the status is 137; 143 would mean that SIGTERM had ended the child.
    EXPECT_EQ(stubborn.terminationStatus(), 128 + SIGKILL);

    // Terminating a task that has already ended changes nothing.
    GWTask quick("/bin/true", {});
    quick.launch();
    EXPECT_EQ(quick.waitUntilExit(), 0);
    quick.terminate();
    EXPECT_EQ(quick.terminationStatus(), 0);
    EXPECT_TRUE(quick.poll());
}

// A pipe reports end of file only when every copy of its write end is closed. A copy inherited by
// an unrelated child would keep a reader waiting until that child ended too.
TEST(GWTask, ChildrenDoNotInheritOtherTasksPipes)
{
    GWTask holder("/bin/sleep", {"30"});
    holder.setStandardOutput(GWTask::Output::Pipe);
    holder.launch();
    const int fd = holder.standardOutputDescriptor();
    ASSERT_GE(fd, 0);
    char link[PATH_MAX] = {};
    // readlink adds no terminating zero; the zeroed array and the byte held back supply it. The
    // link text names the pipe, so it can be searched for in the other child's listing.
    ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1), 0);

    // The second child lists what each of its descriptors points at.
    std::string listing = shell("for f in /proc/$$/fd/*; do readlink \"$f\"; done");
    EXPECT_EQ(listing.find(link), std::string::npos) << link << " leaked into:\n" << listing;

    holder.terminate(5.0);
    // The pipe's write end died with the child, so reading ends at once.
    EXPECT_EQ(holder.readDataToEndOfFile(), "");
}

TEST(GWTask, StandardErrorCanGoToThePipe)
{
    const struct {
        GWTask::Output out;
        GWTask::Output err;
        const char* captured;
    } cases[] = {
        {GWTask::Output::Pipe, GWTask::Output::Pipe, "out\nerr\n"},
        {GWTask::Output::Null, GWTask::Output::Pipe, "err\n"},
        {GWTask::Output::Pipe, GWTask::Output::Null, "out\n"},
    };
    for (const auto& c : cases) {
        GWTask task("/bin/sh", {"-c", "echo out; echo err >&2"});
        task.setStandardOutput(c.out);
        task.setStandardError(c.err);
        task.launch();
        // Read before waiting: a child that fills the pipe blocks until someone empties it, so
        // waiting first could hang.
        EXPECT_EQ(task.readDataToEndOfFile(), c.captured);
        EXPECT_EQ(task.waitUntilExit(), 0);
    }
}

TEST(GWTask, WatchedReadEndsWhenAskedToStop)
{
    // Output is read to its end and the status waited for while nothing asks
    // to stop, even when the child writes after a pause.
    GWTask talker("/bin/sh", {"-c", "echo one; sleep 0.3; echo two; exit 3"});
    talker.setStandardOutput(GWTask::Output::Pipe);
    talker.launch();
    EXPECT_EQ(talker.readDataToEndOfFile([] { return false; }), std::optional<std::string>("one\ntwo\n"));
    // The status is already there without a separate wait, since the watched read collects it.
    EXPECT_EQ(talker.terminationStatus(), 3);

    // Once asked, a child that holds its output open is stopped and gives none.
    GWTask hanger("/bin/sh", {"-c", "echo partial; exec sleep 30"});
    hanger.setStandardOutput(GWTask::Output::Pipe);
    hanger.launch();
    auto start = std::chrono::steady_clock::now();
    auto stopAt = start + std::chrono::milliseconds(300);
    // The text "partial" was written but is not returned: nullopt means stopped, which differs
    // from an empty output. The exec in the script makes sleep the direct child, so the signal
    // reaches the process that holds the pipe.
    EXPECT_EQ(hanger.readDataToEndOfFile([&] { return std::chrono::steady_clock::now() > stopAt; }, 1.0), std::nullopt);
    // Well under the 30 seconds of the sleep, so passing shows that the child was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(hanger.terminationStatus(), 128 + SIGTERM);
    EXPECT_EQ(hanger.standardOutputDescriptor(), -1);

    GWTask waiter("/bin/sleep", {"30"});
    waiter.launch();
    EXPECT_EQ(waiter.waitUntilExit([] { return true; }), std::nullopt);
    EXPECT_FALSE(waiter.isRunning());
}

// A stopped read hands over what the child wrote before the stop: still in
// the pipe when the stop comes, or read to the pipe's end while the child
// has not exited yet.
TEST(GWTask, StoppedReadKeepsWhatTheChildWroteUntilThen)
{
    KVTemporaryFolder folder("gwtask-stop-");
    const std::string marker = folder / "written";
    const struct {
        const char* what;
        std::string script;
        // Whether the first question already waits for the marker (so that
        // the output is still in the pipe), or each question only looks.
        bool firstQuestionWaits;
    } cases[] = {
        {"in the pipe", "printf 'one\\ntwo'; : > \"$0\"; exec sleep 30", true},
        {"at the pipe's end", "printf 'one\\ntwo'; exec >&-; sleep 0.3; : > \"$0\"; exec sleep 30", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(marker);
        GWTask task("/bin/sh", {"-c", c.script, marker});
        task.setStandardOutput(GWTask::Output::Pipe);
        task.launch();
        auto stop = [&] {
            for (int i = 0; c.firstQuestionWaits && i < 1000 && !std::filesystem::exists(marker); ++i) {
                ::usleep(10000);
            }
            return std::filesystem::exists(marker);
        };
        std::string readSoFar = "stale";
        EXPECT_EQ(task.readDataToEndOfFile(stop, 1.0, &readSoFar), std::nullopt);
        EXPECT_EQ(readSoFar, "one\ntwo");
        EXPECT_FALSE(task.isRunning());
    }
}

TEST(GWTask, ArgumentStringsSplitAtEverySpace)
{
    using Arguments = std::vector<std::string>;
    EXPECT_EQ(GWTask::argumentsFromString("-g cap"), (Arguments{"-g", "cap"}));
    EXPECT_EQ(GWTask::argumentsFromString("status"), (Arguments{"status"}));
    // Two spaces in a row enclose an empty argument; runs of spaces are not merged.
    EXPECT_EQ(GWTask::argumentsFromString("a  b"), (Arguments{"a", "", "b"}));
    EXPECT_EQ(GWTask::argumentsFromString(" a "), (Arguments{"", "a", ""}));
    // Empty text gives no arguments at all, not one empty argument.
    EXPECT_EQ(GWTask::argumentsFromString(""), Arguments{});
}

TEST(GWTask, StandardOutputCanGoToAGivenDescriptor)
{
    KVTemporaryFolder tmp("gwtask-");
    std::string path = tmp / "out";
    // O_CLOEXEC closes this descriptor when a program is executed. The child can still write to
    // the file because a duplicate made as its standard output does not carry the flag.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    GWTask task("/bin/echo", {"to the file"});
    task.setStandardOutputDescriptor(fd);
    task.launch();
    // The file is read only after the child has ended, when its output is complete.
    EXPECT_EQ(task.waitUntilExit(), 0);
    ::close(fd);
    EXPECT_EQ(KVReadFile(path), "to the file\n");
}

namespace {

// Whether the process is gone within a few seconds (a zombie counts as gone:
// it runs nothing), looking every 20 ms.
bool endsSoon(pid_t pid)
{
    for (int i = 0; i < 250; ++i) {
        std::string stat = KVReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t at = stat.rfind(')');
        if (at == std::string::npos || stat.compare(at, 4, ") Z ") == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

// A program in a group of its own is stopped with what it started: a child
// that ignores SIGTERM, one that ends on it, and a program that has already
// ended and left a child behind in its group.
TEST(GWTask, TerminateEndsTheWholeProcessGroup)
{
    struct Case {
        const char* name;
        const char* script;  // writes its descendant's id on a line first
    };
    const Case cases[] = {
        {"descendant ignores SIGTERM", "sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' & echo $!; wait"},
        {"descendant ends on SIGTERM", "sleep 60 & echo $!; wait"},
        {"program already ended", "sleep 60 & echo $!; exit 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GWTask task("/bin/sh", {"-c", c.script});
        task.setOwnProcessGroup(true);
        task.setStandardOutput(GWTask::Output::Pipe);
        task.launch();
        const pid_t descendant = std::stoi(readLine(task.standardOutputDescriptor()));
        EXPECT_EQ(::getpgid(descendant), task.processIdentifier());
        task.terminate(0.3);
        EXPECT_FALSE(task.isRunning());
        EXPECT_TRUE(endsSoon(descendant));
        ::kill(descendant, SIGKILL);
    }

    // Without a group of its own only the program itself is signalled.
    GWTask plain("/bin/sh", {"-c", "sleep 60 & echo $!; wait"});
    plain.setStandardOutput(GWTask::Output::Pipe);
    plain.launch();
    const pid_t left = std::stoi(readLine(plain.standardOutputDescriptor()));
    EXPECT_EQ(::getpgid(left), ::getpgid(0));
    plain.terminate(0.3);
    EXPECT_EQ(::kill(left, 0), 0);
    ::kill(left, SIGKILL);
}

// A child bound to its parent is killed when the thread that launched it
// ends without waiting for it; one that is not bound runs on.
TEST(GWTask, ChildBoundToItsParentEndsWithTheLaunchingThread)
{
    for (bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "not bound");
        pid_t pid = -1;
        std::thread([&] {
            GWTask task("/bin/sleep", {"60"});
            task.setEndsWithParent(bound);
            task.launch();
            pid = task.processIdentifier();
        }).join();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(endsSoon(pid), bound);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST(GWTask, StartTimeTellsAProcessFromALaterOneWithItsId)
{
    auto started = GWProcessStartTime(::getpid());
    ASSERT_TRUE(started);
    EXPECT_TRUE(GWProcessIsRunning(::getpid(), *started));
    EXPECT_FALSE(GWProcessIsRunning(::getpid(), *started + 1));

    // A process started now started at the system's uptime.
    GWTask task("/bin/sleep", {"10"});
    task.launch();
    const pid_t pid = task.processIdentifier();
    auto childStarted = GWProcessStartTime(pid);
    const double uptime = std::stod(KVReadFile("/proc/uptime"));
    ASSERT_TRUE(childStarted);
    EXPECT_NEAR(static_cast<double>(*childStarted) / static_cast<double>(::sysconf(_SC_CLK_TCK)), uptime, 5.0);
    task.terminate();
    EXPECT_FALSE(GWProcessStartTime(pid));
    EXPECT_FALSE(GWProcessIsRunning(pid, *childStarted));

    // A tag names this process until it ends; what is not a tag never counts
    // as a process gone.
    const std::string tag = GWProcessOwnerTag();
    EXPECT_FALSE(GWProcessOwnerTagIsStale(tag));
    const std::string space = tag.substr(tag.rfind('-'));
    EXPECT_TRUE(GWProcessOwnerTagIsStale(std::to_string(pid) + "-" + std::to_string(*childStarted) + space));
    EXPECT_TRUE(GWProcessOwnerTagIsStale(std::to_string(::getpid()) + "-" + std::to_string(*started + 1) + space));
    for (const std::string& text : {std::to_string(pid) + "-" + std::to_string(*childStarted) + "-1",
                                    std::to_string(pid) + "-" + std::to_string(*childStarted), std::string("x-1-2"),
                                    std::string("-1-2-3"), std::string("0-1") + space, std::string("")}) {
        EXPECT_FALSE(GWProcessOwnerTagIsStale(text)) << text;
    }
}
