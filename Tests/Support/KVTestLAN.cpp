#include "KVTestLAN.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* kStateRoot = "/tmp/kestrova-testlan";
// Names this harness gives its LANs: the prefix, the owning process id, a
// dash and a count.
constexpr const char* kNamePrefix = "kvt";

using Clock = std::chrono::steady_clock;

bool isExecutable(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

std::string findProgram(const std::string& name)
{
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(folder) + "/" + name;
        if (isExecutable(path))
            return path;
    }
    return {};
}

void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Runs argv with the extra environment entries, standard input from
// /dev/null, both outputs captured. Its own process group, killed whole at
// the time limit.
KVTestLAN::Result runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                             double timeoutSeconds)
{
    KVTestLAN::Result result;
    if (argv.empty())
        return result;

    std::vector<std::string> envStrings;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        std::string key = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const auto& e : environment)
            replaced = replaced || e.compare(0, key.size(), key) == 0;
        if (!replaced)
            envStrings.push_back(std::move(text));
    }
    envStrings.insert(envStrings.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = argv;
    std::vector<char*> args;
    for (auto& a : argStrings)
        args.push_back(a.data());
    args.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        closeFd(devNull);
        closeFd(out[0]), closeFd(out[1]), closeFd(err[0]), closeFd(err[1]);
        result.errorOutput = std::string("cannot make pipes: ") + strerror(errno);
        return result;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A test process that dies takes what it runs along; the daemons
        // "up" starts are grandchildren and stay until "down".
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                signal(sig, SIG_DFL);
        dup2(devNull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(args[0], args.data(), envp.data());
        const char* message = "cannot run the program\n";
        ssize_t ignored = write(2, message, strlen(message));
        (void)ignored;
        _exit(127);
    }
    closeFd(devNull);
    closeFd(out[1]);
    closeFd(err[1]);
    if (pid < 0) {
        closeFd(out[0]), closeFd(err[0]);
        result.errorOutput = std::string("cannot fork: ") + strerror(errno);
        return result;
    }
    setpgid(pid, pid);

    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.output, &result.errorOutput};
    char buffer[65536];
    while (fds[0] >= 0 || fds[1] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd polled[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                polled[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        int ready = poll(polled, count, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (nfds_t k = 0; ready > 0 && k < count; ++k) {
            if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int i = which[k];
            ssize_t n = read(fds[i], buffer, sizeof(buffer));
            if (n > 0)
                sinks[i]->append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                closeFd(fds[i]);
        }
    }
    closeFd(fds[0]);
    closeFd(fds[1]);

    int status = 0;
    if (result.timedOut) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.status = -1;
        result.errorOutput += "\n(killed after " + std::to_string(timeoutSeconds) + " s)";
        return result;
    }
    // Both outputs ended; the program itself may still be finishing.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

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
    std::vector<std::string> argv = {"/bin/bash", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = environment;
    env.push_back("TESTLAN_NAME=" + name);
    return runProcess(argv, env, timeoutSeconds);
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
    std::vector<std::string> abandoned;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.rfind(kNamePrefix, 0) != 0)
            continue;
        char* end = nullptr;
        long owner = strtol(name.c_str() + strlen(kNamePrefix), &end, 10);
        if (end && *end == '-' && owner > 0 && owner != getpid() && !processIsAlive(static_cast<pid_t>(owner)))
            abandoned.push_back(name);
    }
    closedir(folder);
    for (const auto& name : abandoned)
        runScript(scriptPath(), name, {"down"}, {}, 60.0);
}

KVTestLAN::KVTestLAN(std::vector<std::string> nameServers, std::string resolverOptions)
{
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
