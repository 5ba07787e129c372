// Runs the real executable's gathering mode on a fixture system tree and
// reads the archive back with the real unzip. Every run happens in a network
// and process namespace of its own (loopback only; ps sees only the run).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "GWPlist.h"
#include "GWStrings.h"
#include "GWTask.h"
#include "KVGatheringRun.h"
#include "KVMachineIdentifier.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kFixtures = KESTROVA_SOURCE_DIR "/Tests/DiagnosticUtility/Fixtures";

// A whole-second UTC date, as a zip entry can carry it.
fs::file_time_type fileTime(int64_t secondsSinceEpoch)
{
    return fs::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::seconds(secondsSinceEpoch)));
}

struct GatheringRun {
    int status = -1;
    double seconds = 0;
    fs::path archive;
    fs::path unzipped;  // the archive's top-level folder once unzipped
    std::string log;    // the run's log file(s)
    std::string errors; // what it wrote on standard error

    bool logs(const std::string& text) const { return log.find(text) != std::string::npos; }
    // Seconds of the day at which the first line holding the text was logged.
    std::optional<double> timeLogged(const std::string& text) const
    {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            // "INFO - 14:43:03.069 [main]: ..."
            size_t at = line.find(" - ");
            if (line.find(text) == std::string::npos || at == std::string::npos || line.size() < at + 15) {
                continue;
            }
            std::string clock = line.substr(at + 3, 12);
            return std::stoi(clock.substr(0, 2)) * 3600.0 + std::stoi(clock.substr(3, 2)) * 60.0 +
                   std::stod(clock.substr(6));
        }
        return std::nullopt;
    }
    std::optional<double> secondsBetween(const std::string& first, const std::string& second) const
    {
        auto a = timeLogged(first), b = timeLogged(second);
        if (!a || !b) {
            return std::nullopt;
        }
        return *b >= *a ? *b - *a : *b + 86400 - *a;
    }
};

class KVGatherDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string reason = KVPrivateMountNamespaceSkipReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        _sysroot = _root / "sysroot";
        fs::copy(kFixtures + "/sysroot", _sysroot, fs::copy_options::recursive);
        fs::create_directories(_root / "tmp");
        fs::create_directories(_root / "home/.config");
        KVWriteFile(_root / "home/.config/com.holvek.kestrova.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>GWLogLevel</key><integer>2</integer></dict></plist>\n");
        fs::create_directories(_root / "out");

        // What a checkout cannot carry: compressed logs, dates, links.
        auto cups = _sysroot / "var/log/cups";
        KVWriteFile(cups / "plain", "E [01/Jan/2014:10:00:00 +0000] compressed line\n");
        ASSERT_EQ(std::system(("gzip -c '" + (cups / "plain").string() + "' > '" + (cups / "error_log.log.gz").string() +
                               "' && gzip -c '" + (cups / "plain").string() + "' > '" +
                               (cups / "error_log.gz").string() + "' && rm '" + (cups / "plain").string() + "'")
                                  .c_str()),
                  0);
        fs::last_write_time(_sysroot / "etc/cups/cupsd.conf", fileTime(1388656800));  // 2014-01-02 10:00:00
        fs::last_write_time(userLogs() / "old/a.log", fileTime(1420106400));         // 2015-01-01 10:00:00

        // A root-only file outside the tree, and a link to it planted in the
        // user's log folder; a link back up the tree.
        KVWriteFile(_root / "secret", "root only\n");
        fs::permissions(_root / "secret", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_symlink(_root / "secret", userLogs() / "planted.log");
        fs::create_directory_symlink("..", userLogs() / "old/loop");
    }

    fs::path userLogs() const { return _sysroot / "root/.local/state/log/Kestrova"; }

    std::vector<std::string> environment(const std::vector<std::string>& extra) const
    {
        std::vector<std::string> env = {
            "HOME=" + (_root / "home").string(),
            "XDG_CONFIG_HOME=" + (_root / "home/.config").string(),
            "XDG_STATE_HOME=" + (_root / "home/.local/state").string(),
            "TMPDIR=" + (_root / "tmp").string(),
            "KESTROVA_SYSROOT=" + _sysroot.string(),
            "KESTROVA_SYSTEM_PROFILE_PROGRAM=" + kFixtures + "/fake-report.sh",
            "KESTROVA_NETWORK_REPORT_PROGRAM=" + kFixtures + "/fake-report.sh",
            "PKEXEC_UID=",
            "SUDO_UID=",
        };
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    struct RunOptions {
        std::string mode = "--gatherLogs";
        fs::path archive;
        std::string user = "root";
        std::vector<std::string> environment = {};
        std::string executable = KESTROVA_EXECUTABLE;
        // ps sees only the run; without it the run's processes are visible
        // from here (and the gathering's is the one started), so a test can
        // signal it or look for one it left behind.
        bool privatePids = true;
        // Shell commands run in the run's own mount namespace before it starts.
        std::string prelude = {};
        // Called with the started process's id while the run goes on.
        std::function<void(pid_t)> whileRunning = {};
    };

    // Either way the run has a private /var/log for its log file.
    GatheringRun gather(const std::string& mode, const fs::path& archive, const std::string& user,
                        const std::vector<std::string>& extraEnvironment = {},
                        const std::string& executable = KESTROVA_EXECUTABLE, bool privatePids = true)
    {
        return gather(RunOptions{mode, archive, user, extraEnvironment, executable, privatePids});
    }

    GatheringRun gather(const RunOptions& options)
    {
        GatheringRun run;
        // A relative archive path is given as it stands, from the "out" folder.
        const fs::path& archive = options.archive;
        run.archive = archive.is_relative() ? (_root / "out" / archive).lexically_normal() : archive;
        fs::path logRoot = _root / ("varlog-" + std::to_string(++_runs));
        fs::path errors = _root / ("stderr-" + std::to_string(_runs));
        fs::create_directories(logRoot);
        std::vector<std::string> arguments = {"--net", "--mount"};
        if (options.privatePids) {
            arguments.insert(arguments.end(), {"--pid", "--fork", "--mount-proc"});
        }
        // Standard error goes to a file, so that a program the run left
        // behind cannot keep the test waiting for the end of a pipe.
        std::string script = "mount --bind \"$0\" /var/log && " +
                             (options.prelude.empty() ? std::string() : options.prelude + " && ") +
                             "exec \"$@\" 2>'" + errors.string() + "'";
        arguments.insert(arguments.end(), {"--", "/bin/sh", "-c", script, logRoot.string(), options.executable,
                                           options.mode, archive.string(), options.user});
        GWTask task("/usr/bin/unshare", arguments);
        task.setEnvironmentOverrides(environment(options.environment));
        task.setStandardOutput(GWTask::Output::Null);
        task.setCurrentDirectoryPath((_root / "out").string());
        auto start = std::chrono::steady_clock::now();
        task.launch();
        if (options.whileRunning) {
            options.whileRunning(task.processIdentifier());
        }
        auto deadline = start + 120s;
        auto status = task.waitUntilExit([&] { return std::chrono::steady_clock::now() > deadline; });
        EXPECT_TRUE(status) << "the run did not end in time";
        run.status = status.value_or(-1);
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.errors = KVReadFile(errors);
        for (const auto& entry : fs::recursive_directory_iterator(logRoot)) {
            if (entry.is_regular_file()) {
                run.log += KVReadFile(entry.path());
            }
        }
        std::error_code ec;
        if (fs::exists(run.archive, ec) && KVReadFile(run.archive).starts_with("PK\x03\x04")) {
            fs::path into = _root / ("unzipped-" + std::to_string(_runs));
            int unzipStatus = -1;
            GWTask::outputOf("/usr/bin/unzip", {"-q", run.archive.string(), "-d", into.string()}, &unzipStatus);
            EXPECT_EQ(unzipStatus, 0);
            EXPECT_EQ(KVFileNamesIn(into), std::vector<std::string>{run.archive.stem().string()});
            run.unzipped = into / run.archive.stem();
        }
        return run;
    }

    void expectSandboxGone() const { EXPECT_EQ(KVFileNamesIn(_root / "tmp"), std::vector<std::string>{}); }

    KVTemporaryFolder _folder{"kvgather-"};
    const fs::path _root = _folder.path();
    fs::path _sysroot;
    int _runs = 0;
};

}  // namespace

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

