#include "GWTask.h"

#include "GWSleep.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How often a wait for the child's exit looks again.
constexpr auto kExitPoll = std::chrono::milliseconds(10);
// At most this many reads (of 16 KiB) take what a stopped child had written.
constexpr int kPipeReadsAtStop = 64;

// An exit code is passed on as it is, and death by a signal becomes 128 plus its number, as in
// shells: SIGKILL (9) gives 137.
int statusFromWait(int raw)
{
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        return 128 + WTERMSIG(raw);
    }
    return -1;
}

std::string_view nameOf(std::string_view entry)
{
    // Without a '=', find returns npos and the whole entry is the name.
    return entry.substr(0, entry.find('='));
}

// The inherited environment with every override laid over it: an override
// replaces the entry of the same name (a later override wins over an earlier
// one), or is added when there is none.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        result.emplace_back(*entry);
    }
    for (const auto& o : overrides) {
        // Whole names are compared, so "PATH=/bin" replaces "PATH=/usr/bin" but leaves "PATHEXT=x"
        // alone.
        std::erase_if(result, [&](const std::string& r) { return nameOf(r) == nameOf(o); });
        result.push_back(o);
    }
    return result;
}

// Builds the null-terminated pointer array that posix_spawn expects. The pointers lead into the
// strings themselves, so the vector must outlive them and stay unchanged while they are in use.
std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// What the child does between fork and exec, all decided before the fork.
struct ChildSetup {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd;  // none: the parent's
    int stdoutFd;     // -1: none to place there
    bool stdoutNull;
    int stderrFd;
    bool stderrNull;
    const char* terminal;  // none: no session of its own
    bool ownGroup;
    bool endsWithParent;
    pid_t parent;
    int reportFd;
};

// Puts `fd` at `target` for the program; a descriptor already there keeps
// its place but loses close-on-exec.
bool placeDescriptor(int fd, int target)
{
    if (fd == target) {
        return ::fcntl(fd, F_SETFD, 0) == 0;
    }
    return ::dup2(fd, target) == target;
}

bool placeNull(int target)
{
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool placed = ::dup2(fd, target) == target;
    if (fd != target) {
        ::close(fd);
    }
    return placed;
}

// Runs in the forked child: only system calls, no allocation, no locks.
[[noreturn]] void runChild(const ChildSetup& setup)
{
    auto fail = [&] {
        int err = errno;
        ssize_t ignored = ::write(setup.reportFd, &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    };
    // Children start with default signal handling and an empty mask whatever
    // this process has set up for itself (ignored SIGPIPE, caught stop
    // signals, blocked signals).
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::sigaction(signal, &defaults, nullptr);
        }
    }
    if (setup.endsWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            fail();
        }
        // A parent that died before the request was made sends nothing.
        if (::getppid() != setup.parent) {
            ::_exit(127);
        }
    }
    if (setup.terminal) {
        // A session of its own; opening the terminal then (without
        // O_NOCTTY) makes it the session's controlling terminal, which stays
        // when the descriptor is closed again.
        if (::setsid() < 0) {
            fail();
        }
        int terminal = ::open(setup.terminal, O_RDWR | O_CLOEXEC);
        if (terminal < 0) {
            fail();
        }
        ::close(terminal);
    } else if (setup.ownGroup && ::setpgid(0, 0) != 0) {
        fail();
    }
    if ((setup.stdoutFd >= 0 && !placeDescriptor(setup.stdoutFd, STDOUT_FILENO)) ||
        (setup.stdoutNull && !placeNull(STDOUT_FILENO)) ||
        (setup.stderrFd >= 0 && !placeDescriptor(setup.stderrFd, STDERR_FILENO)) ||
        (setup.stderrNull && !placeNull(STDERR_FILENO)) || (setup.cwd && ::chdir(setup.cwd) != 0)) {
        fail();
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.path, setup.argv, setup.envp);
    fail();
    ::_exit(127);
}

std::string launchFailure(const std::string& path, int err)
{
    return "could not launch " + path + ": " + std::strerror(err);
}

}  // namespace

GWTask::GWTask(std::string launchPath, std::vector<std::string> arguments)
    : _path(std::move(launchPath)), _args(std::move(arguments))
{
}

