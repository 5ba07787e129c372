/*
 * Runs external programs and stores what they print, either on the calling thread under the limit
 * in _toolDeadline or on a background thread for each subtask. A subtask is started into a slot,
 * runs its program, writes its file and reports to the manifest. Meanwhile the gathering polls the
 * two slots, and cuts off or gives up on a subtask that is past its deadline. Both sides
 * coordinate through the flags and the lock in the slot's object. The calls go start, wait, end;
 * the last one joins the threads.
 */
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
// How long a subtask that is cut off may take, beyond stopping its program,
// to write what it read.
constexpr double kCutOffWriteSeconds = 5.0;

}  // namespace

// Owned jointly by the gathering's slot and the thread's own pointer. The name, deadline and
// keepsPartialOutput are set before the thread starts and only read afterwards, so they need no
// lock.
struct KVGatherDiagnostics::Subtask {
    std::string name;
    // In seconds, counted from the start of _waitForSubtasks and not from the launch: with a
    // deadline of 60, a subtask launched 40 s before the wait may run for about 100 s.
    double deadline = 0;
    // Whether what the program wrote before its deadline is worth keeping
    // (a report read by people, not a document that is useless cut short).
    bool keepsPartialOutput = false;
    // Set by the gathering when such a subtask passed its deadline: it stops
    // its program and writes what it read, with a line saying so.
    std::atomic<bool> cutOff{false};
    // Held by the subtask from its check of abandoned until it sets finished, and by the gathering
    // while it gives up. A file is therefore either written before the subtask is abandoned or not
    // begun at all.
    std::mutex lock;
    // Set by the gathering when it stops waiting: from then on the subtask
    // writes nothing and stops its program.
    std::atomic<bool> abandoned{false};
    // Set once, by the subtask when it has written its file and logged its
    // line, or by the gathering when it gave up on it.
    std::atomic<bool> finished{false};
    // Must be joined before the last reference goes, since destroying a joinable std::thread
    // terminates the process.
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

// Gives what the tool wrote to its standard output, or nothing when it could not start or was
// stopped. The exit status does not decide this: a tool that exits with 1 still yields its output,
// and the status goes to the manifest.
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
    // _runStep sets _toolDeadline before the call and clears it afterwards. When that limit ends
    // the read, _runStep replaces the plain "stopped" with a reason that names the deadline.
    auto output =
        task.readDataToEndOfFile([this] { return _stopRequested() || _toolDeadlinePassed(); }, kSubtaskGraceSeconds);
    if (!output && failure) {
        *failure = "stopped";
    }
    record(output ? std::optional<int>(task.terminationStatus()) : std::nullopt);
    return output;
}

