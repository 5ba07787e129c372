#include "GWPrivilegedRun.h"

#include "GWDescriptorIO.h"
#include "GWPlatformPaths.h"
#include "GWTask.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace {

// pkexec's own statuses for "the right was not granted": the dialog was
// dismissed or the user is not authorised (126), authentication failed (127).
constexpr int kElevationDismissed = 126;
constexpr int kElevationAuthenticationFailed = 127;

// Output is read in small chunks until the pipe ends, which is when the
// program (and everything that inherited its output) has finished.
constexpr size_t kOutputChunk = 128;

void drain(int fd, std::string* kept)
{
    char buffer[kOutputChunk];
    ssize_t got = 0;
    while ((got = GWReadUpTo(fd, buffer, sizeof buffer)) > 0) {
        size_t room = GWPrivilegedRun::kOutputKept - std::min(kept->size(), GWPrivilegedRun::kOutputKept);
        kept->append(buffer, std::min(static_cast<size_t>(got), room));
        if (got != static_cast<ssize_t>(sizeof buffer)) {
            break;
        }
    }
}

}  // namespace

GWPrivilegedRun::GWPrivilegedRun(std::vector<std::string> elevationCommand)
    : _elevationCommand(std::move(elevationCommand))
{
}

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
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string folder = folders.substr(start, end - start);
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
    Outcome outcome;
    std::vector<std::string> line = commandLine(program, arguments);
    auto launchPath = executableInPath(line.front());
    if (!launchPath) {
        outcome.reason = "could not launch " + line.front() + ": not found";
        return outcome;
    }
    line.erase(line.begin());

    GWTask task(*launchPath, line);
    task.setStandardOutput(GWTask::Output::Pipe);
    try {
        task.launch();
    } catch (const GWTaskLaunchError& error) {
        outcome.reason = error.what();
        return outcome;
    }
    drain(task.standardOutputDescriptor(), &outcome.output);
    outcome.status = task.waitUntilExit();

    if (!_elevationCommand.empty() &&
        (outcome.status == kElevationDismissed || outcome.status == kElevationAuthenticationFailed)) {
        outcome.result = Result::NotAuthorized;
        outcome.reason = "the elevation command " + *launchPath + " ended with status " +
                         std::to_string(outcome.status);
        return outcome;
    }
    outcome.result = Result::Completed;
    return outcome;
}