TEST_F(KVGatherDiagnosticsTest, HangingNetworkReportIsStoppedAtItsDeadline)
{
    fs::path pidFile = _root / "report.pid";
    GatheringRun run = gather("--gatherLogs", _root / "out/Hang.zip", "root",
                     {"KESTROVA_NETWORK_REPORT_PROGRAM=" + kFixtures + "/hanging-report.sh",
                      "KV_TEST_PID_FILE=" + pidFile.string(), "KESTROVA_SUBTASK_DEADLINE=2"},
                     KESTROVA_EXECUTABLE, false);
    ASSERT_FALSE(run.unzipped.empty());
    auto waited = run.secondsBetween("waiting for subtasks to finish...", "subtasks are finished");
    ASSERT_TRUE(waited) << run.log;
    EXPECT_GE(*waited, 2.0);
    EXPECT_LT(*waited, 10.0);
    EXPECT_LT(run.seconds, 30.0);
    EXPECT_TRUE(run.logs("network diagnostics did not finish in time"));
    EXPECT_FALSE(run.logs("network diagnostics collected"));
    EXPECT_FALSE(fs::exists(run.unzipped / "SystemInfo/network-info.txt"));
    EXPECT_EQ(KVReadFile(run.unzipped / "SystemInfo/system-profile.spx"), "report for -xml\n");

    // The report's program did not outlive the run.
    std::string pid = KVReadFile(pidFile);
    ASSERT_FALSE(pid.empty());
    pid_t reportPid = std::stoi(pid);
    bool leftBehind = ::kill(reportPid, 0) == 0;
    if (leftBehind) {
        ::kill(reportPid, SIGKILL);
    }
    EXPECT_FALSE(leftBehind);
    expectSandboxGone();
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

namespace {

// Processes started for the run that are still there: they carry its
// temporary folder in their environment.
std::vector<pid_t> processesWithEnvironment(const std::string& entry)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator("/proc", ec)) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string environment = KVReadFile(item.path() / "environ");
        if (environment.find(std::string(1, '\0') + entry + '\0') != std::string::npos ||
            environment.starts_with(entry + '\0')) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

}  // namespace