// The file is written only once the tool's output is complete, so a stopped tool leaves no partial
// file; empty output still counts and is written.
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
                                        double deadline, bool keepsPartialOutput)
{
    auto subtask = std::make_shared<Subtask>();
    subtask->name = name;
    subtask->deadline = deadline;
    subtask->keepsPartialOutput = keepsPartialOutput;
    slot = subtask;
    // The thread is joined before the gathering ends (_endSubtasks), so it
    // may use the collector.
    subtask->thread = std::thread([this, subtask, program, arguments, destination] {
        std::optional<std::string> output;
        std::string readSoFar;
        StepResult result{Outcome::Absent, "the program is not installed"};
        const std::string& staging = *_sandboxFileManager->defaultPath();
        // The manifest names the file by its place under the staging folder: with staging at
        // /tmp/s, /tmp/s/a.txt becomes /a.txt.
        const std::string archived =
            GWHasPrefix(destination, staging) ? destination.substr(staging.size()) : destination;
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
                    [this, &subtask] {
                        return subtask->abandoned.load() || subtask->cutOff.load() || _stopRequested();
                    },
                    kSubtaskGraceSeconds, &readSoFar);
                // Stands only when the read gave nothing; complete output, or partial output after
                // a cut-off, replaces it with the result of the write below.
                result = {Outcome::Failed, "it was stopped"};
                if (output) {
                    status = task.terminationStatus();
                }
            } catch (const GWTaskLaunchError& error) {
                result = {Outcome::Failed, error.what()};
            }
            // Recorded before the check for abandonment, so that a run the gathering gave up on is
            // still listed.
            _manifest->recordToolRun(*program, arguments, archived, status,
                                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::lock_guard<std::mutex> guard(subtask->lock);
        if (subtask->abandoned.load()) {
            return;
        }
        // Output that was complete when the cut-off came is treated as a normal success, and a
        // requested stop takes precedence over a cut-off, so nothing partial is written then.
        const bool cutOff = !output && subtask->cutOff.load() && !_stopRequested();
        const std::string late = "it did not finish in " + std::to_string(static_cast<int>(subtask->deadline)) +
                                 " seconds";
        if (cutOff) {
            // What it wrote until then, and where it ends.
            if (!readSoFar.empty() && !readSoFar.ends_with('\n')) {
                readSoFar += '\n';
            }
            // With "a" read from a subtask named net and a deadline of 60, the file holds "a",
            // then "(net cut off at the deadline: it did not finish in 60 seconds)".
            output = readSoFar + "(" + subtask->name + " cut off at the deadline: " + late + ")\n";
        }
        if (output) {
            result = _writeFile(destination, *output);
        }
        if (cutOff) {
            GWLog(kGWLogLevelError, nullptr, "%@ was cut off at its deadline", subtask->name);
            _manifest->recordSkipped(subtask->name, Reason::Deadline,
                                     result.outcome == Outcome::Done ? late + "; " + archived +
                                                                           " holds what it wrote until then"
                                                                     : late);
            // The entry above gives the deadline as the cause; a failed write is a second problem
            // and gets its own entry.
            if (result.outcome != Outcome::Done) {
                _recordOutcome(subtask->name, result);
            }
        } else if (result.outcome == Outcome::Done) {
            GWLog(kGWLogLevelInfo, nullptr, "%@ collected", subtask->name);
        } else {
            GWLog(kGWLogLevelError, nullptr, "%@ could not be collected", subtask->name);
            _recordOutcome(subtask->name, result);
        }
        // Set last, because the wait can end as soon as it sees this flag.
        subtask->finished.store(true);
    });
}

// Does nothing for an empty slot or a finished subtask. It sets finished on the subtask's behalf
// so the wait can end, though the thread may still be stopping its program until _endSubtasks
// joins it.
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

// Returns when each started subtask has finished or been given up on. A stop abandons them at
// once; a passed deadline abandons a subtask or, if its partial output is kept, cuts it off and
// allows it extra time to stop and write.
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
            } else if (elapsed > subtask->deadline && !subtask->cutOff.load()) {
                GWLog(kGWLogLevelError, nullptr, "%@ did not finish in time", subtask->name);
                if (subtask->keepsPartialOutput) {
                    // It stops its program and writes what it has.
                    subtask->cutOff.store(true);
                } else {
                    _manifest->recordSkipped(subtask->name, Reason::Deadline,
                                             "it did not finish in " +
                                                 std::to_string(static_cast<int>(subtask->deadline)) + " seconds");
                    _abandonSubtask(subtask);
                }
            } else if (subtask->cutOff.load() &&
                       elapsed > subtask->deadline + kSubtaskGraceSeconds + kCutOffWriteSeconds) {
                // Reached only after a cut-off. With a deadline of 60, this is 65 s plus the grace
                // period into the wait.
                GWLog(kGWLogLevelError, nullptr, "%@ did not stop in time", subtask->name);
                _manifest->recordSkipped(subtask->name, Reason::Deadline,
                                         "it did not finish in " + std::to_string(static_cast<int>(subtask->deadline)) +
                                             " seconds, nor stop after it");
                _abandonSubtask(subtask);
            }
            // Read again because the branches above may have just abandoned the subtask, which
            // lets the loop end in this same pass.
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

// Abandoning comes before joining, since the join would otherwise wait for the program to end by
// itself. Clearing the slot makes a second call harmless.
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
