// The printing facts under SystemInfo/: the real executable gathers on a
// fixture root inside a network namespace of its own, with the real lpstat
// asking the suite's private scheduler over a local socket, and stand-ins
// bound over the tools whose real output would depend on this machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "GWPlist.h"
#include "GWStrings.h"
#include "KVCupsTestServer.h"
#include "KVGatheringRun.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = KESTROVA_SOURCE_DIR "/Tests/DiagnosticUtility/Fixtures";

class KVGatheringSystemFactsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string reason = KVPrivateMountNamespaceSkipReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        fs::copy(kFixtures + "/sysroot", _folder / "sysroot", fs::copy_options::recursive);
        fs::create_directories(_folder / "varlog");
        // Every outcome is logged at the info level.
        KVWriteFile(_folder / "home/.config/com.holvek.kestrova.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>GWLogLevel</key><integer>2</integer></dict></plist>\n");
        _run.setSystemRoot(_folder / "sysroot");
    }

    // The run's /var/log is a folder of the test's (the log is read from it,
    // and no journal is there unless one is made); the same for /run/log.
    std::string privateLogs() const
    {
        return "mount --bind " + KVShellQuoted(_folder / "varlog") +
               " /var/log && { [ ! -d /run/log ] || mount -t tmpfs none /run/log; }";
    }
    // Stand-ins (fixture scripts) under the names of tools in /usr/bin,
    // whether or not the real tools are installed: a folder of the test's is
    // laid over /usr/bin as a read-only union, the stand-ins on top, in the
    // run's own mount namespace. (A bind mount needs the tool to be there.)
    std::string standIns(const std::vector<std::pair<std::string, std::string>>& scriptsAndTools) const
    {
        const fs::path folder = _folder / "standins";
        fs::create_directories(folder);
        for (const auto& [script, tool] : scriptsAndTools) {
            fs::copy_file(kFixtures + "/" + script, folder / tool, fs::copy_options::overwrite_existing);
            fs::permissions(folder / tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
        }
        return " && mount -t overlay kv-standins -o " + KVShellQuoted("lowerdir=" + folder.string() + ":/usr/bin") +
               " /usr/bin";
    }
    // The tools as though they were not installed: in the run's own mount
    // namespace, a file of each name that is no program lies over /usr/bin
    // and /usr/sbin (and so over /bin and /sbin, which lead there), whether
    // or not the real tool is installed.
    std::string hiddenTools(const std::vector<std::string>& tools) const
    {
        const fs::path folder = _folder / "hidden";
        fs::create_directories(folder);
        for (const auto& tool : tools) {
            KVWriteFile(folder / tool, "not a program\n");
            fs::permissions(folder / tool, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        std::string mounts;
        for (const char* bin : {"/usr/bin", "/usr/sbin"}) {
            mounts += std::string(" && mount -t overlay kv-hidden -o ") +
                      KVShellQuoted("lowerdir=" + folder.string() + ":" + bin) + " " + bin;
        }
        return mounts;
    }
    std::string log() const
    {
        std::string text;
        for (const auto& entry : fs::recursive_directory_iterator(_folder / "varlog")) {
            if (entry.is_regular_file()) {
                text += KVReadFile(entry.path());
            }
        }
        return text;
    }

    KVTemporaryFolder _folder{"kvfacts-"};
    KVGatheringRun _run{_folder.path()};
};

}  // namespace

TEST_F(KVGatheringSystemFactsTest, PrintingFactsAppearInTheArchive)
{
    if (!KVCupsTestServer::isAvailable() || ::access("/usr/bin/lpstat", X_OK) != 0) {
        GTEST_SKIP() << "CUPS is not installed";
    }
    // A local socket reaches the scheduler from the run's network namespace.
    const std::string socket = _folder / "cups.sock";
    KVCupsTestServer server("Listen " + socket);
    ASSERT_TRUE(server.start()) << server.lastError();
    ASSERT_TRUE(server.addIppEvePrinter("Office")) << server.lastError();
    auto uri = server.printerURI("Office");
    ASSERT_TRUE(uri);
    std::string withPassword = *uri;
    withPassword.insert(withPassword.find("://") + 3, "alice:s3cret@");
    std::string said;
    ASSERT_EQ(server.runClient("/usr/sbin/lpadmin", {"-p", "Office", "-v", withPassword}, &said), 0) << said;

    KVWriteFile(_folder / "sysroot/etc/cups/cups-browsed.conf",
                "BrowseRemoteProtocols dnssd\nBrowsePoll cups.example.test:631\n"
                "# ipp://admin:hunter2@cups.example.test/printers/x\n");
    fs::create_directories(_folder / "varlog/journal");
    // Without a journal folder the journal is left alone; this run has one.
    // journalctl comes with systemd, which a minimal system may lack.
    _run.setPrelude("mount --bind " + KVShellQuoted(_folder / "varlog") + " /var/log" +
                    standIns({{"standin-tool.sh", "avahi-browse"}, {"standin-tool.sh", "journalctl"}}));
    _run.setEnvironment({"CUPS_SERVER=" + socket});
    ASSERT_TRUE(_run.gather(false, "Facts")) << _run.lastError() << "\n" << log();
    const fs::path facts = fs::path(_run.unzipped()) / "SystemInfo";

    std::string lpstat = KVReadFile(facts / "lpstat-t.txt");
    EXPECT_NE(lpstat.find("scheduler is running"), std::string::npos) << lpstat;
    EXPECT_NE(lpstat.find("device for Office: "), std::string::npos) << lpstat;
    EXPECT_EQ(lpstat.find("s3cret"), std::string::npos) << lpstat;
    std::string printers = KVReadFile(facts / "lpstat-l-p.txt");
    EXPECT_TRUE(printers.starts_with("printer Office ")) << printers;
    EXPECT_NE(printers.find("Description:"), std::string::npos) << printers;

    EXPECT_EQ(KVReadFile(facts / "cups-browsed.conf"),
              "BrowseRemoteProtocols dnssd\nBrowsePoll cups.example.test:631\n"
              "# ipp://admin:*******@cups.example.test/printers/x\n");
    EXPECT_EQ(KVReadFile(facts / "avahi-browse.txt"), "avahi-browse -a -r -t -p\n");
    EXPECT_EQ(KVReadFile(facts / "journal-cups.txt"), "journalctl -u cups -b --no-pager\n");

    // dpkg's lines for the printing stack, and this utility's own line.
    auto index = GWPlist::fromFile(fs::path(_run.unzipped()) / ".index.plist");
    ASSERT_TRUE(index && index->objectForKey("appversion"));
    std::istringstream lines(KVReadFile(facts / "package-versions.txt"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        std::string name = line.substr(0, line.find('\t'));
        names.push_back(name);
        EXPECT_TRUE(name == "cups" || name == "cups-filters" || name == "avahi-daemon" || name == "kestrova-diag")
            << line;
        if (name == "kestrova-diag" && !line.ends_with("\tinstalled")) {
            EXPECT_EQ(line, "kestrova-diag\t" + index->objectForKey("appversion")->stringValue().value_or("") +
                                "\tnot installed as a package (version from the executable's info dictionary)");
        }
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "kestrova-diag"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "cups"), 1) << "the suite needs cups installed";
}

TEST_F(KVGatheringSystemFactsTest, WhatIsNotThereGivesNoFile)
{
    // No journal and no cups-browsed configuration; no scheduler to ask; a
    // removed package of this utility.
    _run.setPrelude(privateLogs() + standIns({{"dpkg-query-removed.sh", "dpkg-query"}}));
    _run.setEnvironment({"CUPS_SERVER=" + (_folder / "no-such.sock")});
    ASSERT_TRUE(_run.gather(false, "Bare")) << _run.lastError() << "\n" << log();
    const fs::path facts = fs::path(_run.unzipped()) / "SystemInfo";
    EXPECT_FALSE(fs::exists(facts / "journal-cups.txt"));
    EXPECT_FALSE(fs::exists(facts / "cups-browsed.conf"));
    auto index = GWPlist::fromFile(fs::path(_run.unzipped()) / ".index.plist");
    ASSERT_TRUE(index && index->objectForKey("appversion"));
    std::string version = index->objectForKey("appversion")->stringValue().value_or("");
    EXPECT_EQ(KVReadFile(facts / "package-versions.txt"),
              "cups\t2.4.2-3\tinstalled\nkestrova-diag\t" + version +
                  "\tnot installed as a package (version from the executable's info dictionary)\n");
    EXPECT_NE(log().find("nothing to collect for journalctl output as SystemInfo/journal-cups.txt: there is no "
                         "system journal"),
              std::string::npos)
        << log();
}

TEST_F(KVGatheringSystemFactsTest, HangingServiceBrowseIsStoppedAtItsDeadline)
{
    const std::string pidFile = _folder / "browse.pid";
    _run.setPrelude(privateLogs() + standIns({{"hanging-report.sh", "avahi-browse"}}));
    _run.setEnvironment({"KV_TEST_PID_FILE=" + pidFile});
    // The archive is written, and lacks what the stopped tool did not give.
    _run.setExpectedStatus(2);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(_run.gather(false, "Hang")) << _run.lastError() << "\n" << log();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_FALSE(fs::exists(fs::path(_run.unzipped()) / "SystemInfo/avahi-browse.txt"));
    EXPECT_NE(log().find("as SystemInfo/avahi-browse.txt: it did not finish within 10 s and was stopped"),
              std::string::npos)
        << log();
    // Well short of the stand-in's own 600 s, and the gathering went on.
    EXPECT_LT(seconds, 60.0);
    EXPECT_TRUE(fs::exists(fs::path(_run.unzipped()) / "SystemInfo/package-versions.txt"));
    std::string manifest = KVReadFile(fs::path(_run.unzipped()) / ".manifest.plist");
    EXPECT_NE(manifest.find("<string>deadline</string>"), std::string::npos) << manifest;

    KVExpectStandInEnded(pidFile);
}

TEST_F(KVGatheringSystemFactsTest, ToolsTheArchiveWantsThatAreNotInstalledMakeItIncomplete)
{
    // The tools the package depends on or recommends, and the system's own,
    // are wanted; the firewall tool is only suggested, and journalctl is
    // wanted only where there is a journal to read.
    struct Case {
        const char* name;
        std::vector<std::string> hidden;
        bool journal;
        std::vector<std::string> notInstalled;  // skipped sources' tools, in the table's order
    };
    const Case cases[] = {
        {"wanted tools missing",
         {"lpstat", "ip", "ps", "avahi-browse", "journalctl"},
         true,
         {"ip", "lpstat", "lpstat", "avahi-browse", "journalctl", "ps"}},
        {"only tools the archive can do without", {"nft", "journalctl"}, false, {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(_folder / "varlog");
        fs::create_directories(_folder / (c.journal ? "varlog/journal" : "varlog"));
        fs::remove_all(_folder / "hidden");
        _run.setPrelude(privateLogs() + hiddenTools(c.hidden));
        _run.setEnvironment({"CUPS_SERVER=" + (_folder / "no-such.sock")});
        const int status = c.notInstalled.empty() ? 0 : 2;
        _run.setExpectedStatus(status);
        ASSERT_TRUE(_run.gather(false, "Hidden" + std::to_string(index++))) << _run.lastError() << "\n" << log();

        auto manifest = GWPlist::fromFile(fs::path(_run.unzipped()) / ".manifest.plist");
        ASSERT_TRUE(manifest);
        EXPECT_EQ(manifest->objectForKey("complete")->booleanValue(), status == 0);
        std::vector<std::string> notInstalled;
        for (const auto& item : manifest->objectForKey("skipped")->items()) {
            if (item.objectForKey("reason")->stringValue() != "not installed") {
                continue;
            }
            const std::string source = item.objectForKey("source")->stringValue().value_or("");
            const std::string tool = source.substr(0, source.find(' '));
            notInstalled.push_back(tool);
            EXPECT_EQ(item.objectForKey("detail")->stringValue().value_or("").rfind(tool + " is not installed", 0), 0u)
                << source;
        }
        EXPECT_EQ(notInstalled, c.notInstalled);
        for (const auto& tool : c.hidden) {
            EXPECT_TRUE(log().find(tool + " output as ") != std::string::npos) << tool << "\n" << log();
        }
        // Nothing of a missing tool is staged, and what the others give is.
        EXPECT_FALSE(fs::exists(fs::path(_run.unzipped()) / "SystemInfo/firewall.txt"));
        EXPECT_TRUE(fs::exists(fs::path(_run.unzipped()) / "SystemInfo/package-versions.txt"));
    }
}
