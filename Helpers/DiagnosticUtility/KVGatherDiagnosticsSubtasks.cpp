#include "KVGatherDiagnostics.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "GWFileManager.h"
#include "GWLogger.h"
#include "GWSleep.h"
#include "GWStrings.h"
#include "GWTask.h"
#include "KVGatherDiagnosticsInternal.h"
#include "KVGatherProgress.h"

namespace {

using Outcome = KVGatherDiagnostics::Outcome;
using StepResult = KVGatherDiagnostics::StepResult;
using Reason = KVCollectionManifest::Reason;
using kv_gather_diagnostics::kSubtaskGraceSeconds;

constexpr auto kSubtaskPoll = std::chrono::milliseconds(100);

}  // namespace

struct KVGatherDiagnostics::Subtask {
    std::string name;
    double deadline = 0;
    std::mutex lock;
    // Set by the gathering when it stops waiting: from then on the subtask
    // writes nothing and stops its program.
    std::atomic<bool> abandoned{false};
    // Set once, by the subtask when it has written its file and logged its
    // line, or by the gathering when it gave up on it.
    std::atomic<bool> finished{false};
    std::thread thread;
};

// ---------------------------------------------------------------------------
// Tools

void KVGatherDiagnostics::_confineTool(GWTask& task)
{
    // A stop ends the tool with whatever it started, and a gathering that is
    // killed takes its tools with it.
    task.setOwnProcessGroup(true);
    task.setEndsWithParent(true);
}

std::optional<std::string> KVGatherDiagnostics::resultsOfCommand(const std::string& command,
                                                                 const std::vector<std::string>& arguments,
                                                                 std::string* failure,
                                                                 const std::string& destination)
{
    GWTask task(command, arguments);
    task.setStandardOutput(GWTask::Output::Pipe);
    task.setStandardError(GWTask::Output::Null);
    _confineTool(task);
    auto start = std::chrono::steady_clock::now();
    auto record = [&](std::optional<int> status) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        _manifest->recordToolRun(command, arguments, destination, status, seconds);
    };
    try {
        task.launch();
    } catch (const GWTaskLaunchError& error) {
        if (failure) {
            *failure = error.what();
        }
        record(std::nullopt);
        return std::nullopt;
    }
    auto output =
        task.readDataToEndOfFile([this] { return _stopRequested() || _toolDeadlinePassed(); }, kSubtaskGraceSeconds);
    if (!output && failure) {
        *failure = "stopped";
    }
    record(output ? std::optional<int>(task.terminationStatus()) : std::nullopt);
    return output;
}

StepResult KVGatherDiagnostics::writeResultsOfCommand(const std::string& command,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& toFile)
{
    std::string failure;
    auto output = resultsOfCommand(command, arguments, &failure, toFile);
    if (!output) {
        return {Outcome::Failed, failure};
    }
    return _writeFile(toFile, *output);
}

// ---------------------------------------------------------------------------
// Subtasks

void KVGatherDiagnostics::_startSubtask(std::shared_ptr<Subtask>& slot, const char* name,
                                        const std::optional<std::string>& program,
                                        const std::vector<std::string>& arguments, const std::string& destination,
                                        double deadline)
{
    auto subtask = std::make_shared<Subtask>();
    subtask->name = name;
    subtask->deadline = deadline;
    slot = subtask;
    // The thread is joined before the gathering ends (_endSubtasks), so it
    // may use the collector.
    subtask->thread = std::thread([this, subtask, program, arguments, destination] {
        std::optional<std::string> output;
        StepResult result{Outcome::Absent, "the program is not installed"};
        if (program) {
            GWTask task(*program, arguments);
            task.setStandardOutput(GWTask::Output::Pipe);
            task.setStandardError(GWTask::Output::Inherit);
            _confineTool(task);
            auto start = std::chrono::steady_clock::now();
            std::optional<int> status;
            try {
                task.launch();
                output = task.readDataToEndOfFile(
                    [this, &subtask] { return subtask->abandoned.load() || _stopRequested(); }, kSubtaskGraceSeconds);
                result = {Outcome::Failed, "it was stopped"};
                if (output) {
                    status = task.terminationStatus();
                }
            } catch (const GWTaskLaunchError& error) {
                result = {Outcome::Failed, error.what()};
            }
            const std::string& staging = *_sandboxFileManager->defaultPath();
            _manifest->recordToolRun(*program, arguments,
                                     GWHasPrefix(destination, staging) ? destination.substr(staging.size()) : destination,
                                     status,
                                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::lock_guard<std::mutex> guard(subtask->lock);
        if (subtask->abandoned.load()) {
            return;
        }
        if (output) {
            result = _writeFile(destination, *output);
        }
        if (result.outcome == Outcome::Done) {
            GWLog(kGWLogLevelInfo, nullptr, "%@ collected", subtask->name);
        } else {
            GWLog(kGWLogLevelError, nullptr, "%@ could not be collected", subtask->name);
            _recordOutcome(subtask->name, result);
        }
        subtask->finished.store(true);
    });
}

void KVGatherDiagnostics::_abandonSubtask(const std::shared_ptr<Subtask>& subtask)
{
    if (!subtask) {
        return;
    }
    std::lock_guard<std::mutex> guard(subtask->lock);
    if (!subtask->finished.load()) {
        subtask->abandoned.store(true);
        subtask->finished.store(true);
    }
}

void KVGatherDiagnostics::_waitForSubtasks()
{
    GWLog(kGWLogLevelInfo, nullptr, "waiting for subtasks to finish...");
    auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<Subtask> subtasks[] = {_networkSubtask, _systemProfileSubtask};
    for (;;) {
        GWSleep(kSubtaskPoll);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bool allFinished = true;
        for (const auto& subtask : subtasks) {
            if (!subtask || subtask->finished.load()) {
                continue;
            }
            if (_stopRequested()) {
                _abandonSubtask(subtask);
            } else if (elapsed > subtask->deadline) {
                GWLog(kGWLogLevelError, nullptr, "%@ did not finish in time", subtask->name);
                _manifest->recordSkipped(subtask->name, Reason::Deadline,
                                         "it did not finish in " + std::to_string(static_cast<int>(subtask->deadline)) +
                                             " seconds");
                _abandonSubtask(subtask);
            }
            allFinished = allFinished && subtask->finished.load();
        }
        std::vector<std::string> waitedFor;
        for (const auto& subtask : subtasks) {
            if (subtask && !subtask->finished.load()) {
                waitedFor.push_back(subtask->name);
            }
        }
        if (!waitedFor.empty()) {
            _progress->showWaiting(waitedFor, elapsed);
        }
        if (allFinished) {
            break;
        }
    }
    GWLog(kGWLogLevelInfo, nullptr, "subtasks are finished");
}

void KVGatherDiagnostics::_endSubtasks()
{
    // Nothing may write into the staging folder once the sandbox goes, and no
    // subtask program may outlive the gathering.
    for (auto* subtask : {&_systemProfileSubtask, &_networkSubtask}) {
        _abandonSubtask(*subtask);
        if (*subtask && (*subtask)->thread.joinable()) {
            (*subtask)->thread.join();
        }
        subtask->reset();
    }
}
