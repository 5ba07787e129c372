// Every way a gathering can go wrong, and what the user then sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "KVGatherDiagnosticsTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    // Plants something where the manifest is to be written, then reports.
    const std::string planting = "KESTROVA_NETWORK_REPORT_PROGRAM=" + kFixtures + "/planting-report.sh";
    const std::string password = "s3cretpw";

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
        // Our own writes failing: the manifest (something stands where it
        // goes), the leak check's masked copy (no room for it), the archive
        // on a file system of its own.
        {"a folder where the manifest goes",
         {.archive = out / "ManifestFolder.zip", .environment = {planting}},
         1,
         "could not write .manifest.plist: Is a directory",
         "could not write .manifest.plist: Is a directory"},
        {"a link where the manifest goes",
         {.archive = out / "ManifestLink.zip",
          .environment = {planting, "KV_TEST_LINK_TARGET=" + (_root / "secret").string()}},
         1,
         "could not write .manifest.plist: Too many levels of symbolic links",
         "could not write .manifest.plist: Too many levels of symbolic links",
         [&](const GatheringRun&) { EXPECT_EQ(KVReadFile(_root / "secret"), "root only\n"); }},
        {"no room for the leak check's masked copy",
         {.archive = out / "NoRoomToMask.zip",
          // Room for the staged log, not for a second copy of it.
          .prelude = "mount -t tmpfs -o size=2m tmpfs '" + tmp + "' && { echo 'E ipp://alice:" + password +
                     "@printhost/ipp/print'; head -c 1258291 /dev/zero | tr '\\0' x | fold -w 99; } > '" +
                     (cups / "secret_log").string() + "'"},
         2,
         "lacks something that could not be collected; its .manifest.plist says what",
         "the leak check dropped Logs/CUPS/secret_log: it could not be rewritten: No space left on device",
         [&](const GatheringRun& run) {
             fs::remove(cups / "secret_log");
             EXPECT_FALSE(fs::exists(run.unzipped / "Logs/CUPS/secret_log"));
             for (const auto& path : KVRelativePathsBelow(run.unzipped)) {
                 if (fs::is_regular_file(run.unzipped / path)) {
                     EXPECT_EQ(KVReadFile(run.unzipped / path).find(password), std::string::npos) << path;
                 }
             }
             auto skips = KVManifestSkips(run.unzipped.string());
             EXPECT_NE(std::find(skips.begin(), skips.end(), std::make_pair(std::string("Logs/CUPS/secret_log"),
                                                                            std::string("no space"))),
                       skips.end());
         }},
        {"staging folder on a file system of its own",
         {.archive = out / "StagedElsewhere.zip",
          .prelude = "mount -t tmpfs -o size=256m tmpfs '" + tmp + "'",
          .postlude = "ls -A '" + tmp + "' > '" + (_root / "listing-tmp").string() + "'"},
         0,
         "",
         "compressing ",
         [&](const GatheringRun&) { EXPECT_EQ(KVReadFile(_root / "listing-tmp"), ""); }},
        {"destination on a file system too small for the archive",
         {.archive = out / "small/Report.zip",
          .prelude = "mkdir -p '" + (out / "small").string() + "' && mount -t tmpfs -o size=4k tmpfs '" +
                     (out / "small").string() + "'",
          .postlude = "ls -A '" + (out / "small").string() + "' > '" + (_root / "listing-small").string() + "'"},
         1,
         "zip ended with status ",
         "archive operation failed",
         [&](const GatheringRun&) { EXPECT_EQ(KVReadFile(_root / "listing-small"), ""); }},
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
        // Rotated logs are read without any tool: with gunzip unusable they
        // still arrive as text; one that is not whole stays compressed and
        // is named in the manifest.
        {"rotated logs without gunzip",
         {.archive = out / "NoGunzip.zip",
          .prelude = "if [ -e /usr/bin/gunzip ]; then mount --bind /dev/null /usr/bin/gunzip; fi && printf "
                     "'\\037\\213\\010\\000damaged' > '" + (cups / "damaged_log.log.gz").string() +
                     "' && gzip -c '" + (cups / "access_log").string() + "' | head -c 40 > '" +
                     (cups / "short_log.log.gz").string() + "' && echo 'E twin, current' > '" +
                     (cups / "twin_log.log").string() + "' && echo 'E twin, rotated' | gzip > '" +
                     (cups / "twin_log.log.gz").string() + "'"},
         2,
         "lacks something that could not be collected; its .manifest.plist says what",
         "could not decompress ",
         [&](const GatheringRun& run) {
             const fs::path logs = run.unzipped / "Logs/CUPS";
             EXPECT_EQ(KVReadFile(logs / "error_log.log"), "E [01/Jan/2014:10:00:00 +0000] compressed line\n");
             EXPECT_FALSE(fs::exists(logs / "error_log.log.gz"));
             // Beside a log of its text's name, a rotation stays compressed:
             // neither replaces the other.
             EXPECT_EQ(KVReadFile(logs / "twin_log.log"), "E twin, current\n");
             EXPECT_EQ(KVReadFile(logs / "twin_log.log.gz"), KVReadFile(cups / "twin_log.log.gz"));
             fs::remove(cups / "twin_log.log");
             fs::remove(cups / "twin_log.log.gz");
             auto skips = KVManifestSkips(run.unzipped.string());
             for (const char* name : {"damaged_log.log.gz", "short_log.log.gz"}) {
                 SCOPED_TRACE(name);
                 EXPECT_EQ(KVReadFile(logs / name), KVReadFile(cups / name));
                 EXPECT_FALSE(fs::exists(logs / fs::path(name).stem()));
                 EXPECT_NE(std::find(skips.begin(), skips.end(), std::make_pair((cups / name).string(), std::string("failed"))),
                           skips.end());
                 fs::remove(cups / name);
             }
         }},
        // A file of the kernel's that says it holds a page and reads as a
        // line, bound over a log: to the copy, a log that lost its tail
        // after it was opened.
        {"log that ends before its size at open",
         {.archive = out / "Shrunk.zip",
          .prelude = "touch '" + (cups / "shrunk_log").string() + "' && mount --bind /sys/devices/system/cpu/online '" +
                     (cups / "shrunk_log").string() + "'"},
         2,
         "lacks something that could not be collected; its .manifest.plist says what",
         "shrank while it was read",
         [&](const GatheringRun& run) {
             EXPECT_EQ(KVReadFile(run.unzipped / "Logs/CUPS/shrunk_log"), KVReadFile("/sys/devices/system/cpu/online"));
             auto skips = KVManifestSkips(run.unzipped.string());
             EXPECT_NE(std::find(skips.begin(), skips.end(),
                                 std::make_pair((cups / "shrunk_log").string(), std::string("changed while read"))),
                       skips.end());
             fs::remove(cups / "shrunk_log");
         }},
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
        auto left = KVProcessesWithEnvironment("TMPDIR=" + tmp);
        for (pid_t pid : left) {
            ::kill(pid, SIGKILL);
        }
        EXPECT_EQ(left, std::vector<pid_t>{});
        if (c.check) {
            c.check(run);
        }
    }
}
