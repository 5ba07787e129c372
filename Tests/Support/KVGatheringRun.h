#pragma once

// Runs the built executable's gathering mode on a fixture system tree and
// reads the archive back with the real unzip:
//
//     KVGatheringRun run(workFolder);
//     run.setSystemRoot(fixtureRoot);
//     ASSERT_TRUE(run.gather(true, "Report"));
//     ... read run.unzipped() + "/Logs/Metadata/..." ...
//
// The run happens inside a network namespace of its own (loopback only), so
// the network report never sees the real network. HOME, the XDG folders and
// the temporary directory point into the work folder; the subtasks' programs
// are replaced by /bin/echo, so the gathering waits for nothing slow. Every
// run is bounded in time: a run still going after the timeout is killed.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class KVGatheringRun {
public:
    // The folder must exist; the run's home, temporary and output folders are
    // made inside it.
    explicit KVGatheringRun(std::string workFolder);

    void setSystemRoot(std::string root) { _systemRoot = std::move(root); }
    // "NAME=value" entries laid over the run's environment.
    void setEnvironment(std::vector<std::string> entries) { _environment = std::move(entries); }
    // Shell commands run in a mount namespace of the run's own before it
    // starts, with the privileges the test has (bind-mounting a stand-in over
    // a tool, say); without them the run shares the test's mounts.
    void setPrelude(std::string commands) { _prelude = std::move(commands); }
    // Runs the executable as this account (user and group id, no other
    // groups); by default it runs as the test does. The run's own folders are
    // handed to the account, and it runs a copy of the executable in the work
    // folder; the fixture tree and the work folder must be readable by it.
    void setAccount(uid_t uid, gid_t gid) { _account = std::make_pair(uid, gid); }

    // The exit status a run is to end with: 0 (complete, the default) or 2
    // (an archive that lacks something it wanted).
    void setExpectedStatus(int status) { _expectedStatus = status; }

    // "--gatherLogsWithJobData" or "--gatherLogs" into <work>/out/<name>.zip
    // for the user name; then unzips it. True when the executable exited with
    // the expected status and an archive with the one top-level folder <name>
    // was unzipped.
    bool gather(bool withJobData, const std::string& name, const std::string& user = "root",
                double timeoutSeconds = 120.0);

    int status() const { return _status; }
    // How long the last run's executable ran, from its launch to its exit
    // (read back to within the 50 ms the exit is polled at).
    double runSeconds() const { return _runSeconds; }
    const std::string& archivePath() const { return _archive; }
    // The archive's top-level folder once unzipped; empty without an archive.
    const std::string& unzipped() const { return _unzipped; }
    // What went wrong, for a failure message.
    const std::string& lastError() const { return _lastError; }
    const std::string& workFolder() const { return _work; }

private:
    std::string _work;
    std::optional<std::string> _systemRoot;
    std::vector<std::string> _environment;
    std::string _prelude;
    std::optional<std::pair<uid_t, gid_t>> _account;
    int _status = -1;
    double _runSeconds = 0;
    int _expectedStatus = 0;
    int _runs = 0;
    std::string _archive;
    std::string _unzipped;
    std::string _lastError;
};

// The sources an unzipped archive's manifest lists as left out, each with its
// reason, in the manifest's order; empty when there is no manifest.
std::vector<std::pair<std::string, std::string>> KVManifestSkips(const std::string& unzipped);

class GWPlist;
// A manifest's leaks, each as path, finding and action, sorted.
std::vector<std::vector<std::string>> KVManifestLeaks(const GWPlist& manifest);
// The same without those in the tools' outputs (SystemInfo/): these describe
// the machine as it runs, whose other processes (other tests among them) may
// hold secrets on their command lines, so a test judges its planted sources.
std::vector<std::vector<std::string>> KVPlantedManifestLeaks(const GWPlist& manifest);

// Empty when a run can have a network and mount namespace of its own
// ("unshare --net --mount"); otherwise why not, for GTEST_SKIP. A root that is
// not a mount point (a chroot, some containers) cannot make its mounts private.
std::string KVPrivateMountNamespaceSkipReason();

// Fails the running test when the stand-in program whose process id the file
// holds (written by the program itself) is still running, or when the file
// holds no id: a gathering ends what it starts. A program still running is
// killed, so that a failing test leaves nothing behind.
void KVExpectStandInEnded(const std::string& pidFile);

// The processes that carry the entry ("NAME=value") in their environment:
// every program a run started carries its temporary folder.
std::vector<pid_t> KVProcessesWithEnvironment(const std::string& entry);
