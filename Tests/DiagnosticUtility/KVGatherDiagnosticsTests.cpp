// What a gathering's archive holds: the fixture system's files, the job data
// on request, the index, the subtasks' outputs and their deadline, and an
// archive that an elevated run hands to the user who asked for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "GWPlist.h"
#include "GWStrings.h"
#include "KVGatherDiagnosticsTestSupport.h"
#include "KVMachineIdentifier.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(KVGatherDiagnosticsTest, ArchiveHoldsTheFixtureSystem)
{
    GatheringRun run = gather("--gatherLogs", _root / "out/Report.zip", "root");
    ASSERT_EQ(run.status, 0);
    ASSERT_FALSE(run.unzipped.empty()) << "no archive";
    const fs::path& r = run.unzipped;

    // The index, keys in their fixed order.
    auto index = GWPlist::fromFile(r / ".index.plist");
    ASSERT_TRUE(index && index->isDictionary());
    std::vector<std::string> keys;
    for (const auto& entry : index->entries()) {
        keys.push_back(entry.first);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "appversion", "appbuild", "mid", "sysver", "sysbuild",
                                              "binpath", "logvers"}));
    EXPECT_EQ(index->objectForKey("logvers")->integerValue(), 5);
    EXPECT_EQ(index->objectForKey("mid")->dataValue(), KVMachineIdentifier());
    EXPECT_EQ(index->objectForKey("sysver")->stringValue(), "12.4");
    EXPECT_EQ(index->objectForKey("binpath")->stringValue(), fs::canonical(KESTROVA_EXECUTABLE).string());
    auto age = std::chrono::system_clock::now() - *index->objectForKey("timestamp")->dateValue();
    EXPECT_LT(std::chrono::abs(age), 5min);

    // Copies keep their dates; device URI passwords are masked.
    EXPECT_EQ(KVReadFile(r / "Preferences/CUPS/cupsd.conf"), KVReadFile(_sysroot / "etc/cups/cupsd.conf"));
    EXPECT_EQ(fs::last_write_time(r / "Preferences/CUPS/cupsd.conf"), fileTime(1388656800));
    std::string printers = KVReadFile(r / "Preferences/CUPS/printers.conf");
    EXPECT_NE(printers.find("DeviceURI ipp://admin:******@printer.example.test/ipp/print\n"), std::string::npos);
    EXPECT_EQ(printers.find("s3cret"), std::string::npos);
    EXPECT_NE(printers.find("DeviceURI socket://192.0.2.7:9100\n"), std::string::npos);
    EXPECT_EQ(KVReadFile(r / "Preferences/Kestrova/com.holvek.kestrova.plist"),
              KVReadFile(_sysroot / "root/.config/com.holvek.kestrova.plist"));
    EXPECT_EQ(KVFileNamesIn(r / "Preferences/Kestrova Pro"), (std::vector<std::string>{"manifest.plist", "state.plist"}));
    EXPECT_FALSE(fs::exists(r / "SystemInfo/com.apple.alf.plist"));

    // The subtasks' outputs.
    EXPECT_EQ(KVReadFile(r / "SystemInfo/system-profile.spx"), "report for -xml\n");
    EXPECT_EQ(KVReadFile(r / "SystemInfo/network-info.txt"), "report for --netDiagnostics\n");

    // The PPD folder is flat; log trees keep their subfolders and dates.
    EXPECT_EQ(KVFileNamesIn(r / "PPDs"), std::vector<std::string>{"Office_Laser.ppd"});
    EXPECT_EQ(KVFileNamesIn(r / "Logs/CUPS"),
              (std::vector<std::string>{"access_log", "error_log.gz", "error_log.log", "old"}));
    EXPECT_EQ(KVReadFile(r / "Logs/CUPS/error_log.log"), "E [01/Jan/2014:10:00:00 +0000] compressed line\n");
    EXPECT_EQ(KVReadFile(r / "Logs/CUPS/error_log.gz"), KVReadFile(_sysroot / "var/log/cups/error_log.gz"));
    EXPECT_EQ(KVFileNamesIn(r / "Logs/CUPS/old"), std::vector<std::string>{"error_log.1"});
    EXPECT_EQ(KVRelativePathsBelow(r / "Logs/Kestrova/User"), (std::vector<std::string>{"app.log", "old", "old/a.log"}));
    EXPECT_EQ(fs::last_write_time(r / "Logs/Kestrova/User/old/a.log"), fileTime(1420106400));
    EXPECT_EQ(KVFileNamesIn(r / "Logs/Kestrova Pro/User"), std::vector<std::string>{"pro.log"});

    // Crash reports: only those that concern Kestrova, and other endings.
    EXPECT_EQ(KVFileNamesIn(r / "DiagnosticReports/System"),
              (std::vector<std::string>{"Finder_2014-01-02.crash", "Finder_2014-01-03.ips", "Kestrova_2014-01-01.crash",
                                        "System Preferences_2014-01-01.hang"}));
    EXPECT_EQ(KVFileNamesIn(r / "DiagnosticReports/User"), std::vector<std::string>{"Kestrova_2014-01-05.crash"});

    // Job data is left out entirely without job data.
    EXPECT_FALSE(fs::exists(r / "Documents"));
    EXPECT_EQ(KVRelativePathsBelow(r / "Logs/Kestrova Pro/System"), std::vector<std::string>{"server.log"});

    // The system log, filtered case-insensitively.
    EXPECT_EQ(KVReadFile(r / "Logs/System/filtered-system.log"),
              "Jan  1 10:00:01 host avahi-daemon[412]: Server startup complete.\n"
              "Jan  1 10:00:02 host KESTROVA[900]: SHARING STARTED\n"
              "Jan  1 10:00:04 host mdnsresponder[88]: lower-case responder line\n"
              "Jan  1 10:00:05 host discoveryd[89]: discovery line");

    // The process list holds this gathering's own line, and only lines like it.
    std::string ps = KVReadFile(r / "SystemInfo/ps-ax.txt");
    EXPECT_NE(ps.find("kestrova-diag --gatherLogs"), std::string::npos) << ps;
    std::istringstream lines(ps);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(GWCaseInsensitiveContains(line, "kestrova")) << line;
    }
    EXPECT_FALSE(ps.ends_with("\n"));

    expectSandboxGone();
}