// Every way a gathering can go wrong, each with the outcome the user sees:
// the exit status, the one line on standard error, the archive complete (with
// mode 0600 and the right owner) or absent, the log line that says what
// happened, an empty temporary folder and no process left behind.
TEST_F(KVGatherDiagnosticsTest, FaultsEndInTheirDesignedOutcome)
{
    const fs::path out = _root / "out";
    const std::string tmp = (_root / "tmp").string();
    const std::string longName(300, 'n');
    KVWriteFile(out / "plain-file", "x");
    KVWriteFile(_root / "tmpfile", "x");
    KVWriteFile(out / "diagzip.zip", "stale neighbour");
    KVWriteFile(out / "diagzip", "stale");
    fs::create_directories(out / "readonly");

    // Trees hold what Linux allows and the archive must survive: a name that
    // is not UTF-8, a FIFO, and a 64 MiB log that is almost all hole.
    fs::path cups = _sysroot / "var/log/cups";
    const std::string latin1Name = "caf\xe9.log";
    KVWriteFile(cups / latin1Name, "latin-1 name\n");
    ASSERT_EQ(::mkfifo((cups / "fifo_log").c_str(), 0600), 0);
    {
        std::string sparse = (cups / "sparse_log").string();
        int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "end of a sparse log\n", 20, (off_t(64) << 20) - 20), 20);
        ::close(fd);
    }

    // A stop signal arrives while the network report hangs.
    fs::path pidFile = _root / "report.pid";
    auto signalWhenReportRuns = [&](int signal) {
        return [&, signal](pid_t gathering) {
            for (int i = 0; i < 400 && KVReadFile(pidFile).empty(); ++i) {
                std::this_thread::sleep_for(50ms);
            }
            ::kill(gathering, signal);
        };
    };
    std::vector<std::string> hanging = {"KESTROVA_NETWORK_REPORT_PROGRAM=" + kFixtures + "/hanging-report.sh",
                                        "KV_TEST_PID_FILE=" + pidFile.string()};

    // The account list the run sees names no home folder for the account it
    // runs as. (An elevated run would do as well, but it runs the real
    // subtask programs, which log into the same folder.)
    std::string passwd;
    {
        std::istringstream lines(KVReadFile("/etc/passwd"));
        const std::string prefix = "root:";
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(prefix)) {
                // name:password:uid:gid:comment:home:shell, with the home left empty
                std::vector<std::string> fields;
                for (size_t start = 0, end;; start = end + 1) {
                    end = line.find(':', start);
                    fields.push_back(line.substr(start, end == std::string::npos ? end : end - start));
                    if (end == std::string::npos) {
                        break;
                    }
                }
                ASSERT_EQ(fields.size(), 7u) << line;
                fields[5].clear();
                line = fields[0];
                for (size_t i = 1; i < fields.size(); ++i) {
                    line += ":" + fields[i];
                }
            }
            passwd += line + "\n";
        }
    }
    KVWriteFile(_root / "passwd", passwd);

    struct Case {
        const char* name;
        RunOptions options;
        int status;
        std::string errorLine;  // empty: nothing on standard error
        std::string logLine;
        std::function<void(const GatheringRun&)> check = {};
    };
    Case cases[] = {
        {"relative archive path", {.archive = "Relative.zip"}, 0, "", "compressing "},
        {"path settled before use", {.archive = "sub/../Settled.zip"}, 0, "", "compressing "},
        {"name ending in zip without a dot",
         {.archive = out / "diagzip"},
         0,
         "",
         "compressing ",
         [&](const GatheringRun&) { EXPECT_EQ(KVReadFile(out / "diagzip.zip"), "stale neighbour"); }},
        {"link planted at the archive path",
         {.archive = out / "Linked.zip",
          .prelude = "ln -s '" + (_root / "secret").string() + "' '" + (out / "Linked.zip").string() + "'"},
         0,
         "",
         "compressing ",
         [&](const GatheringRun&) {
             EXPECT_EQ(KVReadFile(_root / "secret"), "root only\n");
             struct stat st {};
             ASSERT_EQ(::stat((_root / "secret").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0600u);
         }},
        {"FIFO at the archive path",
         {.archive = out / "Fifo.zip", .prelude = "mkfifo '" + (out / "Fifo.zip").string() + "'"},
         0,
         "",
         "compressing "},
        {"unusual files in a scanned tree",
         {.archive = out / "Unusual.zip"},
         0,
         "",
         "skipping " + (cups / "fifo_log").string() + ": it is a FIFO, not a file",
         [&](const GatheringRun& run) {
             EXPECT_EQ(KVReadFile(run.unzipped / "Logs/CUPS" / latin1Name), "latin-1 name\n");
             EXPECT_FALSE(fs::exists(run.unzipped / "Logs/CUPS/fifo_log"));
             EXPECT_EQ(fs::file_size(run.unzipped / "Logs/CUPS/sparse_log"), size_t(64) << 20);
         }},
        {"planted links, a link cycle and a missing tool",
         {.archive = out / "Planted.zip"},
         0,
         "",
         "skipping " + (userLogs() / "planted.log").string() + ": it links out of the scanned folder",
         [&](const GatheringRun& run) {
             EXPECT_FALSE(fs::exists(run.unzipped / "Logs/Kestrova/User/planted.log"));
             EXPECT_TRUE(fs::exists(run.unzipped / "Logs/Kestrova/User/old/a.log"));
             if (::access("/usr/sbin/nft", X_OK) != 0) {
                 EXPECT_TRUE(run.logs("nothing to collect for nft output as SystemInfo/firewall.txt: "
                                      "the tool is not installed"))
                     << run.log;
             }
         }},
        {"full temporary folder",
         {.archive = out / "Full.zip",
          // Room for the fixture, and for the half megabyte a thread-sanitizer
          // build keeps in its temporary folder, but not for a 4 MiB log.
          .prelude = "mount -t tmpfs -o size=2m tmpfs '" + tmp + "' && head -c 4194304 /dev/zero | tr '\\0' x > '" +
                     (cups / "big_log").string() + "'"},
         2,
         "lacks something that could not be collected; its .manifest.plist says what",
         "could not copy " + (cups / "big_log").string() + " to ",
         [&](const GatheringRun& run) {
             EXPECT_TRUE(run.logs("/Logs/CUPS/big_log: ")) << run.log;
             // Nothing is staged short: what is there is whole, the rest is
             // absent and the manifest says why.
             EXPECT_FALSE(fs::exists(run.unzipped / "Logs/CUPS/big_log"));
             auto skips = KVManifestSkips(run.unzipped.string());
             EXPECT_NE(std::find(skips.begin(), skips.end(), std::make_pair((cups / "big_log").string(), std::string("no space"))),
                       skips.end());
             EXPECT_EQ(fs::file_size(run.unzipped / "Logs/CUPS/sparse_log"), size_t(64) << 20);
             EXPECT_EQ(KVReadFile(run.unzipped / "Preferences/CUPS/cupsd.conf"),
                       KVReadFile(_sysroot / "etc/cups/cupsd.conf"));
             fs::remove(cups / "big_log");
         }},
        {"invoking user without a home folder",
         {.archive = out / "Homeless.zip", .prelude = "mount --bind '" + (_root / "passwd").string() + "' /etc/passwd"},
         0,
         "",
         "opendir failed for path ~/.local/state/log/Kestrova",
         [&](const GatheringRun& run) { EXPECT_FALSE(fs::exists(run.unzipped / "Logs/Kestrova/User")); }},
        {"staging name too long",
         {.archive = out / (longName + ".zip")},
         1,
         "could not create the staging folder " + tmp + "/",
         "could not create subdir at " + tmp + "/"},
        {"no sandbox",
         {.archive = out / "NoSandbox.zip", .environment = {"TMPDIR=" + (_root / "tmpfile").string()}},
         1,
         "could not create a private folder in " + (_root / "tmpfile").string(),
         "could not create subdir at (null)"},
        {"archive folder is a file",
         {.archive = out / "plain-file/Report.zip"},
         1,
         "the archive path is not writable",
         "archive operation failed"},
        {"read-only destination",
         {.archive = out / "readonly/Report.zip",
          .prelude = "mount --bind '" + (out / "readonly").string() + "' '" + (out / "readonly").string() +
                     "' && mount -o remount,bind,ro '" + (out / "readonly").string() + "'"},
         1,
         "cannot create a file beside the archive",
         "archive operation failed"},
        {"zip cannot be started",
         {.archive = out / "NoZip.zip", .prelude = "mount --bind /dev/null /usr/bin/zip"},
         1,
         "could not launch /usr/bin/zip: ",
         "exception: could not launch /usr/bin/zip"},
        {"SIGTERM", {.archive = out / "Term.zip", .environment = hanging, .privatePids = false,
                     .whileRunning = signalWhenReportRuns(SIGTERM)},
         1, "stopped by SIGTERM", "gathering stopped by signal 15"},
        {"SIGINT", {.archive = out / "Int.zip", .environment = hanging, .privatePids = false,
                    .whileRunning = signalWhenReportRuns(SIGINT)},
         1, "stopped by SIGINT", "gathering stopped by signal 2"},
        {"SIGHUP", {.archive = out / "Hup.zip", .environment = hanging, .privatePids = false,
                    .whileRunning = signalWhenReportRuns(SIGHUP)},
         1, "stopped by SIGHUP", "gathering stopped by signal 1"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pidFile);
        GatheringRun run = gather(c.options);
        EXPECT_EQ(run.status, c.status) << run.errors;
        if (c.errorLine.empty()) {
            EXPECT_EQ(run.errors, "");
        } else if (c.status == 2) {
            EXPECT_EQ(run.errors, "kestrova-diag: " + run.archive.string() + " " + c.errorLine + "\n");
        } else {
            EXPECT_TRUE(run.errors.starts_with("kestrova-diag: no archive was written to " + run.archive.string() +
                                               ": " + c.errorLine))
                << run.errors;
            EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        }
        EXPECT_TRUE(run.logs(c.logLine)) << c.logLine << "\n" << run.log;
        std::error_code ec;
        if (c.status != 1) {
            ASSERT_FALSE(run.unzipped.empty()) << "no archive at " << run.archive;
            EXPECT_TRUE(fs::exists(run.unzipped / ".index.plist"));
            EXPECT_EQ(KVReadFile(run.unzipped / "SystemInfo/network-info.txt"), "report for --netDiagnostics\n");
            struct stat st {};
            ASSERT_EQ(::stat(run.archive.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, ::getuid());
        } else {
            EXPECT_FALSE(fs::exists(run.archive, ec));
        }
        // Nothing of the run is left: no sandbox, no half-written archive
        // beside the path, no program.
        expectSandboxGone();
        for (const auto& name : KVFileNamesIn(run.archive.parent_path())) {
            EXPECT_FALSE(name.starts_with(".")) << name;
        }
        auto left = processesWithEnvironment("TMPDIR=" + tmp);
        for (pid_t pid : left) {
            ::kill(pid, SIGKILL);
        }
        EXPECT_EQ(left, std::vector<pid_t>{});
        if (c.check) {
            c.check(run);
        }
    }
}
