#pragma once

// Runs a program with administrator rights, the way the desktop face runs its
// own executable in a privileged mode. The elevation command (pkexec by
// default) is laid in front of the program's path and arguments; a process
// that already runs as root runs the program directly. The run waits for the
// program to end, reading whatever it writes to standard output, so nothing
// it prints can block it; the first kOutputKept bytes are kept for the
// caller.
//
//     GWPrivilegedRun run(GWPrivilegedRun::defaultElevationCommand());
//     auto outcome = run.run(executable, {"--logEnable"});
//     if (outcome.result == GWPrivilegedRun::Result::LaunchFailed) ...

#include <optional>
#include <string>
#include <vector>

class GWPrivilegedRun {
public:
    enum class Result {
        // The program ran and ended; its status is in the outcome.
        Completed,
        // The elevation tool refused: dismissed, not authorised or a failed
        // authentication (pkexec's 126 and 127).
        NotAuthorized,
        // Neither the elevation tool nor the program could be started.
        LaunchFailed,
    };
    struct Outcome {
        Result result = Result::LaunchFailed;
        // The program's exit status (128+signal), or -1 when it never ran.
        int status = -1;
        // Why the run did not complete, for the log.
        std::string reason;
        // What the program wrote to standard output, up to kOutputKept bytes.
        std::string output;
    };
    static constexpr size_t kOutputKept = 64 * 1024;

    // An empty command runs the program directly. The first entry may be an
    // absolute path or a name looked up in PATH.
    explicit GWPrivilegedRun(std::vector<std::string> elevationCommand);

    // pkexec when this process is not root, nothing (run directly) when it is.
    static std::vector<std::string> defaultElevationCommand();

    const std::vector<std::string>& elevationCommand() const { return _elevationCommand; }

    // The whole command line run() starts.
    std::vector<std::string> commandLine(const std::string& program, const std::vector<std::string>& arguments) const;

    // Starts the program with rights and waits for it to end.
    Outcome run(const std::string& program, const std::vector<std::string>& arguments) const;

    // The absolute path of a program name found in PATH (a name holding "/"
    // is returned as it is); none when no executable file has that name.
    static std::optional<std::string> executableInPath(const std::string& name);

private:
    std::vector<std::string> _elevationCommand;
};
