#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Raised when a program cannot be started at all (missing, not executable).
class GWTaskLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A child process started by fork and exec; no shell is ever involved.
class GWTask {
public:
    enum class Output { Inherit, Null, Pipe, Descriptor };

    GWTask(std::string launchPath, std::vector<std::string> arguments);
    ~GWTask();  // a still-running child is not killed, but its pipe is closed
    GWTask(const GWTask&) = delete;
    GWTask& operator=(const GWTask&) = delete;

    void setStandardOutput(Output mode) { _stdout = mode; }
    // Standard output goes to this open descriptor, which stays the caller's.
    void setStandardOutputDescriptor(int fd)
    {
        _stdout = Output::Descriptor;
        _stdoutFd = fd;
    }
    void setStandardError(Output mode) { _stderr = mode; }
    // Standard error goes to this open descriptor, which stays the caller's.
    void setStandardErrorDescriptor(int fd)
    {
        _stderr = Output::Descriptor;
        _stderrFd = fd;
    }
    // The child leads a session of its own whose controlling terminal is the
    // terminal device at the path (a pseudo-terminal's secondary side). When
    // that terminal hangs up, the system sends SIGHUP to whatever program
    // then leads the session, with no regard to whose it is: the one way to
    // tell a program that became another user's (through an elevation tool
    // that executes it in its own place) that its caller went away.
    void setControllingTerminal(std::string terminalPath) { _terminal = std::move(terminalPath); }
    void setCurrentDirectoryPath(std::string path) { _cwd = std::move(path); }
    // Extra "NAME=value" entries laid over the inherited environment.
    void setEnvironmentOverrides(std::vector<std::string> entries) { _envOverrides = std::move(entries); }
    // The child leads a process group of its own, which terminate() signals
    // as a whole, so that what the program started itself ends with it.
    void setOwnProcessGroup(bool own) { _ownGroup = own; }
    // The child is killed when the thread that launched it ends, however it
    // ends (SIGKILL of this process included). The launching thread must then
    // be the one that waits for it.
    void setEndsWithParent(bool ends) { _endsWithParent = ends; }

    // Starts the child; throws GWTaskLaunchError when it cannot be started.
    void launch();

    pid_t processIdentifier() const { return _pid; }
    bool isRunning();

    // Reads standard output (Output::Pipe) until end of file.
    std::string readDataToEndOfFile();
    // Reads standard output to its end and waits for the child to exit,
    // asking `stop` at least every 100 ms; once it answers true the child is
    // stopped (terminate with the grace time) and the result is none. What
    // the child had written until then goes to readSoFar when given.
    std::optional<std::string> readDataToEndOfFile(const std::function<bool()>& stop, double graceSeconds = 2.0,
                                                   std::string* readSoFar = nullptr);
    // Descriptor of the read end of the output pipe, or -1.
    int standardOutputDescriptor() const { return _pipeFd; }

    // Blocks until the child has ended; returns its exit status, or 128+signal.
    int waitUntilExit();
    // Waits like readDataToEndOfFile(stop, ...): the exit status, or none
    // when `stop` ended the wait and the child with it.
    std::optional<int> waitUntilExit(const std::function<bool()>& stop, double graceSeconds = 2.0);
    // Non-blocking: true when the child has ended (status then available).
    bool poll();
    int terminationStatus() const { return _status; }

    // SIGTERM, then SIGKILL after graceSeconds if it is still there; reaps it.
    // With a process group of its own the whole group gets both signals (the
    // SIGKILL once the child has ended or its time is up), while the child is
    // not yet reaped and its id, the group's, cannot belong to anyone else.
    void terminate(double graceSeconds = 2.0);

    // An argument string split at every single space: "-g cap" gives "-g"
    // and "cap", two spaces in a row give an empty argument between them, and
    // an empty string gives no argument at all.
    static std::vector<std::string> argumentsFromString(std::string_view argString);

    // Convenience: run to completion, standard output captured, standard error
    // dropped. Throws GWTaskLaunchError like launch().
    static std::string outputOf(const std::string& launchPath, const std::vector<std::string>& arguments,
                                int* status = nullptr);

private:
    // Whether the child has ended, without reaping it.
    bool _hasEnded();

    std::string _path;
    std::vector<std::string> _args;
    std::optional<std::string> _cwd;
    std::vector<std::string> _envOverrides;
    Output _stdout = Output::Inherit;
    Output _stderr = Output::Inherit;
    pid_t _pid = -1;
    int _pipeFd = -1;
    int _stdoutFd = -1;
    int _stderrFd = -1;
    std::optional<std::string> _terminal;
    int _status = -1;
    bool _exited = false;
    bool _ownGroup = false;
    bool _endsWithParent = false;
};

// Whether the process that had this id and start time (the one
// GWProcessStartTime gave) is still there. A process whose start time
// cannot be read, though it exists, counts as there.
bool GWProcessIsRunning(pid_t pid, uint64_t startTime);
// When the process started, in the system's clock ticks since boot: with the
// id, what tells it apart from a later process given the same id. None when
// there is no such process or it cannot be looked at.
std::optional<uint64_t> GWProcessStartTime(pid_t pid);
// This process's id, start time and process-id namespace as "PID-START-NS",
// for the names of what it leaves on disk while it works, so that a later
// process can tell whether their maker is gone (START is 0 when it cannot be
// read). A process of another namespace is never taken for gone.
std::string GWProcessOwnerTag();
// Whether the text is exactly such a tag and names a process that is no
// longer there; anything else (a live process, a text that is no tag) is not.
bool GWProcessOwnerTagIsStale(std::string_view tag);
