#include "GWTask.h"

#include "GWSleep.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How often a wait for the child's exit looks again.
constexpr auto kExitPoll = std::chrono::milliseconds(10);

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
        std::erase_if(result, [&](const std::string& r) { return nameOf(r) == nameOf(o); });
        result.push_back(o);
    }
    return result;
}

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

class FileActions {
public:
    FileActions() { _error = posix_spawn_file_actions_init(&_actions); }
    ~FileActions()
    {
        if (_error == 0) {
            posix_spawn_file_actions_destroy(&_actions);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &_actions; }
    void check(int result)
    {
        if (_error == 0) {
            _error = result;
        }
    }
    int error() const { return _error; }

private:
    posix_spawn_file_actions_t _actions{};
    int _error = 0;
};

class SpawnAttributes {
public:
    SpawnAttributes() { _error = posix_spawnattr_init(&_attr); }
    ~SpawnAttributes()
    {
        if (_error == 0) {
            posix_spawnattr_destroy(&_attr);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &_attr; }
    int error() const { return _error; }

private:
    posix_spawnattr_t _attr{};
    int _error = 0;
};

std::string launchFailure(const std::string& path, int err)
{
    return "could not launch " + path + ": " + std::strerror(err);
}

}  // namespace

GWTask::GWTask(std::string launchPath, std::vector<std::string> arguments)
    : _path(std::move(launchPath)), _args(std::move(arguments))
{
}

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
    // posix_spawn (not the p variant) runs exactly this path; a relative name
    // is never looked up in PATH.
    if (_path.empty()) {
        throw GWTaskLaunchError(launchFailure(_path, ENOENT));
    }

    FileActions actions;
    SpawnAttributes attributes;
    if (actions.error() != 0 || attributes.error() != 0) {
        throw GWTaskLaunchError(launchFailure(_path, actions.error() != 0 ? actions.error() : attributes.error()));
    }

    // The read end stays close-on-exec so that no other child started in the
    // meantime holds it; the write end becomes the child's descriptor 1 through
    // dup2, which clears the flag on the copy only.
    int pipeFds[2] = {-1, -1};
    if (_stdout == Output::Pipe || _stderr == Output::Pipe) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw GWTaskLaunchError(launchFailure(_path, errno));
        }
    }
    // With both set to Pipe, standard error shares the output pipe.
    if (_stdout == Output::Pipe) {
        actions.check(posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], STDOUT_FILENO));
    } else if (_stdout == Output::Null) {
        actions.check(posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    } else if (_stdout == Output::Descriptor) {
        actions.check(_stdoutFd >= 0 ? posix_spawn_file_actions_adddup2(actions.get(), _stdoutFd, STDOUT_FILENO) : EBADF);
    }
    if (_stderr == Output::Pipe) {
        actions.check(posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], STDERR_FILENO));
    } else if (_stderr == Output::Null) {
        actions.check(posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    } else if (_stderr == Output::Descriptor) {
        actions.check(_stderrFd >= 0 ? posix_spawn_file_actions_adddup2(actions.get(), _stderrFd, STDERR_FILENO) : EBADF);
    }
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (_terminal) {
        // The new session comes before the file actions: opening the terminal
        // then (without O_NOCTTY) makes it the session's controlling terminal,
        // which stays when the descriptor is closed again. Descriptor 3 is
        // borrowed for the open: what this process opens is close-on-exec,
        // so the child has nothing of its own there.
        flags |= POSIX_SPAWN_SETSID;
        actions.check(posix_spawn_file_actions_addopen(actions.get(), 3, _terminal->c_str(), O_RDWR, 0));
        actions.check(posix_spawn_file_actions_addclose(actions.get(), 3));
    }
    if (_cwd) {
        actions.check(posix_spawn_file_actions_addchdir_np(actions.get(), _cwd->c_str()));
    }

    // Children start with default signal handling and an empty mask whatever
    // this process has set up for itself (ignored SIGPIPE, blocked signals).
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    posix_spawnattr_setsigmask(attributes.get(), &emptyMask);
    posix_spawnattr_setflags(attributes.get(), flags);

    auto closePipe = [&] {
        for (int& fd : pipeFds) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
    };
    if (actions.error() != 0) {
        closePipe();
        throw GWTaskLaunchError(launchFailure(_path, actions.error()));
    }

    std::vector<std::string> argv;
    argv.reserve(_args.size() + 1);
    argv.push_back(_path);
    argv.insert(argv.end(), _args.begin(), _args.end());
    std::vector<char*> argvPointers = pointersTo(argv);

    std::vector<std::string> env = mergedEnvironment(_envOverrides);
    std::vector<char*> envPointers = pointersTo(env);

    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no permission, bad format)
    // as posix_spawn's own result, so it surfaces here rather than as exit 127.
    int result = posix_spawn(&pid, _path.c_str(), actions.get(), attributes.get(), argvPointers.data(),
                             envPointers.data());
    if (result != 0) {
        closePipe();
        throw GWTaskLaunchError(launchFailure(_path, result));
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
    return !poll();
}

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
    if (_pid <= 0 || _exited) {
        return _status;
    }
    int raw = 0;
    pid_t result;
    do {
        result = ::waitpid(_pid, &raw, 0);
    } while (result < 0 && errno == EINTR);
    _exited = true;
    _status = result == _pid ? statusFromWait(raw) : -1;
    return _status;
}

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
    if (result == 0) {
        return false;
    }
    _exited = true;
    _status = result == _pid ? statusFromWait(raw) : -1;
    return true;
}

void GWTask::terminate(double graceSeconds)
{
    // Once reaped, the process id may already belong to someone else.
    if (_pid <= 0 || poll()) {
        return;
    }
    ::kill(_pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds > 0 ? graceSeconds : 0);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll()) {
            return;
        }
        GWSleep(kExitPoll);
    }
    if (!poll()) {
        ::kill(_pid, SIGKILL);
        waitUntilExit();
    }
}

std::string GWTask::outputOf(const std::string& launchPath, const std::vector<std::string>& arguments, int* status)
{
    GWTask task(launchPath, arguments);
    task.setStandardOutput(Output::Pipe);
    task.setStandardError(Output::Null);
    task.launch();
    std::string output = task.readDataToEndOfFile();
    int exitStatus = task.waitUntilExit();
    if (status != nullptr) {
        *status = exitStatus;
    }
    return output;
}

std::optional<std::string> GWTask::readDataToEndOfFile(const std::function<bool()>& stop, double graceSeconds)
{
    std::string data;
    char buffer[16384];
    while (_pipeFd >= 0) {
        if (stop()) {
            ::close(_pipeFd);
            _pipeFd = -1;
            terminate(graceSeconds);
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
        return std::nullopt;
    }
    return data;
}

std::optional<int> GWTask::waitUntilExit(const std::function<bool()>& stop, double graceSeconds)
{
    while (!poll()) {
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

std::vector<std::string> GWTask::argumentsFromString(std::string_view argString)
{
    std::vector<std::string> arguments;
    if (argString.empty()) {
        return arguments;
    }
    for (size_t start = 0;;) {
        size_t blank = argString.find(' ', start);
        arguments.emplace_back(argString.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) {
            return arguments;
        }
        start = blank + 1;
    }
}
