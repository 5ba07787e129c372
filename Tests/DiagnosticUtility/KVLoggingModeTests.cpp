#include "GWPlatformPaths.h"
#include "GWTask.h"
#include "KVCupsTestServer.h"
#include "KVTestFiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string logLevelIn(const std::string& cupsdConf)
{
    std::ifstream in(cupsdConf);
    std::string line;
    std::string level;
    static const std::regex logLevel(R"(^\s*LogLevel\s+(\S+))");
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_search(line, match, logLevel)) {
            level = match[1];
        }
    }
    return level;
}

// The switches run cupsctl against whatever scheduler CUPS_SERVER names, so a
// private scheduler stands in for the machine's own.
TEST(KVLoggingModes, SwitchSchedulerDebugLoggingOnAndOff)
{
    if (!KVCupsTestServer::isAvailable()) {
        GTEST_SKIP() << "CUPS is not installed";
    }
    // Where systemd runs, the switches also restart the machine's own
    // scheduler; a test must not do that to the machine it runs on.
    if (GWPlatformPaths::isSystemdRunning()) {
        GTEST_SKIP() << "systemd runs here: the switches would restart the machine's scheduler";
    }
    KVCupsTestServer server("LogLevel warn");
    ASSERT_TRUE(server.start()) << server.lastError();
    ASSERT_EQ(logLevelIn(server.cupsdConfPath()), "warn");

    std::string output;
    ASSERT_EQ(server.runClient(KESTROVA_EXECUTABLE, {"--logStatus"}, &output), 0) << output;
    EXPECT_EQ(output, "off\n");

    ASSERT_EQ(server.runClient(KESTROVA_EXECUTABLE, {"--logEnable", "ignored-argument"}, &output), 0) << output;
    EXPECT_EQ(output, "");
    EXPECT_EQ(logLevelIn(server.cupsdConfPath()), "debug");
    ASSERT_EQ(server.runClient(KESTROVA_EXECUTABLE, {"--logStatus"}, &output), 0) << output;
    EXPECT_EQ(output, "on\n");

    ASSERT_EQ(server.runClient(KESTROVA_EXECUTABLE, {"--logDisable"}, &output), 0) << output;
    EXPECT_NE(logLevelIn(server.cupsdConfPath()), "debug");
    EXPECT_FALSE(logLevelIn(server.cupsdConfPath()).empty());
    ASSERT_EQ(server.runClient(KESTROVA_EXECUTABLE, {"--logStatus"}, &output), 0) << output;
    EXPECT_EQ(output, "off\n");
}

struct ModeRun {
    int status = -1;
    std::string standardOutput;
    std::string standardError;
};

// Runs the executable in a mode, standard output and error apart. `wrapper`
// comes first on the command line: a shell program that ends in
// `exec "$@" 2>"$ERRORS"`, with ERRORS set for it.
ModeRun runMode(const KVTemporaryFolder& folder, const std::vector<std::string>& wrapper, const std::string& mode,
                const std::vector<std::string>& environment = {})
{
    const std::string errors = folder / "stderr";
    std::vector<std::string> line = wrapper;
    line.push_back(KESTROVA_EXECUTABLE);
    line.push_back(mode);
    GWTask task(line.front(), std::vector<std::string>(line.begin() + 1, line.end()));
    std::vector<std::string> overrides = environment;
    overrides.push_back("ERRORS=" + errors);
    task.setEnvironmentOverrides(overrides);
    task.setStandardOutput(GWTask::Output::Pipe);
    task.launch();
    ModeRun run;
    run.standardOutput = task.readDataToEndOfFile();
    run.status = task.waitUntilExit();
    run.standardError = KVReadFile(errors);
    return run;
}

bool isOneLine(const std::string& text)
{
    return text.starts_with("kestrova-diag: ") && text.ends_with("\n") && text.find('\n') == text.size() - 1;
}

// The real cupsctl, with no scheduler where CUPS_SERVER points: nothing was
// switched, and the mode says so with cupsctl's own reason.
TEST(KVLoggingModes, SchedulerThatCannotBeReachedIsAFailure)
{
    auto cupsctl = GWPlatformPaths::toolPath(GWPlatformPaths::Tool::Cupsctl);
    if (!cupsctl) {
        GTEST_SKIP() << "cupsctl is not installed";
    }
    KVTemporaryFolder folder("kvlogging-");
    const std::vector<std::string> plain = {"/bin/sh", "-c", "exec \"$@\" 2>\"$ERRORS\"", "sh"};
    const std::vector<std::string> nowhere = {"CUPS_SERVER=" + folder / "no-scheduler.sock"};
    struct Case {
        const char* mode;
        const char* says;
    } cases[] = {
        {"--logEnable",
         "kestrova-diag: CUPS debug logging was not switched on: cupsctl ended with status 1: cupsctl: "},
        {"--logDisable",
         "kestrova-diag: CUPS debug logging was not switched off: cupsctl ended with status 1: cupsctl: "},
        {"--logStatus", "kestrova-diag: whether CUPS logs at a debug level is unknown: cupsctl ended with status 1: "},
    };
    for (const auto& c : cases) {
        ModeRun run = runMode(folder, plain, c.mode, nowhere);
        EXPECT_EQ(run.status, 1) << c.mode;
        EXPECT_EQ(run.standardOutput, "") << c.mode;
        EXPECT_TRUE(run.standardError.starts_with(c.says)) << c.mode << ": " << run.standardError;
        EXPECT_TRUE(isOneLine(run.standardError)) << c.mode << ": " << run.standardError;
    }
}

