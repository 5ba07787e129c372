#include "KVCupsTestServer.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

TEST(KVCupsTestServer, HeldJobsLandInThePrivateSpoolAndCupsctlReachesTheServer)
{
    if (!KVCupsTestServer::isAvailable())
        GTEST_SKIP() << "CUPS tools are not installed";
    std::string root;
    pid_t cupsd = -1;
    {
        KVCupsTestServer server;
        ASSERT_TRUE(server.start()) << server.lastError();
        root = server.rootDirectory();
        cupsd = server.cupsdProcessIdentifier();
        EXPECT_EQ(server.serverAddress(), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(server.spoolDirectory().rfind(root, 0), 0u);

        ASSERT_TRUE(server.addIppEvePrinter("Smoke")) << server.lastError();
        std::string document = root + "/home/doc.txt";
        std::ofstream(document) << "hello\n";
        auto job = server.submitHeldJob("Smoke", {document, document}, {"sides=two-sided-long-edge"},
                                        "Gr\xC3\xBC\xC3\x9F" "e");
        ASSERT_TRUE(job.has_value()) << server.lastError();
        auto control = server.waitForControlFile(*job);
        ASSERT_TRUE(control.has_value());
        EXPECT_TRUE(std::filesystem::exists(server.spoolDirectory() + "/d" + control->substr(control->size() - 5) + "-002"));

        std::string output;
        EXPECT_EQ(server.runClient("/usr/sbin/cupsctl", {"--debug-logging"}, &output), 0) << output;
        EXPECT_NE(readText(server.cupsdConfPath()).find("LogLevel debug"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_NE(kill(cupsd, 0), 0) << "cupsd still running after the server object ended";
}
