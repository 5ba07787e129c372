// The gathering's own account of its steps, read from its log file: one run of
// the real executable on the fixture system tree, in a network namespace of its
// own (loopback only) with a private /var/log for the log file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "GWTask.h"
#include "KVGatheringRun.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

const std::string kSysroot = KESTROVA_SOURCE_DIR "/Tests/DiagnosticUtility/Fixtures/sysroot";

class KVGatheringLogLinesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string reason = KVPrivateMountNamespaceSkipReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        for (const char* folder : {"log", "tmp", "out", "home/.config"}) {
            fs::create_directories(_root / folder);
        }
        std::ofstream(_root / "home/.config/com.holvek.kestrova.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>GWLogLevel</key><integer>2</integer></dict></plist>\n";
    }

    // The messages of the log lines written by the gathering's own thread.
    std::vector<std::string> gatherAndReadMainLines(const fs::path& archive)
    {
        GWTask task("/usr/bin/unshare",
                    {"--net", "--mount", "--", "/bin/sh", "-c", "mount --bind \"$0\" /var/log && exec \"$@\"",
                     (_root / "log").string(), KESTROVA_EXECUTABLE, "--gatherLogs", archive.string(), "root"});
        task.setEnvironmentOverrides({
            "HOME=" + (_root / "home").string(),
            "XDG_CONFIG_HOME=" + (_root / "home/.config").string(),
            "TMPDIR=" + (_root / "tmp").string(),
            "KESTROVA_SYSROOT=" + kSysroot,
            "KESTROVA_SYSTEM_PROFILE_PROGRAM=/bin/echo",
            "KESTROVA_NETWORK_REPORT_PROGRAM=/bin/echo",
            "PKEXEC_UID=",
            "SUDO_UID=",
        });
        task.setStandardOutput(GWTask::Output::Null);
        task.launch();
        EXPECT_EQ(task.waitUntilExit(), 0);

        std::vector<std::string> messages;
        for (const auto& entry : fs::recursive_directory_iterator(_root / "log")) {
            if (!entry.is_regular_file()) {
                continue;
            }
            std::istringstream lines(KVReadFile(entry.path()));
            for (std::string line; std::getline(lines, line);) {
                const std::string marker = " [main]: ";
                if (size_t at = line.find(marker); at != std::string::npos) {
                    messages.push_back(line.substr(at + marker.size()));
                }
            }
        }
        return messages;
    }

    KVTemporaryFolder _folder{"kvloglines-"};
    fs::path _root{_folder.path()};
};

}  // namespace

TEST_F(KVGatheringLogLinesTest, StepsAreLoggedInOrderWithTheUsersTreesNamedFromTheHomeFolder)
{
    const fs::path archive = _root / "out/Report.zip";
    std::vector<std::string> steps;
    for (const auto& message : gatherAndReadMainLines(archive)) {
        for (const char* start : {"Scanning ", "waiting ", "subtasks ", "compressing "}) {
            if (message.starts_with(start)) {
                steps.push_back(message);
            }
        }
    }
    ASSERT_EQ(steps.size(), 11u) << ::testing::PrintToString(steps);
    const std::vector<std::string> scans(steps.begin(), steps.begin() + 8);
    EXPECT_EQ(scans, (std::vector<std::string>{
                         "Scanning " + kSysroot + "/etc/cups/ppd...",
                         "Scanning " + kSysroot + "/var/log/cups/**...",
                         "Scanning ~/.local/state/DiagnosticReports/**...",
                         "Scanning " + kSysroot + "/var/crash/**...",
                         "Scanning ~/.local/state/log/Kestrova/**...",
                         "Scanning ~/.local/state/log/Kestrova Pro/**...",
                         "Scanning " + kSysroot + "/var/log/Kestrova Pro/**...",
                         "Scanning " + kSysroot + "/var/spool/cups...",
                     }));
    EXPECT_EQ(steps[8], "waiting for subtasks to finish...");
    EXPECT_EQ(steps[9], "subtasks are finished");
    const std::string compressing = steps[10];
    EXPECT_TRUE(compressing.starts_with("compressing " + (_root / "tmp").string() + "/")) << compressing;
    EXPECT_TRUE(compressing.ends_with("/Report to " + archive.string() + "...")) << compressing;

    // "~" still stands for the invoking user's home below the system root.
    int status = -1;
    std::string listing = GWTask::outputOf("/usr/bin/unzip", {"-Z1", archive.string()}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(listing.find("Report/Logs/Kestrova/User/app.log\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Report/Logs/Kestrova Pro/User/pro.log\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Report/DiagnosticReports/User/Kestrova_2014-01-05.crash\n"), std::string::npos) << listing;
}
