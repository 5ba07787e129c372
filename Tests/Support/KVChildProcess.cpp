/*
 * Forks and executes programs for tests, either as a service that lives until stop() or, through
 * run(), to its end with the output collected. Both ways go through startChild, which returns only
 * once the exec has succeeded or failed. From then on _pid and _ended describe the child:
 * hasEnded() reaps it without blocking, and stop() signals it only while it is unreaped. run()
 * adds pipes and a deadline, and at the limit kills the child's process group.
 */
#include "KVChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Resetting the descriptor to -1 makes a second call harmless, which the error paths rely on, and
// lets the read loop in run() take "-1" as "this output has ended".
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
}

// An inherited entry is dropped when an override has the same name, so the child does not see two
// values: with "HOME=/root" inherited and "HOME=/tmp/x" given, only the latter is passed on. Names
// are compared up to the first "=".
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                    [&](const std::string& o) { return o.substr(0, o.find('=')) == name; });
        if (!replaced) {
            result.push_back(std::move(text));
        }
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

// The pointers lead into the given strings, so that vector must outlive the result and stay
// unchanged. execve needs the null pointer at the end to find the length.
std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// An exit with 3 gives 3, while an end by SIGKILL (9) gives 137. A program that itself exits with
// 137 looks the same.
int statusFrom(int waitStatus)
{
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// *child is set only on success; on failure *error has the reason and no process is left to reap.
bool startChild(const std::vector<std::string>& argv, const KVChildProcess::Options& options, int standardOutput,
                int standardError, pid_t* child, std::string* error)
{
    if (argv.empty()) {
        *error = "nothing to run";
        return false;
    }
    // Everything the child needs is prepared before fork; after it only
    // system calls.
    std::vector<std::string> argStrings = argv;
    std::vector<char*> args = pointersTo(argStrings);
    std::vector<std::string> envStrings = mergedEnvironment(options.environment);
    std::vector<char*> envp = pointersTo(envStrings);

    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Tells whether the exec worked. Its write end is close-on-exec, so a successful execve closes
    // it and the parent reads end of file; a failed one sends its errno through it.
    int report[2] = {-1, -1};
    if (devNull < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("cannot open /dev/null or make a pipe: ") + std::strerror(errno);
        closeFd(devNull);
        return false;
    }
    const int out = standardOutput >= 0 ? standardOutput : devNull;
    const int err = standardError >= 0 ? standardError : devNull;
    const int deathSignal = options.deathSignal;
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        // If the parent died between fork and prctl, the death signal would never come. The
        // parent's id was taken before the fork so that this case shows as a changed parent.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::setpgid(0, 0);
        // The signal mask and ignored signals survive an exec, so a SIGTERM blocked or ignored by
        // the test runner would otherwise stay so in the child and make stop() wait out its grace
        // time.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) {
                ::signal(sig, SIG_DFL);
            }
        }
        ::dup2(devNull, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(args[0], args.data(), envp.data());
        int failure = errno;
        ssize_t ignored = ::write(report[1], &failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    }
    // Saved at once, because the closes below may overwrite errno.
    const int forkError = errno;
    // The parent's copy of the write end has to go before the read below, which would otherwise
    // wait forever for an end of file.
    closeFd(report[1]);
    closeFd(devNull);
    if (pid < 0) {
        closeFd(report[0]);
        *error = std::string("cannot fork: ") + std::strerror(forkError);
        return false;
    }
    // Also from this side, so that the group exists before anyone signals it.
    ::setpgid(pid, pid);
    int failure = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    closeFd(report[0]);
    // Any bytes mean that execve failed and the child is exiting with 127. It is reaped here
    // because the caller never learns its id.
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        *error = "cannot run " + argv[0] + ": " + std::strerror(failure);
        return false;
    }
    *child = pid;
    return true;
}

}  // namespace

KVChildProcess::~KVChildProcess()
{
    stop();
}

// The source is left with _pid at -1, so its destructor does not stop the child that now belongs
// here.
KVChildProcess::KVChildProcess(KVChildProcess&& other) noexcept
    : _pid(std::exchange(other._pid, -1)),
      _ended(std::exchange(other._ended, false)),
      _status(other._status),
      _lastError(std::move(other._lastError))
{
}

