// The progress line: fitted to the terminal, shown on a pseudo-terminal by a
// real gathering (inside a network namespace of its own), and absent when
// standard error is a pipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "GWDataEncoding.h"
#include "KVChildProcess.h"
#include "KVGatherProgress.h"
#include "KVGatheringRun.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = KESTROVA_SOURCE_DIR "/Tests/DiagnosticUtility/Fixtures";
constexpr const char* kRewrite = "\r\x1b[K";
constexpr unsigned short kColumns = 60;

TEST(KVGatherProgressLineTest, FitsTheTerminalAtCharacterBoundaries)
{
    struct Case {
        const char* text;
        size_t columns;
        const char* fitted;
    };
    const Case cases[] = {
        {"short", 80, "short"},
        {"abcdefghij", 6, "abcde"},        // one column stays free for the cursor
        {"caf\xc3\xa9 au lait", 5, "caf\xc3\xa9"},  // "é" is one column and is not split
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 3, "\xe2\x82\xac\xe2\x82\xac"},
        {"a\tb\nc\x1b[2Jd", 80, "a?b?c?[2Jd"},  // no control character reaches the terminal
        {"anything", 1, ""},
        {"anything", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVGatherProgress::fittedLine(c.text, c.columns), c.fitted) << c.text << " in " << c.columns;
    }
}

TEST(KVGatherProgressLineTest, WritesNothingWhenNotATerminal)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        KVGatherProgress progress(fds[1]);
        EXPECT_FALSE(progress.isShown());
        progress.showStep("collecting x");
        progress.showWaiting({"network diagnostics"}, 3);
        progress.finish("/nonexistent.zip");
    }
    ::close(fds[1]);
    char byte;
    EXPECT_EQ(::read(fds[0], &byte, 1), 0);
    ::close(fds[0]);
}

// A gathering whose standard error (and output) is a pseudo-terminal of
// kColumns columns, or a pipe; everything it wrote there, once it ended.
struct AttachedRun {
    int status = -1;
    std::string written;
    fs::path archive;
};

// `hiddenTools` are made to look not installed: files of their names that
// are no programs lie over /usr/bin and /usr/sbin in the run's mount namespace.
AttachedRun gatherAttached(const KVTemporaryFolder& folder, bool terminal,
                           const std::vector<std::string>& hiddenTools = {})
{
    AttachedRun run;
    static int runs = 0;
    std::string name = "Progress" + std::to_string(++runs);
    run.archive = fs::path(folder.path()) / "out" / (name + ".zip");
    for (const char* sub : {"out", "tmp", "varlog", "home/.config"}) {
        fs::create_directories(fs::path(folder.path()) / sub);
    }
    fs::copy(kFixtures + "/sysroot", folder / ("sysroot-" + name), fs::copy_options::recursive);

    // The network report takes a while, so that the wait shows.
    const std::string slowReport = folder.writeScript("slow-report.sh", "sleep 1.5\necho \"report for $1\"");
    std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + folder / "home",
        "TMPDIR=" + folder / "tmp",
        "KESTROVA_SYSROOT=" + folder / ("sysroot-" + name),
        "KESTROVA_SYSTEM_PROFILE_PROGRAM=" + kFixtures + "/fake-report.sh",
        "KESTROVA_NETWORK_REPORT_PROGRAM=" + slowReport,
    };
    std::string script = "mount --bind \"$0\" /var/log";
    if (!hiddenTools.empty()) {
        for (const auto& tool : hiddenTools) {
            folder.write("hidden/" + tool, "not a program\n");
            ::chmod((folder / ("hidden/" + tool)).c_str(), 0444);
        }
        for (const char* bin : {"/usr/bin", "/usr/sbin"}) {
            script += std::string(" && mount -t overlay kv-hidden -o lowerdir=\"$0/../hidden\":") + bin + " " + bin;
        }
    }
    std::vector<std::string> arguments = {"/usr/bin/unshare", "--net", "--mount", "--", "/bin/sh", "-c",
                                          script + " && exec \"$@\"", folder / "varlog",
                                          KESTROVA_EXECUTABLE, "--gatherLogs", run.archive.string(), "root"};
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int reader = -1;
    pid_t child = -1;
    if (terminal) {
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = kColumns;
        child = ::forkpty(&reader, nullptr, nullptr, &size);
    } else {
        int fds[2];
        if (::pipe(fds) != 0) {
            return run;
        }
        child = ::fork();
        if (child == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
        }
        ::close(fds[1]);
        reader = fds[0];
    }
    if (child == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (child < 0) {
        return run;
    }
    // Read until the other side is gone (EIO on a terminal, end of file on a
    // pipe), for two minutes at most.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd ready {reader, POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) {
            continue;
        }
        ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        run.written.append(buffer, static_cast<size_t>(n));
    }
    ::close(reader);
    if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

class KVGatherProgressRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string reason = KVPrivateMountNamespaceSkipReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
    KVTemporaryFolder _folder{"kvprogress-"};
};

}  // namespace

TEST_F(KVGatherProgressRunTest, TerminalShowsStepsWaitAndArchive)
{
    AttachedRun run = gatherAttached(_folder, true);
    ASSERT_EQ(run.status, 0) << run.written;
    ASSERT_TRUE(fs::exists(run.archive));

    // Every rewrite of the line fits in the terminal; the last line, with the
    // archive's facts, is kept whole and ends the output.
    std::vector<std::string> shown;
    for (size_t at = run.written.find(kRewrite); at != std::string::npos;) {
        size_t next = run.written.find(kRewrite, at + 1);
        shown.push_back(run.written.substr(at + 4, next == std::string::npos ? next : next - at - 4));
        at = next;
    }
    ASSERT_GE(shown.size(), 3u) << run.written;
    for (size_t i = 0; i + 1 < shown.size(); ++i) {
        EXPECT_LT(shown[i].size(), kColumns) << shown[i];
    }
    auto anyShown = [&](const std::string& text) {
        return std::any_of(shown.begin(), shown.end(), [&](const auto& line) { return line == text; });
    };
    EXPECT_TRUE(anyShown("kestrova-diag: collecting SystemInfo/lpstat-t.txt")) << run.written;
    EXPECT_TRUE(anyShown("kestrova-diag: collecting the print spool")) << run.written;
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& line) {
        return line.starts_with("kestrova-diag: waiting for network diagnostics (") && line.ends_with(" s)");
    })) << run.written;

    std::string archive = KVReadFile(run.archive);
    auto digest = GWHexEncode(GWDigestSHA256(archive));
    ASSERT_TRUE(digest);
    // The terminal turns the line feed into CR LF. Below the archive's line
    // come the counts of its findings, as Findings.txt has them, and each
    // error's title.
    const std::string archiveLine = "kestrova-diag: " + run.archive.string() + ": " + std::to_string(archive.size()) +
                                    " bytes, SHA-256 " + *digest + "\r\n";
    ASSERT_TRUE(shown.back().starts_with(archiveLine)) << shown.back();
    auto findings = KVChildProcess::run({"/usr/bin/unzip", "-p", run.archive.string(), "*/Findings.txt"}, {}, 30.0);
    ASSERT_EQ(findings.status, 0) << findings.errorOutput;
    std::string expected = archiveLine;
    size_t counts = findings.output.find('\n') + 1;
    expected += "findings: " + findings.output.substr(counts, findings.output.find('\n', counts) - counts) + "\r\n";
    for (size_t at = findings.output.find("\nerror: "); at != std::string::npos;
         at = findings.output.find("\nerror: ", at + 1)) {
        size_t end = findings.output.find(" [", at);
        expected += "  error: " + findings.output.substr(at + 8, end - at - 8) + "\r\n";
    }
    EXPECT_EQ(shown.back(), expected);
}

TEST_F(KVGatherProgressRunTest, PipeGetsNoProgress)
{
    AttachedRun run = gatherAttached(_folder, false);
    ASSERT_EQ(run.status, 0) << run.written;
    ASSERT_TRUE(fs::exists(run.archive));
    EXPECT_EQ(run.written.find("\x1b[K"), std::string::npos) << run.written;
    EXPECT_EQ(run.written.find("SHA-256"), std::string::npos) << run.written;
    EXPECT_EQ(run.written, "");
}

TEST_F(KVGatherProgressRunTest, TerminalNamesToolsThatAreNotInstalled)
{
    AttachedRun run = gatherAttached(_folder, true, {"lpstat", "ps"});
    ASSERT_EQ(run.status, 2) << run.written;
    ASSERT_TRUE(fs::exists(run.archive));
    // Below the archive's line, each tool once, in the order the collection
    // wanted them; then the line that says the archive lacks something.
    const std::string archiveLine = "kestrova-diag: " + run.archive.string() + ": ";
    size_t at = run.written.find(archiveLine);
    ASSERT_NE(at, std::string::npos) << run.written;
    size_t below = run.written.find("\r\n", at);
    ASSERT_NE(below, std::string::npos) << run.written;
    EXPECT_EQ(run.written.substr(below + 2, run.written.find("\r\n", below + 2) - below - 2),
              "kestrova-diag: not installed, so the archive lacks their output: lpstat, ps")
        << run.written;
    EXPECT_NE(run.written.find("lacks something that could not be collected"), std::string::npos) << run.written;
}
