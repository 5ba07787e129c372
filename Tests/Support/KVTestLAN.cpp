/*
 * Drives one test LAN through the scripts/testlan shell script, which is told the LAN's name in
 * TESTLAN_NAME. The constructor first checks that the machine can have a LAN at all, then takes
 * down those whose process has ended, then runs "up"; a status of 0 sets _up. Without _up, run and
 * publishService answer with an error and down has nothing to do. The name holds the maker's
 * process id, which the search for abandoned LANs reads back, and _owner keeps a forked child from
 * taking the LAN down.
 */
#include "KVTestLAN.h"

#include "KVTestFiles.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kStateRoot = "/tmp/kestrova-testlan";
// Names this harness gives its LANs: the prefix, the owning process id, a
// dash and a count.
constexpr const char* kNamePrefix = "kvt";

bool isExecutable(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

// Looks in fixed folders instead of PATH, so the answer does not depend on the environment of the
// test run; empty when the program is in none of them.
std::string findProgram(const std::string& name)
{
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(folder) + "/" + name;
        if (isExecutable(path))
            return path;
    }
    return {};
}

// Counts matches that do not overlap. The text looked for must not be empty, because the search
// position would then stay where it is.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// EPERM also means alive. Ids of 0 and below are ruled out first, since kill takes them for
// process groups.
bool processIsAlive(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

std::string KVTestLAN::scriptPath()
{
    return std::string(KESTROVA_SOURCE_DIR) + "/scripts/testlan";
}

KVTestLAN::Result KVTestLAN::runScript(const std::string& script, const std::string& name,
                                       const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment, double timeoutSeconds)
{
    // Bash is named outright, so the script file needs no execute permission.
    std::vector<std::string> argv = {"/bin/bash", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = environment;
    env.push_back("TESTLAN_NAME=" + name);
    // A test process that dies takes what it runs along; the daemons "up"
    // starts are grandchildren and stay until "down".
    Result result = KVChildProcess::run(argv, {.environment = env, .deathSignal = SIGKILL}, timeoutSeconds);
    if (result.timedOut) {
        result.errorOutput += "\n(killed after " + std::to_string(timeoutSeconds) + " s)";
    }
    return result;
}

std::string KVTestLAN::_machineSkipReason()
{
    if (geteuid() != 0)
        return "the test LAN needs root (network namespaces)";
    for (const char* program :
         {"ip", "named", "named-checkzone", "dig", "dbus-daemon", "avahi-daemon", "avahi-browse", "ping", "arp"})
        if (findProgram(program).empty())
            return std::string("the test LAN needs ") + program + " (scripts/bootstrap installs it)";
    // Whether this process may make a network namespace at all (a container
    // may forbid it even to root).
    pid_t pid = fork();
    // The attempt is made in a child, so this process keeps its own network namespace. _exit ends
    // the child without running the test program's destructors and exit handlers.
    if (pid == 0)
        _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "no network namespace can be made here";
    return {};
}

// A LAN named kvt<pid>-<n> whose process is gone was left by a test run that
// was killed before its destructor ran.
void KVTestLAN::_removeAbandonedLANs()
{
    DIR* folder = opendir(kStateRoot);
    if (!folder)
        return;
    // Names are collected before "down" runs, because "down" removes folders from the directory
    // being read.
    std::vector<std::string> abandoned;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.rfind(kNamePrefix, 0) != 0)
            continue;
        char* end = nullptr;
        long owner = strtol(name.c_str() + strlen(kNamePrefix), &end, 10);
        // "kvt4711-2" gives owner 4711 with end at "-2". LANs of this process are left out, since
        // another object may be using them.
        if (end && *end == '-' && owner > 0 && owner != getpid() && !processIsAlive(static_cast<pid_t>(owner)))
            abandoned.push_back(name);
    }
    closedir(folder);
    for (const auto& name : abandoned)
        runScript(scriptPath(), name, {"down"}, {}, 60.0);
}