// Closes a pipe that was not read to its end, but neither signals nor reaps the child. A caller
// who needs the child gone or its status must see to that first.
GWTask::~GWTask()
{
    if (_pipeFd >= 0) {
        ::close(_pipeFd);
    }
}

void GWTask::launch()
{
    if (_pid > 0) {
        throw GWTaskLaunchError("task already launched: " + _path);
    }
    // execve runs exactly this path; a relative name is never looked up in PATH.
    if (_path.empty()) {
        throw GWTaskLaunchError(launchFailure(_path, ENOENT));
    }

    // The read end stays close-on-exec so that no other child started in the
    // meantime holds it; the write end becomes the child's descriptor 1 through
    // dup2, which clears the flag on the copy only.
    int pipeFds[2] = {-1, -1};
    auto closePipe = [&] {
        for (int& fd : pipeFds) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
    };
    if (_stdout == Output::Pipe || _stderr == Output::Pipe) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw GWTaskLaunchError(launchFailure(_path, errno));
        }
    }
    if ((_stdout == Output::Descriptor && _stdoutFd < 0) || (_stderr == Output::Descriptor && _stderrFd < 0)) {
        closePipe();
        throw GWTaskLaunchError(launchFailure(_path, EBADF));
    }
    // The child reports a failed exec (missing file, no permission, bad
    // format, a working folder it cannot enter) through this pipe, so that it
    // surfaces here rather than as exit 127. It lies above the standard
    // descriptors, which the child rearranges.
    int reportFds[2] = {-1, -1};
    if (::pipe2(reportFds, O_CLOEXEC) != 0) {
        int err = errno;
        closePipe();
        throw GWTaskLaunchError(launchFailure(_path, err));
    }
    for (int& fd : reportFds) {
        if (fd <= STDERR_FILENO) {
            int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(fd);
            fd = moved;
        }
    }
    auto closeReport = [&] {
        for (int& fd : reportFds) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
    };
    if (reportFds[0] < 0 || reportFds[1] < 0) {
        closePipe();
        closeReport();
        throw GWTaskLaunchError(launchFailure(_path, EMFILE));
    }

    // Everything the child needs is made before the fork: after it, in a
    // process with other threads, the child may only make system calls.
    std::vector<std::string> argv;
    argv.reserve(_args.size() + 1);
    argv.push_back(_path);
    argv.insert(argv.end(), _args.begin(), _args.end());
    std::vector<char*> argvPointers = pointersTo(argv);
    std::vector<std::string> env = mergedEnvironment(_envOverrides);
    std::vector<char*> envPointers = pointersTo(env);
    const ChildSetup setup{_path.c_str(),
                           argvPointers.data(),
                           envPointers.data(),
                           _cwd ? _cwd->c_str() : nullptr,
                           _stdout == Output::Pipe ? pipeFds[1] : _stdout == Output::Descriptor ? _stdoutFd : -1,
                           _stdout == Output::Null,
                           _stderr == Output::Pipe ? pipeFds[1] : _stderr == Output::Descriptor ? _stderrFd : -1,
                           _stderr == Output::Null,
                           _terminal ? _terminal->c_str() : nullptr,
                           _ownGroup,
                           _endsWithParent,
                           ::getpid(),
                           reportFds[1]};

    // No handler of this process may run in the child before it has put
    // every signal back to its default.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        runChild(setup);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(reportFds[1]);
    reportFds[1] = -1;
    if (pid < 0) {
        closePipe();
        closeReport();
        throw GWTaskLaunchError(launchFailure(_path, forkError));
    }
    // Set from both sides, so that the group exists whichever runs first.
    // A child that makes a session of its own must not be made a group
    // leader first, or its setsid fails.
    if (_ownGroup && !_terminal) {
        ::setpgid(pid, pid);
    }
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(reportFds[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    closeReport();
    if (n == static_cast<ssize_t>(sizeof childError)) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        closePipe();
        throw GWTaskLaunchError(launchFailure(_path, childError));
    }
    _pid = pid;
    _exited = false;
    _status = -1;
    if (pipeFds[1] >= 0) {
        ::close(pipeFds[1]);
    }
    _pipeFd = pipeFds[0];
}