KVChildProcess& KVChildProcess::operator=(KVChildProcess&& other) noexcept
{
    if (this != &other) {
        stop();
        _pid = std::exchange(other._pid, -1);
        _ended = std::exchange(other._ended, false);
        _status = other._status;
        _lastError = std::move(other._lastError);
    }
    return *this;
}

bool KVChildProcess::start(const std::vector<std::string>& argv, const Options& options)
{
    // One object holds one child, so an earlier one is stopped first. This also leaves _pid at -1
    // should the new start fail.
    stop();
    _ended = false;
    _status = -1;
    _lastError.clear();
    return startChild(argv, options, options.outputDescriptor, options.outputDescriptor, &_pid, &_lastError);
}

bool KVChildProcess::hasEnded(int* status)
{
    if (_pid > 0 && !_ended) {
        int waitStatus = 0;
        pid_t r = ::waitpid(_pid, &waitStatus, WNOHANG);
        if (r == _pid) {
            _ended = true;
            _status = statusFrom(waitStatus);
        } else if (r < 0 && errno == ECHILD) {
            _ended = true;
        }
    }
    if (status) {
        *status = _status;
    }
    return _pid <= 0 || _ended;
}

void KVChildProcess::stop(double graceSeconds)
{
    if (_pid <= 0) {
        return;
    }
    if (!hasEnded()) {
        ::kill(_pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::duration<double>(graceSeconds);
        while (Clock::now() < deadline && !hasEnded()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A child that ended since the last check is still an unreaped zombie, so its id cannot
        // have passed to another process and the signal hits nothing else.
        if (!_ended) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    _pid = -1;
    _ended = false;
}

// The negative id addresses the whole group, so helpers the child started and left in its group go
// too. The wait is skipped for a child that hasEnded() has already reaped.
void KVChildProcess::_killProcessGroup()
{
    if (_pid <= 0) {
        return;
    }
    ::kill(-_pid, SIGKILL);
    if (!_ended) {
        while (::waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    _pid = -1;
    _ended = false;
}

KVChildProcess::Result KVChildProcess::run(const std::vector<std::string>& argv, const Options& options,
                                           double timeoutSeconds)
{
    Result result;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (!options.errorIntoOutput && ::pipe2(err, O_CLOEXEC) != 0)) {
        result.errorOutput = std::string("cannot make pipes: ") + std::strerror(errno);
        closeFd(out[0]), closeFd(out[1]), closeFd(err[0]), closeFd(err[1]);
        return result;
    }
    KVChildProcess child;
    // The id goes straight into child, so its destructor cleans up on each way out. start() is not
    // used because it sends both outputs to one descriptor.
    bool started = startChild(argv, options, out[1], options.errorIntoOutput ? out[1] : err[1], &child._pid,
                              &child._lastError);
    // Only the child may hold the write ends now; a copy kept here would keep the reads below from
    // ever seeing the end.
    closeFd(out[1]);
    closeFd(err[1]);
    if (!started) {
        closeFd(out[0]), closeFd(err[0]);
        result.errorOutput = child._lastError;
        return result;
    }

    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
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
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                polled[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        }
        // An interrupted poll returns -1 with EINTR, skips the reads below and goes round again
        // with the time left worked out anew.
        int ready = ::poll(polled, count, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (nfds_t k = 0; ready > 0 && k < count; ++k) {
            if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            int i = which[k];
            ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                closeFd(fds[i]);
            }
        }
    }
    closeFd(fds[0]);
    closeFd(fds[1]);

    // Both outputs ended; the program itself may still be finishing.
    const Clock::time_point exitDeadline = std::max(deadline, Clock::now() + std::chrono::seconds(1));
    // With a limit of 10 seconds and outputs closed after 9.8, the child has until 10.8 to exit.
    // The status stays -1 until hasEnded() has reaped it.
    while (!result.timedOut && !child.hasEnded(&result.status)) {
        if (Clock::now() > exitDeadline) {
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (result.timedOut) {
        child._killProcessGroup();
        result.status = -1;
    }
    return result;
}
