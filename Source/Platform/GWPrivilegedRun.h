#pragma once

// Runs a program with administrator rights, the way the desktop face runs its
// own executable in a privileged mode. The elevation command (pkexec by
// default) is laid in front of the program's path and arguments; a process
// that already runs as root runs the program directly. The run waits for the
// program to end, reading whatever it writes to standard output and standard
// error, so nothing it prints can block it; the first kOutputKept bytes of
// each are kept for the caller.
//
// Every run leads a session of its own on a pseudo-terminal that this side
// holds. Hanging that terminal up is how a run is stopped: the system sends
// SIGHUP to the session's leader, the elevated program itself once the
// elevation tool has executed it, which no signal of this (unprivileged)
// process could reach. The hang-up also comes when this process ends in any
// way. An elevation tool that writes to the terminal is asking for a
// password there, which nobody will type: the run is refused at once.
//
//     GWPrivilegedRun run(GWPrivilegedRun::defaultElevationCommand());
//     auto outcome = run.run(executable, {"--logEnable"});
//     if (outcome.result == GWPrivilegedRun::Result::LaunchFailed) ...

#include <functional>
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
        // The caller stopped it; the status is how it ended (-1 when it did
        // not end within the grace time and may still run).
        Stopped,
    };
    // Why the right was not granted, as far as the elevation tool said.
    enum class Refusal {
        None,
        // The authentication dialog was dismissed.
        Dismissed,
        // Authentication failed or the account may not have the right.
        NotAuthorized,
        // No authentication agent runs in this session to ask for the password.
        NoAgent,
        // The authority (polkit's daemon, or the system bus it is on) does not answer.
        NoAuthority,
        // The tool asked for a password on a terminal, where nobody answers.
        AskedOnTerminal,
    };
    struct Outcome {
        Result result = Result::LaunchFailed;
        // The program's exit status (128+signal), or -1 when it never ran.
        int status = -1;
        Refusal refusal = Refusal::None;
        // Why the run did not complete, for the log.
        std::string reason;
        // What the program wrote to standard output, up to kOutputKept bytes.
        std::string output;
        // What the elevation tool and the program wrote to standard error, up
        // to kOutputKept bytes.
        std::string errorOutput;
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
    // The same, asking `stop` at least every 100 ms; once it answers true the
    // run is hung up and waited for up to stopGraceSeconds (its tools and
    // sandbox are the program's to end), and the result is Stopped.
    Outcome run(const std::string& program, const std::vector<std::string>& arguments,
                const std::function<bool()>& stop, double stopGraceSeconds = 30.0) const;

    // The last non-empty line of a standard-error text, blanks trimmed.
    static std::string lastLineOf(const std::string& errorOutput);

    // The absolute path of a program name found in PATH (a name holding "/"
    // is returned as it is); none when no executable file has that name.
    static std::optional<std::string> executableInPath(const std::string& name);

private:
    std::vector<std::string> _elevationCommand;
};