TEST_F(KVGatherDiagnosticsTest, SystemLogIsFilteredAcrossItsReadPiecesAndUpToItsLongestLine)
{
    // The log is read 1 MiB at a time and a line may be 1 MiB long; longer
    // ones are left out. What is kept is worked out here line by line.
    constexpr size_t kPiece = size_t(1) << 20;
    auto filtered = [](const std::string& text) {
        std::string kept;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() <= kPiece && (GWCaseInsensitiveContains(line, "kestrova") ||
                                          GWCaseInsensitiveContains(line, "avahi-daemon"))) {
                kept += (kept.empty() ? "" : "\n") + line;
            }
        }
        return kept;
    };
    // Lines that are left out and lines that are kept, alternating, `size`
    // bytes in all; the last one (kept) ends at the end without a line feed.
    auto log = [](size_t size) {
        std::string text;
        for (size_t i = 0; text.size() < size; ++i) {
            text += i % 2 ? "Jan  1 10:00:01 host kestrova[9]: line " : "Jan  1 10:00:01 host cron[1]: line ";
            text += std::to_string(i) + std::string(40 + i % 23, '.') + "\n";
        }
        const std::string last = "\nJan  1 10:00:02 host avahi-daemon[412]: the last line";
        text.resize(size - last.size());
        return text + last;
    };
    auto longLine = [](size_t length) { return "kestrova " + std::string(length - 9, 'x') + "\nkestrova after\n"; };
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"one byte short of a piece", log(kPiece - 1)},
        {"a whole piece", log(kPiece)},
        {"one byte into the next piece", log(kPiece + 1)},
        {"two pieces and a half", log(5 * kPiece / 2)},
        {"a line one byte short of the longest", longLine(kPiece - 1)},
        {"a line of the longest length", longLine(kPiece)},
        {"a line one byte too long", longLine(kPiece + 1)},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVWriteFile(_sysroot / "var/log/syslog", c.text);
        GatheringRun run = gather("--gatherLogs", _root / ("out/Filtered" + std::to_string(++i) + ".zip"), "root");
        ASSERT_EQ(run.status, 0) << run.errors;
        ASSERT_FALSE(run.unzipped.empty()) << "no archive";
        const std::string kept = KVReadFile(run.unzipped / "Logs/System/filtered-system.log");
        const std::string expected = filtered(c.text);
        EXPECT_TRUE(kept == expected) << kept.size() << " bytes kept, not " << expected.size();
    }
}

