#include "GWEnvironment.h"
#include "GWError.h"
#include "GWLogger.h"
#include "GWUsers.h"
#include "KVDiagnosticUtilityMain.h"
#include "KVProcessEntry.h"
#include "KVTestFiles.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct ModeCase {
    const char* argument;  // nullptr: no argument at all
    KVDiagnosticMode mode;
};

const ModeCase kModeCases[] = {
    {nullptr, KVDiagnosticMode::Desktop},
    {"", KVDiagnosticMode::Desktop},
    {"--help", KVDiagnosticMode::Desktop},
    {"--logEnable", KVDiagnosticMode::LogEnable},
    {"--logenable", KVDiagnosticMode::Desktop},
    {"--logEnableNow", KVDiagnosticMode::Desktop},
    {"--logDisable", KVDiagnosticMode::LogDisable},
    {"--logStatus", KVDiagnosticMode::LogStatus},
    {"--logstatus", KVDiagnosticMode::Desktop},
    {"--netDiagnostics", KVDiagnosticMode::NetDiagnostics},
    {"--netdiagnostics", KVDiagnosticMode::Desktop},
    {"--analyze", KVDiagnosticMode::Analyze},
    {"--analyse", KVDiagnosticMode::Desktop},
    {"--gatherLogs", KVDiagnosticMode::GatherLogs},
    {"--gatherLogsNow", KVDiagnosticMode::GatherLogs},
    {"--gatherLogsWithJobData", KVDiagnosticMode::GatherLogsWithJobData},
    {"--gatherLogsWithJobDataX", KVDiagnosticMode::GatherLogs},
    {"--gatherlogs", KVDiagnosticMode::Desktop},
    {"-gatherLogs", KVDiagnosticMode::Desktop},
    {"--gatherLogs\xff", KVDiagnosticMode::Desktop},
    {"--logEnable\xc0\xaf", KVDiagnosticMode::Desktop},
    {"-respawn", KVDiagnosticMode::Desktop},
};

TEST(KVDiagnosticUtilityMain, ModeTable)
{
    for (const auto& c : kModeCases) {
        std::optional<std::string_view> argument;
        if (c.argument) {
            argument = c.argument;
        }
        EXPECT_EQ(KVDiagnosticModeForArgument(argument), c.mode) << (c.argument ? c.argument : "(none)");
    }
}

TEST(KVDiagnosticUtilityMain, ArchiveSuffixRule)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/a", "/tmp/a.zip"},
        {"/tmp/diag", "/tmp/diag.zip"},
        {"/tmp/b.zip", "/tmp/b.zip"},
        {"/tmp/diagzip", "/tmp/diagzip"},
        {"/tmp/diag.ZIP", "/tmp/diag.ZIP.zip"},
        {"/tmp/x.Zip", "/tmp/x.Zip.zip"},
        {"report.tar", "report.tar.zip"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(KVArchivePathWithSuffix(path), expected) << path;
    }
}

TEST(KVDiagnosticUtilityMain, InvokingUserRule)
{
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string nobodyID = std::to_string(nobody->pw_uid);
    const uid_t real = getuid();

    EXPECT_EQ(GWInvokingUserIDFrom(nobodyID.c_str(), nullptr, real), nobody->pw_uid);
    EXPECT_EQ(GWInvokingUserIDFrom(nullptr, nobodyID.c_str(), real), nobody->pw_uid);
    EXPECT_EQ(GWInvokingUserIDFrom("0", nobodyID.c_str(), real), 0u);  // pkexec wins over sudo
    // Values that are not a plain number of an existing account are passed over.
    for (const char* bad : {"", "12x", "-1", " 1", "4294967294", "99999999999999999999"}) {
        EXPECT_EQ(GWInvokingUserIDFrom(bad, nullptr, real), real) << bad;
    }
}

TEST(KVProcessEntry, RespawnMarkerAnywhere)
{
    char prog[] = "kestrova-diag";
    char marker[] = "-respawn";
    char mode[] = "--gatherLogs";
    char lookalike[] = "-respawnX";
    {
        char* argv[] = {prog, mode, marker, nullptr};
        EXPECT_TRUE(GWRespawnIfNeeded(3, argv));
    }
    {
        char* argv[] = {marker, nullptr};
        EXPECT_TRUE(GWRespawnIfNeeded(1, argv));
    }
    {
        char* argv[] = {prog, mode, lookalike, nullptr};
        EXPECT_FALSE(GWRespawnIfNeeded(3, argv));
    }
}