KVTestLAN::KVTestLAN(std::vector<std::string> nameServers, std::string resolverOptions)
{
    // Counts across the whole process, also between threads: process 4711 makes kvt4711-1, then
    // kvt4711-2.
    static std::atomic<int> counter{0};
    _owner = getpid();
    _name = std::string(kNamePrefix) + std::to_string(_owner) + "-" + std::to_string(++counter);
    _skipReason = _machineSkipReason();
    if (!_skipReason.empty())
        return;
    _removeAbandonedLANs();

    std::vector<std::string> environment;
    if (!nameServers.empty()) {
        std::string list;
        for (const auto& server : nameServers)
            list += (list.empty() ? "" : " ") + server;
        environment.push_back("TESTLAN_NAMESERVERS=" + list);
    }
    if (!resolverOptions.empty())
        environment.push_back("TESTLAN_RESOLVER_OPTIONS=" + resolverOptions);
    Result up = runScript(scriptPath(), _name, {"up"}, environment, 120.0);
    _up = up.status == 0;
    if (!_up) {
        _lastError = "scripts/testlan up failed (" + std::to_string(up.status) + "):\n" + up.errorOutput + up.output;
        // A failed "up" takes itself down; this only makes sure of it when
        // the script was killed at its time limit.
        runScript(scriptPath(), _name, {"down"}, {}, 60.0);
    }
}

KVTestLAN::~KVTestLAN()
{
    if (_up)
        down();
}

bool KVTestLAN::down()
{
    if (!_up || getpid() != _owner)
        return true;
    // Cleared before the script runs, so a "down" that failed is not tried a second time by the
    // destructor.
    _up = false;
    Result result = runScript(scriptPath(), _name, {"down"}, {}, 90.0);
    if (result.status != 0) {
        _lastError = "scripts/testlan down failed (" + std::to_string(result.status) + "):\n" + result.errorOutput;
        return false;
    }
    return true;
}

KVTestLAN::Result KVTestLAN::run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                 double timeoutSeconds) const
{
    if (!_up) {
        Result result;
        result.errorOutput = "the test LAN is not up";
        return result;
    }
    std::vector<std::string> arguments = {"run"};
    if (!environment.empty()) {
        // The entries go through env inside the LAN, after the script has set its own values, so
        // they win: HOME=/nowhere with sh becomes "run env HOME=/nowhere sh".
        arguments.push_back("env");
        arguments.insert(arguments.end(), environment.begin(), environment.end());
    }
    arguments.insert(arguments.end(), argv.begin(), argv.end());
    return runScript(scriptPath(), _name, arguments, {}, timeoutSeconds);
}

std::string KVTestLAN::stateDirectory() const
{
    return std::string(kStateRoot) + "/" + _name;
}

std::string KVTestLAN::homeDirectory() const
{
    return stateDirectory() + "/home";
}

bool KVTestLAN::publishService(const std::string& fileName, const std::string& serviceXML)
{
    if (!_up) {
        _lastError = "the test LAN is not up";
        return false;
    }
    const std::string log = stateDirectory() + "/log/avahi.log";
    const std::string established = "successfully established";
    // Counted before the file appears, since the daemon may log the new service at once. With 2
    // such lines before, the wait ends at the third; a log that cannot be read counts as 0.
    const size_t before = occurrences(KVReadFile(log), established);
    // The daemon watches its service folder and loads only "*.service"
    // files: the file appears whole, by a rename.
    const std::string folder = stateDirectory() + "/avahi/services/";
    KVWriteFile(folder + fileName + ".part", serviceXML);
    if (std::rename((folder + fileName + ".part").c_str(), (folder + fileName).c_str()) != 0) {
        _lastError = "cannot put " + fileName + " into the service folder: " + std::strerror(errno);
        return false;
    }
    // The steady clock keeps the 30 s limit right when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (occurrences(KVReadFile(log), established) > before)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    _lastError = "avahi-daemon did not establish " + fileName + ": " + KVReadFile(log);
    return false;
}