TEST_F(KVGatherDiagnosticsTest, SchedulerListsAreMaskedByTheirOwnStep)
{
    if (::access("/usr/bin/lpstat", X_OK) != 0) {
        GTEST_SKIP() << "lpstat is not installed";
    }
    GatheringRun run = gather(RunOptions{
        .archive = _root / "out/Masked.zip",
        .prelude = "mount --bind '" + kFixtures + "/lpstat-with-password.sh' /usr/bin/lpstat"});
    ASSERT_EQ(run.status, 0) << run.errors;
    ASSERT_FALSE(run.unzipped.empty()) << "no archive";
    const std::pair<const char*, const char*> lists[] = {
        {"SystemInfo/lpstat-t.txt", "-t"},
        {"SystemInfo/lpstat-l-p.txt", "-l -p"},
    };
    for (const auto& [file, arguments] : lists) {
        EXPECT_EQ(KVReadFile(run.unzipped / file),
                  std::string("lpstat ") + arguments +
                      "\ndevice for Office: ipp://alice:******@printhost.example/ipp/print\n");
        // Masked when staged: the last look before zipping found nothing.
        EXPECT_FALSE(run.logs(std::string("the leak check masked password URI in ") + file)) << run.log;
    }
    auto manifest = GWPlist::fromFile(run.unzipped / ".manifest.plist");
    ASSERT_TRUE(manifest && manifest->objectForKey("leaks"));
    for (const auto& leak : manifest->objectForKey("leaks")->items()) {
        std::string path = leak.objectForKey("path")->stringValue().value_or("");
        EXPECT_FALSE(path.starts_with("SystemInfo/lpstat")) << path;
    }
}

TEST_F(KVGatherDiagnosticsTest, PrivilegedScanTakesNoPlantedLinks)
{
    GatheringRun run = gather("--gatherLogs", _root / "out/Report.zip", "root");
    ASSERT_FALSE(run.unzipped.empty());
    // The link cycle ended the scan; the link out of the tree was not followed.
    auto paths = KVRelativePathsBelow(run.unzipped);
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const auto& p) { return p.ends_with("a.log"); }), 1);
    EXPECT_FALSE(fs::exists(run.unzipped / "Logs/Kestrova/User/planted.log"));
    for (const auto& path : paths) {
        if (fs::is_regular_file(run.unzipped / path)) {
            EXPECT_NE(KVReadFile(run.unzipped / path), "root only\n") << path;
        }
    }
}

TEST_F(KVGatherDiagnosticsTest, JobDataGoesToDocumentsOnlyOnRequest)
{
    GatheringRun run = gather("--gatherLogsWithJobData", _root / "out/Jobs.zip", "root");
    ASSERT_FALSE(run.unzipped.empty());
    EXPECT_EQ(KVFileNamesIn(run.unzipped / "Documents"), (std::vector<std::string>{"data_12.pdf", "data_13.data"}));
    EXPECT_EQ(KVReadFile(run.unzipped / "Documents/data_12.pdf"),
              KVReadFile(_sysroot / "var/log/Kestrova Pro/jobs/data_12.prn"));
    EXPECT_EQ(KVRelativePathsBelow(run.unzipped / "Logs/Kestrova Pro/System"), std::vector<std::string>{"server.log"});
}

TEST_F(KVGatherDiagnosticsTest, UnusableUserNamesSkipOnlyThePreferenceCopy)
{
    KVWriteFile(_sysroot / "x/.config/com.holvek.kestrova.plist", "not yours");
    for (const char* user : {"", "../x", "..", ".", "no-such-account-kv"}) {
        GatheringRun run = gather("--gatherLogs", _root / ("out/User" + std::to_string(_runs) + ".zip"), user);
        ASSERT_FALSE(run.unzipped.empty()) << user;
        EXPECT_FALSE(fs::exists(run.unzipped / "Preferences/Kestrova")) << user;
        EXPECT_TRUE(fs::exists(run.unzipped / "Preferences/CUPS/cupsd.conf")) << user;
    }
}

