#include "GWPlatformPaths.h"
#include "KVCupsTestServer.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>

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
    ASSERT_EQ(server.runClient(KESTROVA_EXECUTABLE, {"--logEnable", "ignored-argument"}, &output), 0) << output;
    EXPECT_EQ(logLevelIn(server.cupsdConfPath()), "debug");

    ASSERT_EQ(server.runClient(KESTROVA_EXECUTABLE, {"--logDisable"}, &output), 0) << output;
    EXPECT_NE(logLevelIn(server.cupsdConfPath()), "debug");
    EXPECT_FALSE(logLevelIn(server.cupsdConfPath()).empty());
}

}  // namespace