bool GWTask::isRunning()
{
    if (_pid <= 0) {
        return false;
    }
    // Not a pure query: poll() reaps a child that has ended and stores its status.
    return !poll();
}

// Blocks until each holder of the write end has closed it, which includes processes the child
// started that inherited it. A read error ends the loop with what has arrived so far. The pipe is
// closed afterwards, so a second call returns an empty text.
std::string GWTask::readDataToEndOfFile()
{
    std::string data;
    if (_pipeFd < 0) {
        return data;
    }
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(_pipeFd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (n == 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(_pipeFd);
    _pipeFd = -1;
    return data;
}

int GWTask::waitUntilExit()
{
    // A reaped child must not be waited for again, so the stored status is returned.
    if (_pid <= 0 || _exited) {
        return _status;
    }
    int raw = 0;
    pid_t result;
    do {
        result = ::waitpid(_pid, &raw, 0);
    } while (result < 0 && errno == EINTR);
    _exited = true;
    // If waitpid fails, for instance because the child was already reaped elsewhere, the status is
    // -1 and the task still counts as exited.
    _status = result == _pid ? statusFromWait(raw) : -1;
    return _status;
}

// Checks for the exit without blocking. False means either still running or not launched, so a
// loop on it has to test the process id too.
bool GWTask::poll()
{
    if (_pid <= 0) {
        return false;
    }
    if (_exited) {
        return true;
    }
    int raw = 0;
    pid_t result;
    do {
        result = ::waitpid(_pid, &raw, WNOHANG);
    } while (result < 0 && errno == EINTR);
    // With WNOHANG, 0 means the child exists but has not changed state.
    if (result == 0) {
        return false;
    }
    _exited = true;
    _status = result == _pid ? statusFromWait(raw) : -1;
    return true;
}

bool GWTask::_hasEnded()
{
    if (_exited) {
        return true;
    }
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    return result != 0 || info.si_pid != 0;
}

void GWTask::terminate(double graceSeconds)
{
    // Once reaped, the process id may already belong to someone else.
    if (_pid <= 0 || _exited) {
        return;
    }
    const pid_t target = _ownGroup ? -_pid : _pid;
    if (!_ownGroup && poll()) {
        return;
    }
    ::kill(target, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds > 0 ? graceSeconds : 0);
    while (std::chrono::steady_clock::now() < deadline && !_hasEnded()) {
        GWSleep(kExitPoll);
    }
    // The child, unreaped, still holds the group's id: what is left of the
    // group is what it started.
    if (_ownGroup || !_hasEnded()) {
        ::kill(target, SIGKILL);
    }
    waitUntilExit();
}

std::string GWTask::outputOf(const std::string& launchPath, const std::vector<std::string>& arguments, int* status)
{
    GWTask task(launchPath, arguments);
    task.setStandardOutput(Output::Pipe);
    task.setStandardError(Output::Null);
    task.launch();
    // Read before waiting: a child that fills the pipe blocks until someone drains it, and waiting
    // first would then hang both sides.
    std::string output = task.readDataToEndOfFile();
    int exitStatus = task.waitUntilExit();
    if (status != nullptr) {
        *status = exitStatus;
    }
    return output;
}

std::optional<std::string> GWTask::readDataToEndOfFile(const std::function<bool()>& stop, double graceSeconds,
                                                       std::string* readSoFar)
{
    std::string data;
    char buffer[16384];
    while (_pipeFd >= 0) {
        if (stop()) {
            // What is in the pipe already was written before the stop (taken
            // up to a bound, so that a child that keeps writing cannot hold
            // the stop up).
            for (int reads = 0; readSoFar && reads < kPipeReadsAtStop; ++reads) {
                struct pollfd ready {_pipeFd, POLLIN, 0};
                ssize_t n = ::poll(&ready, 1, 0) > 0 ? ::read(_pipeFd, buffer, sizeof buffer) : 0;
                if (n <= 0) {
                    break;
                }
                data.append(buffer, static_cast<size_t>(n));
            }
            ::close(_pipeFd);
            _pipeFd = -1;
            terminate(graceSeconds);
            if (readSoFar) {
                *readSoFar = std::move(data);
            }
            return std::nullopt;
        }
        struct pollfd ready {_pipeFd, POLLIN, 0};
        int result = ::poll(&ready, 1, 100);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result == 0) {
            continue;
        }
        ssize_t n = result < 0 ? -1 : ::read(_pipeFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(_pipeFd);
            _pipeFd = -1;
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    if (!waitUntilExit(stop, graceSeconds)) {
        if (readSoFar) {
            *readSoFar = std::move(data);
        }
        return std::nullopt;
    }
    return data;
}

std::optional<int> GWTask::waitUntilExit(const std::function<bool()>& stop, double graceSeconds)
{
    while (!poll()) {
        // For a task not launched poll() stays false, so without this test the loop would run
        // until stop() ended it.
        if (_pid <= 0) {
            return std::nullopt;
        }
        if (stop()) {
            terminate(graceSeconds);
            return std::nullopt;
        }
        GWSleep(kExitPoll);
    }
    return _status;
}

// Splits at single blanks, with no quoting or escaping. Adjacent, leading or trailing blanks yield
// empty arguments: "a  b" gives "a", "" and "b".
std::vector<std::string> GWTask::argumentsFromString(std::string_view argString)
{
    std::vector<std::string> arguments;
    if (argString.empty()) {
        return arguments;
    }
    for (size_t start = 0;;) {
        size_t blank = argString.find(' ', start);
        // For "-v x" the first blank is at 2, giving "-v"; the next search starts at 3, finds none
        // and takes the rest, "x".
        arguments.emplace_back(argString.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) {
            return arguments;
        }
        start = blank + 1;
    }
}

std::optional<uint64_t> GWProcessStartTime(pid_t pid)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    // "pid (name) state ppid ..."; the name may hold anything, blanks and
    // parentheses included, so the fields are counted after its last ")".
    // The start time is the 22nd field, the 20th after the name; the text
    // after the name starts with the blank before the 3rd.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char text[1024];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) {
        return std::nullopt;
    }
    std::string_view stat(text, static_cast<size_t>(n));
    size_t at = stat.rfind(')');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    stat.remove_prefix(at + 1);
    for (int field = 3; field < 22; ++field) {
        size_t blank = stat.find(' ', 1);
        if (blank == std::string_view::npos) {
            return std::nullopt;
        }
        stat.remove_prefix(blank);
    }
    stat.remove_prefix(1);
    uint64_t ticks = 0;
    auto [end, error] = std::from_chars(stat.data(), stat.data() + stat.size(), ticks);
    if (error != std::errc() || end == stat.data()) {
        return std::nullopt;
    }
    return ticks;
}

bool GWProcessIsRunning(pid_t pid, uint64_t startTime)
{
    if (pid <= 0) {
        return false;
    }
    if (auto started = GWProcessStartTime(pid)) {
        return *started == startTime;
    }
    // Without /proc the id alone has to do; a process of another account
    // still exists (EPERM).
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// The process-id namespace this process sees ids in; 0 when it cannot be told.
uint64_t processIDNamespace()
{
    struct stat st {};
    return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

}  // namespace

std::string GWProcessOwnerTag()
{
    const pid_t self = ::getpid();
    return std::to_string(self) + "-" + std::to_string(GWProcessStartTime(self).value_or(0)) + "-" +
           std::to_string(processIDNamespace());
}

bool GWProcessOwnerTagIsStale(std::string_view tag)
{
    auto number = [](std::string_view digits) -> std::optional<uint64_t> {
        uint64_t value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') {
            return std::nullopt;
        }
        return value;
    };
    const size_t first = tag.find('-');
    const size_t second = first == std::string_view::npos ? first : tag.find('-', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    auto pid = number(tag.substr(0, first));
    auto start = number(tag.substr(first + 1, second - first - 1));
    auto space = number(tag.substr(second + 1));
    if (!pid || !start || !space || *pid == 0 || *pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    // An id of another namespace (a container sharing the folder) may name a
    // live process that this one cannot see.
    if (*space != processIDNamespace()) {
        return false;
    }
    if (*start == 0) {
        // A maker that could not read its start time: its id alone tells.
        return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
    }
    return !GWProcessIsRunning(static_cast<pid_t>(*pid), *start);
}