// What the mode dispatcher found when main handed over to it.
struct DispatchSeen {
    bool sigpipeIgnored = false;
    std::vector<std::string> arguments;
};
DispatchSeen gDispatchSeen;

int recordingDispatcher(int argc, char** argv, char**)
{
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    gDispatchSeen = {current.sa_handler == SIG_IGN, std::vector<std::string>(argv, argv + argc)};
    return 7;
}

std::string drained(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

TEST(KVProcessEntry, MainPreparesTheProcessAndNoExceptionEscapesIt)
{
    char prog[] = "kestrova-diag";
    char mode[] = "--logEnable";
    char* argv[] = {prog, mode, nullptr};

    std::signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(KVProcessMain(2, argv, environ, recordingDispatcher), 7);
    EXPECT_TRUE(gDispatchSeen.sigpipeIgnored);
    EXPECT_EQ(gDispatchSeen.arguments, (std::vector<std::string>{"kestrova-diag", "--logEnable"}));

    // The logger reads its level from the suite's preferences when it is made.
    KVTemporaryFolder home("kvmain");
    KVScopedEnvironment homeVariable("HOME", home.path().c_str());
    KVScopedEnvironment config("XDG_CONFIG_HOME", (home / "config").c_str());
    KVScopedEnvironment state("XDG_STATE_HOME", (home / "state").c_str());
    GWPlist preferences = GWPlist::dictionary();
    preferences.setObject("GWLogLevel", GWPlist::integer(1));
    KVWriteFile(home / "config/com.holvek.kestrova.plist", preferences.xmlData());
    GWEnvironment::setSuiteName(std::string("Kestrova"), std::string("com.holvek.kestrova"));
    GWEnvironment::setAppName(std::string("MainTests"), std::string("com.holvek.kestrova.main-tests"));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    GWLogger& logger = GWLogger::instance();
    logger.preventLogToFile();
    logger.setLogToFile(false);
    logger.addOutputFileDescriptor(fds[1]);
    ASSERT_TRUE(logger.loggingEnabled());
    drained(fds[0]);

    // An exception that reached main would otherwise end the process through
    // std::terminate with an abort.
    const KVModeDispatcher throwers[] = {
        [](int, char**, char**) -> int { throw std::runtime_error("scheduler went away"); },
        [](int, char**, char**) -> int { throw 42; },
    };
    for (KVModeDispatcher thrower : throwers) {
        EXPECT_EQ(KVProcessMain(2, argv, environ, thrower), kKVExitFailure);
    }
    std::string lines = drained(fds[0]);
    EXPECT_NE(lines.find("exception: scheduler went away"), std::string::npos) << lines;
    EXPECT_NE(lines.find("exception: unknown exception"), std::string::npos) << lines;

    logger.removeOutputFileDescriptor(fds[1]);
    ::close(fds[0]);
    ::close(fds[1]);
    GWEnvironment::setAppName(std::nullopt, std::nullopt);
}

struct RunResult {
    int status;
    std::string standardError;
};

// Runs the built executable with its standard error captured.
RunResult runExecutable(const std::vector<std::string>& arguments)
{
    KVTemporaryFolder dir("kvmain");
    std::string command = "'" KESTROVA_EXECUTABLE "'";
    for (const auto& a : arguments) {
        command += " '" + a + "'";
    }
    command += " 2>'" + dir.path() + "/err' </dev/null >/dev/null";
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, KVReadFile(dir.path() + "/err")};
}

TEST(KVDiagnosticUtilityMain, CommandLinesItCannotActOn)
{
    auto desktop = runExecutable({});
    EXPECT_EQ(desktop.status, kKVExitUsage);
    EXPECT_NE(desktop.standardError.find("usage: "), std::string::npos);
    EXPECT_EQ(std::count(desktop.standardError.begin(), desktop.standardError.end(), '\n'), 1);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--gatherLogs"},
                                                  std::vector<std::string>{"--gatherLogsWithJobData", "/tmp/x.zip"}}) {
        auto gather = runExecutable(args);
        EXPECT_EQ(gather.status, kKVExitUsage) << args[0];
        EXPECT_NE(gather.standardError.find("needs an archive path and a user name"), std::string::npos);
    }
}

}  // namespace