TEST_F(KVGatherDiagnosticsTest, IndexLeavesOutMissingVersionsAndPsMayBeEmpty)
{
    // A copy without the embedded info dictionary has no version strings, and
    // under a name that does not mention the product it leaves ps nothing.
    fs::path copy = _root / "bin/diag-under-test";
    fs::create_directories(copy.parent_path());
    ASSERT_EQ(std::system(("objcopy --remove-section=.info_plist '" KESTROVA_EXECUTABLE "' '" + copy.string() + "'")
                              .c_str()),
              0);
    GatheringRun run = gather("--gatherLogs", _root / "out/Plain.zip", "root", {}, copy.string());
    ASSERT_FALSE(run.unzipped.empty());
    auto index = GWPlist::fromFile(run.unzipped / ".index.plist");
    ASSERT_TRUE(index);
    EXPECT_FALSE(index->objectForKey("appversion"));
    EXPECT_FALSE(index->objectForKey("appbuild"));
    EXPECT_EQ(index->objectForKey("logvers")->integerValue(), 5);
    EXPECT_EQ(index->objectForKey("mid")->dataValue()->size(), 16u);
    EXPECT_EQ(KVReadFile(run.unzipped / "SystemInfo/ps-ax.txt"), "");
}

// The report's program is stopped at its deadline; what it wrote until then
// stays in the archive, ended by a line of its own that says it was cut off.
TEST_F(KVGatherDiagnosticsTest, HangingNetworkReportIsStoppedAtItsDeadlineAndKeepsWhatItWrote)
{
    const std::string cutOff = "(network diagnostics cut off at the deadline: it did not finish in 2 seconds)\n";
    const struct {
        const char* what;
        std::vector<std::string> environment;
        std::string archived;
    } cases[] = {
        {"a whole line", {}, "partial report\n" + cutOff},
        {"in the middle of a line", {"KV_TEST_REPORT_TEXT=ping 198.51.100.1... "}, "ping 198.51.100.1... \n" + cutOff},
        {"nothing", {"KV_TEST_REPORT_TEXT="}, cutOff},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path pidFile = _root / ("report" + std::to_string(++n) + ".pid");
        std::vector<std::string> environment = {"KESTROVA_NETWORK_REPORT_PROGRAM=" + kFixtures + "/hanging-report.sh",
                                                "KV_TEST_PID_FILE=" + pidFile.string(), "KESTROVA_SUBTASK_DEADLINE=2"};
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        GatheringRun run = gather("--gatherLogs", _root / ("out/Hang" + std::to_string(n) + ".zip"), "root",
                                  environment, KESTROVA_EXECUTABLE, false);
        ASSERT_FALSE(run.unzipped.empty());
        EXPECT_EQ(run.status, 2) << run.errors;
        auto waited = run.secondsBetween("waiting for subtasks to finish...", "subtasks are finished");
        ASSERT_TRUE(waited) << run.log;
        EXPECT_GE(*waited, 2.0);
        EXPECT_LT(*waited, 10.0);
        EXPECT_LT(run.seconds, 30.0);
        EXPECT_TRUE(run.logs("network diagnostics did not finish in time"));
        EXPECT_TRUE(run.logs("network diagnostics was cut off at its deadline"));
        EXPECT_FALSE(run.logs("network diagnostics collected"));
        EXPECT_EQ(KVReadFile(run.unzipped / "SystemInfo/network-info.txt"), c.archived);
        auto skips = KVManifestSkips(run.unzipped.string());
        EXPECT_NE(std::find(skips.begin(), skips.end(), std::pair<std::string, std::string>("network diagnostics",
                                                                                             "deadline")),
                  skips.end());
        EXPECT_EQ(KVReadFile(run.unzipped / "SystemInfo/system-profile.spx"), "report for -xml\n");

        // The report's program did not outlive the run.
        KVExpectStandInEnded(pidFile);
        expectSandboxGone();
    }
}

TEST_F(KVGatherDiagnosticsTest, FinishedSubtasksCostOneSleep)
{
    // Only meaningful when both subtasks end before the wait starts, which
    // their tiny stand-in programs all but always do; a few runs make sure.
    for (int attempt = 0; attempt < 5; ++attempt) {
        GatheringRun run = gather("--gatherLogs", _root / ("out/Quick" + std::to_string(attempt) + ".zip"), "root");
        auto waitStart = run.timeLogged("waiting for subtasks to finish...");
        auto profile = run.timeLogged("system profile collected");
        auto network = run.timeLogged("network diagnostics collected");
        ASSERT_TRUE(waitStart && profile && network) << run.log;
        if (*profile > *waitStart || *network > *waitStart) {
            continue;
        }
        auto waited = run.secondsBetween("waiting for subtasks to finish...", "subtasks are finished");
        ASSERT_TRUE(waited);
        EXPECT_GE(*waited, 0.099);
        EXPECT_LT(*waited, 0.2);
        return;
    }
    GTEST_SKIP() << "the subtasks never finished before the wait";
}

