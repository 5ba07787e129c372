#pragma once

// A child process of a test's own: a service it starts (cupsd, a message
// bus) or a tool it runs to its end (lpadmin, scripts/testlan).
//
//     KVChildProcess daemon;
//     if (!daemon.start({"/usr/sbin/cupsd", "-f"}, {.outputDescriptor = logFd, .deathSignal = SIGTERM}))
//         return fail(daemon.lastError());
//     ...
//     daemon.stop();  // SIGTERM, then SIGKILL after a bounded wait
//
//     auto result = KVChildProcess::run({"/usr/bin/lpstat", "-r"}, {.errorIntoOutput = true}, 10.0);
//
// Started with fork and exec rather than posix_spawn, for the one thing spawn
// cannot do: tie the child's life to the test's (PR_SET_PDEATHSIG), so that
// a test run that is killed leaves no scheduler or printer behind. Each child
// has standard input from /dev/null, the default signal dispositions and an
// empty signal mask, and a process group of its own, so that signals meant
// for the test runner's group do not reach it before the runner could stop
// it.

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

class KVChildProcess {
public:
    struct Options {
        // "NAME=value" entries laid over the test process's environment.
        std::vector<std::string> environment = {};
        // start(): the descriptor that standard output and error both go to;
        // -1 is /dev/null.
        int outputDescriptor = -1;
        // run(): standard error goes into the result's output, interleaved
        // with standard output as written, instead of into errorOutput.
        bool errorIntoOutput = false;
        // What the child gets when the test's thread that started it ends
        // first: a service that tidies up after itself wants SIGTERM.
        int deathSignal = SIGKILL;
    };

    struct Result {
        // The exit status, 128 + the signal that ended it, or -1 when it could
        // not be started or was killed at the time limit.
        int status = -1;
        bool timedOut = false;
        std::string output;
        std::string errorOutput;
    };

    KVChildProcess() = default;
    // Stops the child (stop()) when it is still there.
    ~KVChildProcess();
    KVChildProcess(KVChildProcess&& other) noexcept;
    KVChildProcess& operator=(KVChildProcess&& other) noexcept;
    KVChildProcess(const KVChildProcess&) = delete;
    KVChildProcess& operator=(const KVChildProcess&) = delete;

    // Starts argv[0] (a path; no search) with argv. False with lastError()
    // when it could not be started, an exec that failed included.
    bool start(const std::vector<std::string>& argv, const Options& options);
    const std::string& lastError() const { return _lastError; }

    // The child's process id from start() until stop(); -1 otherwise. A child
    // that ended by itself keeps its id until stop().
    pid_t processIdentifier() const { return _pid; }
    bool isStarted() const { return _pid > 0; }

    // True once the child has ended and was reaped (or was never started);
    // its exit status or 128 + signal in *status.
    bool hasEnded(int* status = nullptr);

    // SIGTERM, then SIGKILL after graceSeconds; the child is reaped either way.
    void stop(double graceSeconds = 5.0);

    // Runs argv to its end with both outputs captured. At the time limit it is
    // killed with its whole process group; a child that closed its outputs is
    // given the rest of the time limit (at least a second) to exit.
    static Result run(const std::vector<std::string>& argv, const Options& options, double timeoutSeconds);

private:
    void _killProcessGroup();

    pid_t _pid = -1;
    bool _ended = false;
    int _status = -1;
    std::string _lastError;
};
