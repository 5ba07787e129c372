/*
 * Runs the gathering executable inside its own network namespace, unzips the archive it writes,
 * and offers helpers for judging the result. gather() builds one long command line in which
 * unshare starts an optional shell prelude, then setpriv, then env, then the executable. It polls
 * that process until it exits or the deadline passes, then checks status, archive and top-level
 * folder in turn. The setters must be called before gather(), which reads what they stored. The
 * manifest helpers work on the unzipped folder or a parsed manifest, and the process helpers look
 * for programs a run left behind.
 */
#include "KVGatheringRun.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "GWPlist.h"
#include "GWTask.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kUnzip = "/usr/bin/unzip";
constexpr const char* kEcho = "/bin/echo";

}  // namespace

KVGatheringRun::KVGatheringRun(std::string workFolder) : _work(std::move(workFolder)) {}

bool KVGatheringRun::gather(bool withJobData, const std::string& name, const std::string& user, double timeoutSeconds)
{
    // Clears what an earlier run left, so that after a failure status() and unzipped() do not
    // report the previous run's result.
    _status = -1;
    _unzipped.clear();
    _lastError.clear();
    std::error_code ignored;
    // Missing parents such as home and home/.local are made along the way, and folders that
    // already exist are no error, so gather() can be called repeatedly.
    for (const char* folder : {"home/.config", "home/.local/share", "home/.local/state", "tmp", "out"}) {
        fs::create_directories(fs::path(_work) / folder, ignored);
    }
    if (_account) {
        // chown changes one folder and not what lies below it, so every level is listed here,
        // including the parents that were made implicitly above.
        for (const char* folder : {"home", "home/.config", "home/.local", "home/.local/share", "home/.local/state", "tmp",
                                   "out"}) {
            if (::chown((fs::path(_work) / folder).c_str(), _account->first, _account->second) != 0) {
                _lastError = std::string("cannot hand ") + folder + " to the account";
                return false;
            }
        }
    }
    // The build tree may lie below a folder the account cannot enter (a clone
    // in /root), so the account runs a copy inside the work folder.
    std::string executable = KESTROVA_EXECUTABLE;
    if (_account) {
        fs::path copy = fs::path(_work) / "bin" / "kestrova-diag";
        fs::create_directories(copy.parent_path(), ignored);
        fs::copy_file(executable, copy, fs::copy_options::overwrite_existing, ignored);
        // Sets mode 0755 on the copy, and the chmod below does the same for its folder, so the
        // account can reach and run it whatever the umask is.
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec,
                        ignored);
        if (ignored || ::chmod(copy.parent_path().c_str(), 0755) != 0) {
            _lastError = "cannot copy the executable for the account: " + ignored.message();
            return false;
        }
        executable = copy.string();
    }
    _archive = (fs::path(_work) / "out" / (name + ".zip")).string();
    // An archive of the same name from an earlier run must go first, or the existence check after
    // the run could pass on the old file.
    fs::remove(_archive, ignored);

    // Without root a user namespace stands in, so that a network namespace
    // can be made at all; the run keeps the test's own account in it.
    std::vector<std::string> arguments = {"--net"};
    if (::geteuid() != 0) {
        arguments.push_back("--map-current-user");
    }
    if (!_prelude.empty()) {
        arguments.push_back("--mount");
    }
    arguments.push_back("--");
    if (!_prelude.empty()) {
        // The word "sh" after the script becomes $0, so "$@" is exactly the rest of the command
        // line. Because of the "&&", a prelude that fails ends the run with its own status and the
        // executable is not started.
        arguments.insert(arguments.end(), {"/bin/sh", "-c", _prelude + " && exec \"$@\"", "sh"});
    }
    if (_account) {
        // Comes after the prelude in the chain, so mounts are made with the test's privileges and
        // only what follows runs as the account.
        arguments.insert(arguments.end(), {kSetpriv, "--reuid=" + std::to_string(_account->first),
                                           "--regid=" + std::to_string(_account->second), "--clear-groups", "--"});
    }
    // The replacement programs are honoured only outside elevated runs.
    arguments.insert(arguments.end(), {kEnv, "-u", "PKEXEC_UID", "-u", "SUDO_UID"});
    std::vector<std::string> environment = {
        "HOME=" + _work + "/home",
        "XDG_CONFIG_HOME=" + _work + "/home/.config",
        "XDG_DATA_HOME=" + _work + "/home/.local/share",
        "XDG_STATE_HOME=" + _work + "/home/.local/state",
        "TMPDIR=" + _work + "/tmp",
        std::string("KESTROVA_SYSTEM_PROFILE_PROGRAM=") + kEcho,
        std::string("KESTROVA_NETWORK_REPORT_PROGRAM=") + kEcho,
    };
    if (_systemRoot) {
        environment.push_back("KESTROVA_SYSROOT=" + *_systemRoot);
    }
    // env applies assignments from left to right, so a caller's entry replaces a default of the
    // same name: a second "TMPDIR=/x" wins over the one above.
    environment.insert(environment.end(), _environment.begin(), _environment.end());
    arguments.insert(arguments.end(), environment.begin(), environment.end());
    arguments.insert(arguments.end(), {executable, withJobData ? "--gatherLogsWithJobData" : "--gatherLogs",
                                       _archive, user});

    GWTask task(kUnshare, arguments);
    task.setStandardOutput(GWTask::Output::Null);
    try {
        task.launch();
    } catch (const GWTaskLaunchError& error) {
        _lastError = error.what();
        return false;
    }
    auto launched = std::chrono::steady_clock::now();
    auto deadline = launched + std::chrono::duration<double>(timeoutSeconds);
    // Each program in the chain replaces itself with the next, so the process polled here ends as
    // the executable and its status is the executable's own.
    while (!task.poll()) {
        if (std::chrono::steady_clock::now() > deadline) {
            task.terminate();
            _lastError = "the gathering did not end in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    _runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
    _status = task.terminationStatus();
    // Compared with the expected status and not with zero: after setExpectedStatus(2), an exit
    // with 0 is a failure.
    if (_status != _expectedStatus) {
        _lastError = "exit status " + std::to_string(_status);
        return false;
    }
    if (!fs::exists(_archive)) {
        _lastError = "no archive at " + _archive;
        return false;
    }

    // The counter gives each unzip a fresh folder (unzipped-1, unzipped-2), so files of two runs
    // do not mix and unzip has nothing to ask about overwriting.
    fs::path into = fs::path(_work) / ("unzipped-" + std::to_string(++_runs));
    int status = -1;
    try {
        GWTask::outputOf(kUnzip, {"-q", _archive, "-d", into.string()}, &status);
    } catch (const GWTaskLaunchError& error) {
        _lastError = error.what();
        return false;
    }
    if (status != 0) {
        _lastError = "unzip exit status " + std::to_string(status);
        return false;
    }
    if (KVFileNamesIn(into) != std::vector<std::string>{name}) {
        _lastError = "the archive's top level is not the one folder " + name;
        return false;
    }
    // Set only once every check has passed, so a non-empty unzipped() means a complete,
    // well-formed result.
    _unzipped = (into / name).string();
    return true;
}

std::string KVPrivateMountNamespaceSkipReason()
{
    // The probe runs once per process, on the first call; later calls return the stored answer.
    static const std::string reason = [] {
        GWTask probe(kUnshare, {"--net", "--mount", "--", "/bin/true"});
        probe.setStandardOutput(GWTask::Output::Null);
        probe.setStandardError(GWTask::Output::Pipe);
        try {
            probe.launch();
        } catch (const GWTaskLaunchError& error) {
            return std::string("no private namespaces: ") + error.what();
        }
        // Reads to the end before waiting, since a child blocked on a full pipe would not exit.
        std::string said = probe.readDataToEndOfFile();
        if (probe.waitUntilExit() == 0) {
            return std::string();
        }
        while (!said.empty() && said.back() == '\n') {
            said.pop_back();
        }
        return "no private mount namespace here: " + said;
    }();
    return reason;
}

std::vector<std::pair<std::string, std::string>> KVManifestSkips(const std::string& unzipped)
{
    std::vector<std::pair<std::string, std::string>> skips;
    auto manifest = GWPlist::fromFile(unzipped + "/.manifest.plist");
    const GWPlist* skipped = manifest ? manifest->objectForKey("skipped") : nullptr;
    if (!skipped) {
        return skips;
    }
    for (const auto& item : skipped->items()) {
        const GWPlist* source = item.objectForKey("source");
        const GWPlist* reason = item.objectForKey("reason");
        // A missing field becomes an empty string, so an incomplete entry still counts as a skip.
        skips.emplace_back(source ? source->stringValue().value_or("") : "",
                           reason ? reason->stringValue().value_or("") : "");
    }
    return skips;
}

std::vector<std::vector<std::string>> KVManifestLeaks(const GWPlist& manifest)
{
    std::vector<std::vector<std::string>> leaks;
    const GWPlist* listed = manifest.objectForKey("leaks");
    if (!listed) {
        return leaks;
    }
    for (const auto& leak : listed->items()) {
        std::vector<std::string> fields;
        for (const char* key : {"path", "finding", "action"}) {
            const GWPlist* field = leak.objectForKey(key);
            fields.push_back(field ? field->stringValue().value_or("") : "");
        }
        leaks.push_back(std::move(fields));
    }
    // Orders by path, then finding, then action, so tests can compare whole lists regardless of
    // the manifest's order.
    std::sort(leaks.begin(), leaks.end());
    return leaks;
}

std::vector<std::vector<std::string>> KVPlantedManifestLeaks(const GWPlist& manifest)
{
    auto leaks = KVManifestLeaks(manifest);
    // leak[0] is the path; it exists for every leak because KVManifestLeaks always fills three
    // fields.
    std::erase_if(leaks, [](const auto& leak) { return leak[0].starts_with("SystemInfo/"); });
    return leaks;
}

std::vector<pid_t> KVProcessesWithEnvironment(const std::string& entry)
{
    namespace fs = std::filesystem;
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator("/proc", ec)) {
        const std::string name = item.path().filename().string();
        // Process folders have purely numeric names: "4312" is kept, "self" and "meminfo" are
        // passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string environment = KVReadFile(item.path() / "environ");
        // Entries in environ are separated by NUL bytes, so matching the entry with its
        // surrounding NULs finds whole entries only: "A=1" matches neither "BA=1" nor "A=10". The
        // first entry has no NUL before it, hence the second test.
        if (environment.find(std::string(1, '\0') + entry + '\0') != std::string::npos ||
            environment.starts_with(entry + '\0')) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

void KVExpectStandInEnded(const std::string& pidFile)
{
    const std::string pid = KVReadFile(pidFile);
    // Returns from the function on an empty file, before std::stoi would throw on it.
    ASSERT_FALSE(pid.empty()) << "no process id in " << pidFile;
    const pid_t standIn = std::stoi(pid);
    // Signal 0 delivers nothing and only asks whether the process exists. The answer is kept
    // before the kill below, so the cleanup does not change the verdict.
    const bool leftBehind = ::kill(standIn, 0) == 0;
    if (leftBehind) {
        ::kill(standIn, SIGKILL);
    }
    EXPECT_FALSE(leftBehind) << "process " << standIn << " outlived the gathering";
}