// A stand-in cupsctl, bound over the real one in a mount namespace of the
// run's own, plays the scheduler: it keeps the debug logging in a file
// ("1" or "0") that the switches write and the settings print, unless the
// case's script answers otherwise. Where systemd runs, a stand-in systemctl
// takes the restart, so the machine's scheduler is never touched.
TEST(KVLoggingModes, SwitchTakesOnlyWhenTheSchedulerSaysSo)
{
    auto cupsctl = GWPlatformPaths::toolPath(GWPlatformPaths::Tool::Cupsctl);
    if (!cupsctl) {
        GTEST_SKIP() << "cupsctl is not installed: there is nothing to bind a stand-in over";
    }
    KVTemporaryFolder folder("kvlogging-");
    std::vector<std::string> wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    if (::geteuid() != 0) {
        wrapper.push_back("--map-root-user");
    }
    const std::string bind = "mount --bind \"$STANDIN\" \"$CUPSCTL\" || exit 90\n";
    const std::string restart =
        "[ -z \"$SYSTEMCTL\" ] || mount --bind \"$RESTART\" \"$SYSTEMCTL\" || exit 90\n";
    wrapper.insert(wrapper.end(), {"--", "/bin/sh", "-c", bind + restart + "exec \"$@\" 2>\"$ERRORS\"", "sh"});
    const std::string level = folder / "level";
    const std::string scheduler = "case \"$*\" in\n"
                                  "'') echo ServerName=localhost; echo \"_debug_logging=$(cat '" + level + "')\" ;;\n"
                                  "--debug-logging) echo 1 > '" + level + "' ;;\n"
                                  "--no-debug-logging) echo 0 > '" + level + "' ;;\n"
                                  "*) exit 2 ;;\n"
                                  "esac\n";
    std::vector<std::string> environment = {"CUPSCTL=" + *cupsctl,
                                            "RESTART=" + folder.writeScript("systemctl", "exit 0")};
    if (GWPlatformPaths::isSystemdRunning()) {
        environment.push_back("SYSTEMCTL=" + GWPlatformPaths::toolPath(GWPlatformPaths::Tool::Systemctl).value_or(""));
    }
    // The real cupsctl bound over itself: can a namespace be made at all?
    std::vector<std::string> probe = environment;
    probe.push_back("STANDIN=" + *cupsctl);
    if (runMode(folder, wrapper, "--version", probe).status != 0) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }

    struct Case {
        const char* what;
        const char* before;  // the scheduler's level first
        const char* script;  // runs before the scheduler's part; may exit
        const char* mode;
        int status;
        const char* standardOutput;
        const char* says;  // the start of the one line on standard error
        const char* after;
    } cases[] = {
        {"switched on", "0", "", "--logEnable", 0, "", nullptr, "1"},
        {"switched off", "1", "", "--logDisable", 0, "", nullptr, "0"},
        {"cupsctl fails", "0",
         "[ -n \"$1\" ] && { printf 'cupsctl: Unable to connect to server: Connection refused' >&2; exit 1; }\n",
         "--logEnable", 1, "",
         "kestrova-diag: CUPS debug logging was not switched on: cupsctl ended with status 1: cupsctl: Unable to "
         "connect to server: Connection refused\n",
         "0"},
        {"cupsctl ends well but the scheduler keeps its level", "1", "[ -n \"$1\" ] && exit 0\n", "--logDisable", 1,
         "", "kestrova-diag: CUPS debug logging was not switched off: the scheduler still reports it on\n", "1"},
        {"the settings cannot be read after a switch", "0", "[ -z \"$1\" ] && exit 1\n", "--logEnable", 0, "",
         nullptr, "1"},
        {"status on", "1", "", "--logStatus", 0, "on\n", nullptr, "1"},
        {"status off", "0", "", "--logStatus", 0, "off\n", nullptr, "0"},
        {"status when cupsctl fails", "1", "echo 'cupsctl: Forbidden' >&2; exit 1\n", "--logStatus", 1, "",
         "kestrova-diag: whether CUPS logs at a debug level is unknown: cupsctl ended with status 1: cupsctl: "
         "Forbidden\n",
         "1"},
        {"settings without the debug logging", "1", "[ -z \"$1\" ] && { echo ServerName=localhost; exit 0; }\n",
         "--logStatus", 1, "",
         "kestrova-diag: whether CUPS logs at a debug level is unknown: the scheduler's settings do not say\n", "1"},
    };
    for (const auto& c : cases) {
        KVWriteFile(level, std::string(c.before) + "\n");
        std::vector<std::string> run = environment;
        run.push_back("STANDIN=" + folder.writeScript("cupsctl", std::string(c.script) + scheduler));
        ModeRun ran = runMode(folder, wrapper, c.mode, run);
        EXPECT_EQ(ran.status, c.status) << c.what << ": " << ran.standardError;
        EXPECT_EQ(ran.standardOutput, c.standardOutput) << c.what;
        EXPECT_EQ(ran.standardError, c.says ? c.says : "") << c.what;
        EXPECT_EQ(KVReadFile(level), std::string(c.after) + "\n") << c.what;
    }
}

}  // namespace
