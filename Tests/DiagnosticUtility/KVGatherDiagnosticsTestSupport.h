#pragma once

// The real executable's gathering mode run on a fixture system tree, its
// archive read back with the real unzip. Every run happens in a network
// and process namespace of its own (loopback only; ps sees only the run).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "GWTask.h"
#include "KVGatheringRun.h"
#include "KVTestFiles.h"

inline const std::string kFixtures = KESTROVA_SOURCE_DIR "/Tests/DiagnosticUtility/Fixtures";

// A whole-second UTC date, as a zip entry can carry it.
inline std::filesystem::file_time_type fileTime(int64_t secondsSinceEpoch)
{
    return std::filesystem::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::seconds(secondsSinceEpoch)));
}

struct GatheringRun {
    int status = -1;
    double seconds = 0;
    std::filesystem::path archive;
    std::filesystem::path unzipped;  // the archive's top-level folder once unzipped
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
        std::filesystem::copy(kFixtures + "/sysroot", _sysroot, std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(_root / "tmp");
        std::filesystem::create_directories(_root / "home/.config");
        KVWriteFile(_root / "home/.config/com.holvek.kestrova.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>GWLogLevel</key><integer>2</integer></dict></plist>\n");
        std::filesystem::create_directories(_root / "out");

        // What a checkout cannot carry: compressed logs, dates, links.
        auto cups = _sysroot / "var/log/cups";
        KVWriteFile(cups / "plain", "E [01/Jan/2014:10:00:00 +0000] compressed line\n");
        ASSERT_EQ(std::system(("gzip -c '" + (cups / "plain").string() + "' > '" + (cups / "error_log.log.gz").string() +
                               "' && gzip -c '" + (cups / "plain").string() + "' > '" +
                               (cups / "error_log.gz").string() + "' && rm '" + (cups / "plain").string() + "'")
                                  .c_str()),
                  0);
        std::filesystem::last_write_time(_sysroot / "etc/cups/cupsd.conf", fileTime(1388656800));  // 2014-01-02 10:00:00
        std::filesystem::last_write_time(userLogs() / "old/a.log", fileTime(1420106400));         // 2015-01-01 10:00:00

        // A root-only file outside the tree, and a link to it planted in the
        // user's log folder; a link back up the tree.
        KVWriteFile(_root / "secret", "root only\n");
        std::filesystem::permissions(_root / "secret", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::filesystem::create_symlink(_root / "secret", userLogs() / "planted.log");
        std::filesystem::create_directory_symlink("..", userLogs() / "old/loop");
    }

    std::filesystem::path userLogs() const { return _sysroot / "root/.local/state/log/Kestrova"; }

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
        std::filesystem::path archive;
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
        // Shell commands run in the run's own mount namespace after it ends
        // (to look at a file system mounted only there); the run's exit
        // status stands. With them the run is not the process started.
        std::string postlude = {};
    };

    // Either way the run has a private /var/log for its log file.
    GatheringRun gather(const std::string& mode, const std::filesystem::path& archive, const std::string& user,
                        const std::vector<std::string>& extraEnvironment = {},
                        const std::string& executable = KESTROVA_EXECUTABLE, bool privatePids = true)
    {
        return gather(RunOptions{mode, archive, user, extraEnvironment, executable, privatePids});
    }

    GatheringRun gather(const RunOptions& options)
    {
        GatheringRun run;
        // A relative archive path is given as it stands, from the "out" folder.
        const std::filesystem::path& archive = options.archive;
        run.archive = archive.is_relative() ? (_root / "out" / archive).lexically_normal() : archive;
        std::filesystem::path logRoot = _root / ("varlog-" + std::to_string(++_runs));
        std::filesystem::path errors = _root / ("stderr-" + std::to_string(_runs));
        std::filesystem::create_directories(logRoot);
        std::vector<std::string> arguments = {"--net", "--mount"};
        if (options.privatePids) {
            arguments.insert(arguments.end(), {"--pid", "--fork", "--mount-proc"});
        }
        // Standard error goes to a file, so that a program the run left
        // behind cannot keep the test waiting for the end of a pipe.
        std::string script = "mount --bind \"$0\" /var/log && " +
                             (options.prelude.empty() ? std::string() : options.prelude + " && ") +
                             (options.postlude.empty() ? "exec \"$@\" 2>'" + errors.string() + "'"
                                                       : "{ \"$@\" 2>'" + errors.string() + "'; status=$?; " +
                                                             options.postlude + "; exit $status; }");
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
        auto deadline = start + std::chrono::seconds(120);
        auto status = task.waitUntilExit([&] { return std::chrono::steady_clock::now() > deadline; });
        EXPECT_TRUE(status) << "the run did not end in time";
        run.status = status.value_or(-1);
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.errors = KVReadFile(errors);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(logRoot)) {
            if (entry.is_regular_file()) {
                run.log += KVReadFile(entry.path());
            }
        }
        std::error_code ec;
        if (std::filesystem::exists(run.archive, ec) && KVReadFile(run.archive).starts_with("PK\x03\x04")) {
            std::filesystem::path into = _root / ("unzipped-" + std::to_string(_runs));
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
    const std::filesystem::path _root = _folder.path();
    std::filesystem::path _sysroot;
    int _runs = 0;
};
