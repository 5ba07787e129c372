#include "GWPrivilegedRun.h"

#include "GWDescriptorIO.h"
#include "GWPlatformPaths.h"
#include "GWTask.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// pkexec's own statuses for "the right was not granted": the dialog was
// dismissed or the user is not authorised (126), authentication failed (127).
constexpr int kElevationDismissed = 126;
constexpr int kElevationAuthenticationFailed = 127;

// How long a stopped run gets, after SIGKILL to its process group, before it
// is given up on.
constexpr auto kKillGrace = std::chrono::seconds(5);

// The pseudo-terminal a run leads its session on. The secondary side stays
// open here as well, so that the primary side has something to read only
// when someone writes to the terminal (with no secondary open, it reports a
// hang-up at every look).
class RunTerminal {
public:
    RunTerminal() = default;
    ~RunTerminal() { hangUp(); }
    RunTerminal(const RunTerminal&) = delete;
    RunTerminal& operator=(const RunTerminal&) = delete;

    bool open(std::string* reason)
    {
        _primary = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (_primary < 0 || ::grantpt(_primary) != 0 || ::unlockpt(_primary) != 0 ||
            ::ptsname_r(_primary, name, sizeof name) != 0) {
            *reason = std::string("no terminal for the run: ") + std::strerror(errno);
            hangUp();
            return false;
        }
        _path = name;
        _secondary = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (_secondary < 0) {
            *reason = "no terminal for the run: " + _path + ": " + std::strerror(errno);
            hangUp();
            return false;
        }
        return true;
    }
    // Closing the primary side hangs the terminal up.
    void hangUp()
    {
        for (int* fd : {&_primary, &_secondary}) {
            if (*fd >= 0) {
                GWClose(*fd);
                *fd = -1;
            }
        }
    }
    int primary() const { return _primary; }
    const std::string& path() const { return _path; }

private:
    int _primary = -1;
    int _secondary = -1;
    std::string _path;
};

class Pipe {
public:
    ~Pipe() { closeBoth(); }
    bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
    void closeWriteEnd() { closeOne(fds[1]); }
    void closeBoth()
    {
        closeOne(fds[0]);
        closeOne(fds[1]);
    }
    static void closeOne(int& fd)
    {
        if (fd >= 0) {
            GWClose(fd);
            fd = -1;
        }
    }
    int fds[2] = {-1, -1};
};

// Reads what is there; false at the end of the pipe (or an error), which
// closes it.
bool readInto(int& fd, std::string* kept)
{
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (got <= 0) {
        Pipe::closeOne(fd);
        return false;
    }
    size_t room = GWPrivilegedRun::kOutputKept - std::min(kept->size(), GWPrivilegedRun::kOutputKept);
    kept->append(buffer, std::min(static_cast<size_t>(got), room));
    return true;
}

// What the elevation tool's words say of a refusal. pkexec names each case
// on standard error; its status alone tells a dismissed dialog (126) from
// the rest (127).
GWPrivilegedRun::Refusal refusalFrom(int status, const std::string& errorOutput)
{
    using Refusal = GWPrivilegedRun::Refusal;
    auto says = [&](const char* words) { return errorOutput.find(words) != std::string::npos; };
    if (says("authentication agent")) {
        return Refusal::NoAgent;
    }
    if (says("Error getting authority") || says("org.freedesktop.PolicyKit1") || says("Could not connect")) {
        return Refusal::NoAuthority;
    }
    if (says("Request dismissed")) {
        return Refusal::Dismissed;
    }
    if (says("Not authorized")) {
        return Refusal::NotAuthorized;
    }
    return status == kElevationDismissed ? Refusal::Dismissed : Refusal::NotAuthorized;
}

}  // namespace

GWPrivilegedRun::GWPrivilegedRun(std::vector<std::string> elevationCommand)
    : _elevationCommand(std::move(elevationCommand))
{
}

// Root needs no elevation, so its command is empty. Otherwise a bare "pkexec" is the fallback,
// which run() looks up in PATH.
std::vector<std::string> GWPrivilegedRun::defaultElevationCommand()
{
    if (::geteuid() == 0) {
        return {};
    }
    auto pkexec = GWPlatformPaths::toolPath(GWPlatformPaths::Tool::Pkexec);
    return {pkexec.value_or("pkexec")};
}