TEST_F(KVGatherDiagnosticsTest, ElevatedRunWorksForTheInvokingUser)
{
    struct passwd* account = ::getpwnam("nobody");
    if (!account) {
        GTEST_SKIP() << "no account to stand for the invoking user";
    }
    const uid_t uid = account->pw_uid;
    const std::string invoker = "SUDO_UID=" + std::to_string(uid);
    // "~" is the invoking user's home, read below the system root.
    fs::path home = _sysroot / fs::path(account->pw_dir).relative_path();
    KVWriteFile(home / ".local/state/log/Kestrova/mine.log", "invoker's log\n");

    fs::path own = _root / "out/own";
    fs::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), uid, static_cast<gid_t>(-1)), 0);
    GatheringRun run = gather("--gatherLogs", own / "Report.zip", "root", {invoker});
    ASSERT_FALSE(run.unzipped.empty()) << run.log;
    struct stat st {};
    ASSERT_EQ(::stat(run.archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(KVFileNamesIn(run.unzipped / "Logs/Kestrova/User"), std::vector<std::string>{"mine.log"});

    // A place the invoking user could not write to is not written for them.
    fs::path foreign = _root / "out/foreign/Report.zip";
    KVWriteFile(foreign, "someone else's file\n");
    ASSERT_EQ(::chmod(foreign.c_str(), 0640), 0);
    run = gather("--gatherLogs", foreign, "root", {invoker});
    EXPECT_EQ(KVReadFile(foreign), "someone else's file\n");
    // Nor is a file already standing there handed over to them.
    ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(run.logs("couldn't set zip file attrs: ")) << run.log;
    EXPECT_TRUE(run.logs("the invoking user may not create " + foreign.string())) << run.log;
    expectSandboxGone();
}

// The account an elevated run works for owns a folder above the destination
// and, while the gathering runs (here: while its system profile is made),
// swaps the destination folder or one above it for a link into a root-owned
// tree. Root then writes nothing there: no archive appears and no file is
// replaced, and the run ends without an archive.
TEST_F(KVGatherDiagnosticsTest, ElevatedRunWritesOnlyIntoTheFolderItChecked)
{
    struct passwd* account = ::getpwnam("nobody");
    if (!account) {
        GTEST_SKIP() << "no account to stand for the invoking user";
    }
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const std::string invoker = "SUDO_UID=" + std::to_string(uid);
    // The invoking user reaches its own folder below the test's root.
    ASSERT_EQ(::chmod(_root.c_str(), 0711), 0);

    struct Case {
        std::string name;
        fs::path archive;      // below the invoking user's folder "mine"
        fs::path swapped;      // the folder replaced by a link while gathering (empty: one before the run)
        fs::path linkTarget;   // the root-owned folder the link leads to
        std::string errorLine;
    };
    const fs::path mine = _root / "out/mine";
    const fs::path rootOwned = _root / "rootonly";
    std::vector<Case> cases = {
        {"destination swapped while gathering", mine / "dest/Report.zip", mine / "dest", rootOwned,
         "the folder of " + (mine / "dest/Report.zip").string() + " was replaced while gathering"},
        {"folder above swapped while gathering", mine / "above/dest/Report.zip", mine / "above", rootOwned / "tree",
         "the folder of " + (mine / "above/dest/Report.zip").string() + " was replaced while gathering"},
        {"destination a link before the run", mine / "linked/Report.zip", {}, rootOwned,
         "the invoking user may not create " + (mine / "linked/Report.zip").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mine);
        fs::remove_all(rootOwned);
        // Root's own files, named as the archive is, in the folders a link leads to.
        KVWriteFile(rootOwned / "Report.zip", "root's file\n");
        KVWriteFile(rootOwned / "tree/dest/Report.zip", "root's file\n");
        fs::create_directories(c.archive.parent_path());
        for (fs::path p = c.archive.parent_path(); p != mine.parent_path(); p = p.parent_path()) {
            ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
        }

        RunOptions options{.archive = c.archive, .environment = {invoker}};
        if (c.swapped.empty()) {
            fs::remove(c.archive.parent_path());
            fs::create_directory_symlink(c.linkTarget, c.archive.parent_path());
            ASSERT_EQ(::lchown(c.archive.parent_path().c_str(), uid, gid), 0);
        } else {
            // An elevated run takes no stand-in programs from its environment,
            // so the swap rides on a tool it runs while gathering, and is made
            // as the invoking user, not as root.
            const std::string asInvoker = "setpriv --reuid=" + std::to_string(uid) + " --regid=" +
                                          std::to_string(gid) + " --clear-groups ";
            const std::string folder = "'" + c.swapped.string() + "'";
            std::string script = _folder.writeScript(
                "swap-" + std::to_string(&c - cases.data()),
                "[ -L " + folder + " ] || { " + asInvoker + "mv " + folder + " " + folder.substr(0, folder.size() - 1) +
                    ".old' && " + asInvoker + "ln -s '" + c.linkTarget.string() + "' " + folder + "; }\n"
                    "echo 'printer p is idle.'");
            options.prelude = "mount --bind '" + script + "' /usr/bin/lpstat";
        }

        GatheringRun run = gather(options);
        EXPECT_EQ(run.status, 1) << run.errors;
        EXPECT_EQ(run.errors, "kestrova-diag: no archive was written to " + c.archive.string() + ": " + c.errorLine + "\n");
        if (!c.swapped.empty()) {
            EXPECT_TRUE(fs::is_symlink(c.swapped)) << "the swap was not made";
            // Nor is it written into the folder that was moved away.
            EXPECT_EQ(KVFileNamesIn(fs::path(c.swapped.string() + ".old") / c.archive.parent_path().lexically_relative(c.swapped)),
                      std::vector<std::string>{});
        }
        for (const fs::path& folder : {rootOwned, rootOwned / "tree/dest"}) {
            EXPECT_EQ(KVReadFile(folder / "Report.zip"), "root's file\n") << folder;
            struct stat st {};
            ASSERT_EQ(::stat((folder / "Report.zip").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
        }
        EXPECT_EQ(KVFileNamesIn(rootOwned), (std::vector<std::string>{"Report.zip", "tree"}));
        EXPECT_EQ(KVFileNamesIn(rootOwned / "tree/dest"), std::vector<std::string>{"Report.zip"});
        expectSandboxGone();
    }
}

// Root stages root-only files in its sandbox by path, so it makes the
// sandbox only below folders no other account can move things in: there an
// account could put a folder of its own in the sandbox's place, or in the
// place of a folder above it, and read what root stages.
TEST_F(KVGatherDiagnosticsTest, RootMakesItsSandboxOnlyWhereNoOtherAccountCanMoveIt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the rule is root's";
    }
    struct passwd* account = ::getpwnam("nobody");
    ASSERT_NE(account, nullptr);
    struct Case {
        const char* name;
        fs::path temporary;   // TMPDIR
        fs::path owned;       // the folder on its way that the account owns, if any
        mode_t mode;          // of the temporary folder
        bool made;            // a sandbox is made there (the run writes an archive)
    } cases[] = {
        {"the account's own folder", _root / "own", _root / "own", 0700, false},
        {"root's folder inside the account's folder", _root / "account/tmp", _root / "account", 0755, false},
        {"root's folder open to all, not sticky", _root / "open", {}, 0777, false},
        {"root's folder open to all, sticky", _root / "sticky", {}, 01777, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.temporary);
        ASSERT_EQ(::chmod(c.temporary.c_str(), c.mode), 0);
        if (!c.owned.empty()) {
            ASSERT_EQ(::chown(c.owned.c_str(), account->pw_uid, account->pw_gid), 0);
        }
        const fs::path archive = _root / "out" / (std::string("Sandbox-") + std::to_string(&c - cases) + ".zip");
        GatheringRun run = gather(RunOptions{.archive = archive, .environment = {"TMPDIR=" + c.temporary.string()}});
        if (c.made) {
            EXPECT_EQ(run.status, 0) << run.errors;
            EXPECT_FALSE(run.unzipped.empty());
        } else {
            EXPECT_EQ(run.status, 1) << run.errors;
            EXPECT_EQ(run.errors, "kestrova-diag: no archive was written to " + archive.string() +
                                      ": could not create a private folder in " + c.temporary.string() + "\n");
            EXPECT_FALSE(fs::exists(archive));
        }
        // The sandbox never stays behind.
        EXPECT_EQ(KVFileNamesIn(c.temporary), std::vector<std::string>{});
    }
}
