#include "KVRunCommand.h"

#include "GWLogger.h"
#include "GWRunLoop.h"
#include "GWStrings.h"
#include "GWTask.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int32_t kCannotStartStatus = kKVRunCommandCannotStart;
// How long one turn of the main run loop may wait before the child's state
// is looked at again.
constexpr double kExitPollInterval = 0.02;

// Reads the child's output to its end while the main run loop serves its
// other sources too.
std::string readServingMainRunLoop(GWTask& task)
{
    std::string bytes;
    bool atEnd = false;
    GWRunLoop& loop = GWRunLoop::main();
    auto source = loop.addFileDescriptor(task.standardOutputDescriptor(), GWRunLoop::kReadable, [&](int fd, short) {
        char buffer[16384];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            atEnd = true;
        }
    });
    while (!atEnd) {
        loop.runOnce(-1);
    }
    loop.removeFileDescriptor(source);
    return bytes;
}

}  // namespace

int32_t KVRunCommand(const std::string& launchPath, const std::optional<std::vector<std::string>>& arguments,
                     std::string* outputData)
{
    if (outputData) {
        outputData->clear();
    }
    // What the report wrote so far reaches its reader before the wait (the
    // report writes on the main thread only).
    if (GWIsMainThread()) {
        std::fflush(stdout);
    }
    GWTask task(launchPath, arguments.value_or(std::vector<std::string>{}));
    task.setStandardOutput(GWTask::Output::Pipe);
    // The report's tools stay in its process group, which a gathering stops
    // as a whole, and die with the report even when it is killed.
    task.setEndsWithParent(true);
    try {
        task.launch();
    } catch (const GWTaskLaunchError& error) {
        GWLog(kGWLogLevelError, nullptr, "could not run %@: %@", launchPath, std::string(error.what()));
        return kCannotStartStatus;
    }

    std::string bytes;
    int status;
    if (GWIsMainThread()) {
        bytes = readServingMainRunLoop(task);
        GWRunLoop& loop = GWRunLoop::main();
        while (!task.poll()) {
            loop.runOnce(kExitPollInterval);
        }
        status = task.terminationStatus();
    } else {
        bytes = task.readDataToEndOfFile();
        status = task.waitUntilExit();
    }
    if (outputData) {
        *outputData = std::move(bytes);
    }
    return status;
}

int32_t KVRunCommandOutput(const std::string& launchPath,
                           const std::optional<std::vector<std::string>>& arguments,
                           std::optional<std::string>* outputText)
{
    if (outputText) {
        outputText->reset();
    }
    std::string bytes;
    int32_t status = KVRunCommand(launchPath, arguments, &bytes);
    if (status == 0 && outputText && GWIsValidUTF8(bytes)) {
        *outputText = std::move(bytes);
    }
    return status;
}
