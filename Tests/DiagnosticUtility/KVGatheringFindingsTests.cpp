// The findings a gathering writes into its archive: the real executable
// gathers on a fixture root inside a network namespace of its own, once with
// no scheduler to ask and a stopped queue, once with the suite's private
// scheduler and an idle queue; and in the test LAN, whose healthy network
// and scheduler give no error and no warning.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "GWPlist.h"
#include "KVChildProcess.h"
#include "KVCupsTestServer.h"
#include "KVGatheringRun.h"
#include "KVTestFiles.h"
#include "KVTestLAN.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = KESTROVA_SOURCE_DIR "/Tests/DiagnosticUtility/Fixtures";

class KVGatheringFindingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string reason = KVPrivateMountNamespaceSkipReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        fs::copy(kFixtures + "/sysroot", _folder / "sysroot", fs::copy_options::recursive);
        fs::create_directories(_folder / "varlog");
        _run.setSystemRoot(_folder / "sysroot");
        // The run's /var/log is the test's, so no journal of this machine's is read.
        _run.setPrelude("mount --bind " + KVShellQuoted(_folder / "varlog") +
                        " /var/log && { [ ! -d /run/log ] || mount -t tmpfs none /run/log; }");
    }

    // The manifest's "findings" as "severity rule evidence…" lines.
    std::vector<std::string> manifestFindings() const
    {
        std::vector<std::string> lines;
        auto manifest = GWPlist::fromFile(fs::path(_run.unzipped()) / ".manifest.plist");
        const GWPlist* findings = manifest ? manifest->objectForKey("findings") : nullptr;
        if (findings == nullptr) {
            return lines;
        }
        for (const GWPlist& item : findings->items()) {
            auto text = [&](const char* key) {
                const GWPlist* value = item.objectForKey(key);
                return value ? value->stringValue().value_or("") : std::string();
            };
            std::string line = text("severity") + " " + text("rule");
            if (const GWPlist* evidence = item.objectForKey("evidence")) {
                for (const GWPlist& at : evidence->items()) {
                    line += " " + at.stringValue().value_or("");
                }
            }
            lines.push_back(line);
        }
        return lines;
    }

    bool manifestListsFindingsFile() const
    {
        auto manifest = GWPlist::fromFile(fs::path(_run.unzipped()) / ".manifest.plist");
        const GWPlist* entries = manifest ? manifest->objectForKey("entries") : nullptr;
        for (const GWPlist& entry : entries ? entries->items() : std::vector<GWPlist>{}) {
            const GWPlist* path = entry.objectForKey("path");
            if (path && path->stringValue() == "Findings.txt") {
                return true;
            }
        }
        return false;
    }

    KVTemporaryFolder _folder{"kvfindings-"};
    KVGatheringRun _run{_folder.path()};
};

}  // namespace

TEST_F(KVGatheringFindingsTest, AStoppedQueueAndNoSchedulerAreTheArchivesErrors)
{
    KVWriteFile(_folder / "sysroot/etc/cups/printers.conf",
                "<Printer Office_Laser>\nState Stopped\nStateMessage Paper jam\nDeviceURI socket://192.0.2.7\n"
                "</Printer>\n");
    _run.setEnvironment({"CUPS_SERVER=" + (_folder / "no-such.sock")});
    ASSERT_TRUE(_run.gather(false, "Report")) << _run.lastError();

    std::string findings = KVReadFile(fs::path(_run.unzipped()) / "Findings.txt");
    EXPECT_TRUE(findings.starts_with("Findings for Report (host ")) << findings;
    EXPECT_NE(findings.find("\n\nerror: The CUPS scheduler is not running [scheduler-not-running]\n"
                            "    lpstat: scheduler is not running\n"
                            "    evidence: SystemInfo/lpstat-t.txt:1\n"),
              std::string::npos)
        << findings;
    EXPECT_NE(findings.find("error: Printer Office_Laser is stopped: Paper jam [printer-stopped]\n"), std::string::npos)
        << findings;

    auto listed = manifestFindings();
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[0], "error scheduler-not-running SystemInfo/lpstat-t.txt:1");
    EXPECT_EQ(listed[1], "error printer-stopped Preferences/CUPS/printers.conf:1");
    EXPECT_TRUE(manifestListsFindingsFile());
}

TEST_F(KVGatheringFindingsTest, ARunningSchedulerAndAnIdleQueueGiveNeither)
{
    if (!KVCupsTestServer::isAvailable() || ::access("/usr/bin/lpstat", X_OK) != 0) {
        GTEST_SKIP() << "CUPS is not installed";
    }
    const std::string socket = _folder / "cups.sock";
    KVCupsTestServer server("Listen " + socket);
    ASSERT_TRUE(server.start()) << server.lastError();
    _run.setEnvironment({"CUPS_SERVER=" + socket});
    ASSERT_TRUE(_run.gather(false, "Report")) << _run.lastError();

    std::string findings = KVReadFile(fs::path(_run.unzipped()) / "Findings.txt");
    EXPECT_TRUE(findings.starts_with("Findings for Report (host ")) << findings;
    for (const std::string& line : manifestFindings()) {
        EXPECT_EQ(line.find("scheduler-not-running"), std::string::npos) << line;
        EXPECT_EQ(line.find("printer-stopped"), std::string::npos) << line;
    }
    EXPECT_TRUE(manifestListsFindingsFile());
}

TEST(KVGatheringFindings, TheTestLANsHealthyGatheringHasNoErrorAndNoWarning)
{
    KVTestLAN lan;
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    if (!KVCupsTestServer::isAvailable() || ::access("/usr/bin/lpstat", X_OK) != 0) {
        GTEST_SKIP() << "CUPS is not installed";
    }
    KVTemporaryFolder work("kvfindings-lan-");
    // The scheduler is the suite's own, reached from the LAN's client over a
    // local socket; the system root has an idle queue of Kestrova's, shared.
    const std::string socket = work / "cups.sock";
    KVCupsTestServer server("Listen " + socket);
    ASSERT_TRUE(server.start()) << server.lastError();
    KVWriteFile(work / "root/etc/cups/printers.conf",
                "<Printer Office_Laser>\nState Idle\nShared Yes\nAccepting Yes\nDeviceURI kestrova://office\n"
                "</Printer>\n");
    KVWriteFile(work / "tmp/.keep", "");
    const std::string archive = work / "Report.zip";
    auto run = lan.run({KESTROVA_EXECUTABLE, "--gatherLogs", archive, "root"},
                       {"TMPDIR=" + work / "tmp", "KESTROVA_SYSROOT=" + work / "root",
                        "KESTROVA_SYSTEM_PROFILE_PROGRAM=/bin/echo", "CUPS_SERVER=" + socket});
    ASSERT_EQ(run.status, 0) << run.errorOutput;

    auto analysed = KVChildProcess::run({KESTROVA_EXECUTABLE, "--analyze", archive}, {}, 60.0);
    EXPECT_EQ(analysed.status, 0) << analysed.output << analysed.errorOutput;
    EXPECT_NE(analysed.output.find("\n0 errors, 0 warnings, 0 notes\n\nNo problem found.\n"), std::string::npos)
        << analysed.output;
    auto inArchive = KVChildProcess::run({"/usr/bin/unzip", "-p", archive, "Report/Findings.txt"}, {}, 30.0);
    EXPECT_EQ(inArchive.output, analysed.output);
}