std::optional<std::string> GWPrivilegedRun::executableInPath(const std::string& name)
{
    if (name.empty()) {
        return std::nullopt;
    }
    // A name with a slash is taken as a path and returned unchecked, leaving a bad one to fail at
    // launch.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // For "/a:/b" the ends are 2 and 5; start then becomes 6, past the size of 5, and the loop
    // stops.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string folder = folders.substr(start, end - start);
        // Empty and relative entries would depend on the current directory, so they are skipped.
        if (!folder.empty() && folder.front() == '/') {
            std::string candidate = folder + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> GWPrivilegedRun::commandLine(const std::string& program,
                                                      const std::vector<std::string>& arguments) const
{
    std::vector<std::string> line = _elevationCommand;
    line.push_back(program);
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

GWPrivilegedRun::Outcome GWPrivilegedRun::run(const std::string& program,
                                              const std::vector<std::string>& arguments) const
{
    return run(program, arguments, {});
}

std::string GWPrivilegedRun::lastLineOf(const std::string& errorOutput)
{
    std::string_view text = errorOutput;
    while (!text.empty()) {
        size_t feed = text.find_last_of('\n');
        std::string_view line = feed == std::string_view::npos ? text : text.substr(feed + 1);
        text = feed == std::string_view::npos ? std::string_view() : text.substr(0, feed);
        size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos) {
            size_t last = line.find_last_not_of(" \t\r");
            return std::string(line.substr(first, last - first + 1));
        }
    }
    return {};
}

GWPrivilegedRun::Outcome GWPrivilegedRun::run(const std::string& program, const std::vector<std::string>& arguments,
                                              const std::function<bool()>& stop, double stopGraceSeconds) const
{
    using Clock = std::chrono::steady_clock;
    Outcome outcome;
    std::vector<std::string> line = commandLine(program, arguments);
    auto launchPath = executableInPath(line.front());
    if (!launchPath) {
        outcome.reason = "could not launch " + line.front() + ": not found";
        return outcome;
    }
    line.erase(line.begin());

    RunTerminal terminal;
    Pipe output;
    Pipe errors;
    if (!terminal.open(&outcome.reason)) {
        return outcome;
    }
    if (!output.open() || !errors.open()) {
        outcome.reason = std::string("could not make a pipe for the run: ") + std::strerror(errno);
        return outcome;
    }
    GWTask task(*launchPath, line);
    task.setStandardOutputDescriptor(output.fds[1]);
    task.setStandardErrorDescriptor(errors.fds[1]);
    task.setControllingTerminal(terminal.path());
    try {
        task.launch();
    } catch (const GWTaskLaunchError& error) {
        outcome.reason = error.what();
        return outcome;
    }
    output.closeWriteEnd();
    errors.closeWriteEnd();

    // Output is read until both pipes end, which is when the program (and
    // everything that inherited them) has finished.
    bool stopped = false;
    bool askedOnTerminal = false;
    bool killed = false;
    std::optional<Clock::time_point> deadline;
    while (output.fds[0] >= 0 || errors.fds[0] >= 0) {
        if (!stopped && !askedOnTerminal && stop && stop()) {
            stopped = true;
            terminal.hangUp();
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::max(stopGraceSeconds, 0.0)));
        }
        if (deadline && Clock::now() > *deadline) {
            if (killed) {
                break;
            }
            // The session leads its own process group: whatever of it is
            // still this user's goes now.
            ::kill(-task.processIdentifier(), SIGKILL);
            killed = true;
            deadline = Clock::now() + kKillGrace;
        }
        pollfd ready[3] = {{output.fds[0], POLLIN, 0}, {errors.fds[0], POLLIN, 0}, {terminal.primary(), POLLIN, 0}};
        int count = ::poll(ready, 3, 100);
        if (count <= 0) {
            continue;
        }
        if (ready[0].revents != 0) {
            readInto(output.fds[0], &outcome.output);
        }
        if (ready[1].revents != 0) {
            readInto(errors.fds[0], &outcome.errorOutput);
        }
        if (ready[2].revents != 0 && !stopped) {
            // Something writes to the terminal: a password prompt nobody will
            // see. Hanging up ends the tool that asked.
            askedOnTerminal = true;
            terminal.hangUp();
        }
    }
    bool ended = output.fds[0] < 0 && errors.fds[0] < 0;
    output.closeBoth();
    errors.closeBoth();
    if (ended) {
        outcome.status = task.waitUntilExit();
    } else if (task.poll()) {
        outcome.status = task.terminationStatus();
    }

    if (stopped) {
        outcome.result = Result::Stopped;
        outcome.reason = outcome.status >= 0 ? "stopped; it ended with status " + std::to_string(outcome.status)
                                             : "stopped, but it had not ended after " +
                                                   std::to_string(static_cast<int>(stopGraceSeconds)) + " s";
        return outcome;
    }
    if (askedOnTerminal) {
        outcome.result = Result::NotAuthorized;
        outcome.refusal = Refusal::AskedOnTerminal;
        outcome.reason = "the elevation command " + *launchPath + " asked for a password on a terminal";
        return outcome;
    }
    if (!_elevationCommand.empty() &&
        (outcome.status == kElevationDismissed || outcome.status == kElevationAuthenticationFailed)) {
        outcome.result = Result::NotAuthorized;
        outcome.refusal = refusalFrom(outcome.status, outcome.errorOutput);
        outcome.reason = "the elevation command " + *launchPath + " ended with status " +
                         std::to_string(outcome.status);
        if (std::string said = lastLineOf(outcome.errorOutput); !said.empty()) {
            outcome.reason += ": " + said;
        }
        return outcome;
    }
    outcome.result = Result::Completed;
    return outcome;
}
