#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class GWFileManager;
struct GWFileAttributes;

// Collects everything support needs into one zip archive. One gathering per
// object: stage every file in a private sandbox, zip the staging folder into
// the archive path, remove the sandbox. Failures are only logged; the caller
// learns of them by the archive's absence.
//
// Two settings replace the programs of the slow subtasks, for tests; they are
// honoured only in a run that no elevation tool started (no PKEXEC_UID or
// SUDO_UID), so they can never make a privileged gathering run another
// program:
//   KESTROVA_SYSTEM_PROFILE_PROGRAM   run with "-xml" in place of the hardware
//                                     profiler
//   KESTROVA_NETWORK_REPORT_PROGRAM   run with "--netDiagnostics" in place of
//                                     this executable
class KVGatherDiagnostics {
public:
    KVGatherDiagnostics();
    ~KVGatherDiagnostics();
    KVGatherDiagnostics(const KVGatherDiagnostics&) = delete;
    KVGatherDiagnostics& operator=(const KVGatherDiagnostics&) = delete;

    void gatherLogs(const std::string& archivePath, const std::string& user, bool includeJobContents);
    // Whether the last gathering wrote its archive. Anything found at the
    // archive path otherwise is not this gathering's (a privileged run must not
    // hand it to the invoking user).
    bool archiveWritten() const { return _archiveWritten; }
    // Why the last gathering wrote no archive; empty when it wrote one.
    const std::string& failureReason() const { return _failureReason; }

private:
    struct Subtask;

    void doGatherLogs(const std::string& archivePath, const std::string& user);

    // The tool's standard output; throws GWTaskLaunchError when it cannot be
    // started. Arguments are the argument string split at every blank.
    std::string resultsOfCommand(const std::string& command, const std::string& argString);
    void writeResultsOfCommand(const std::string& command, const std::string& argString, const std::string& toFile);

    void copyLogFiles(const std::string& pattern, const std::string& target);
    // The print spool: control files with their decoded text, and on request
    // the job documents.
    void copyCUPSJobFiles();

    void _writeIndex();
    void _copyConfigurationFiles(const std::string& user);
    void _runSystemTools();
    void _writeFilteredProcessList();
    void _writeFilteredSystemLog();
    void _collectLogs();
    // Copies a print job document to "Documents" under its own name with the
    // extension of its detected format ("data" when unknown). Contents the
    // caller has read already are written with the dates given, in place of
    // a fresh copy of the path.
    void _copyJobDocument(const std::string& path, const std::optional<std::string>& contents = std::nullopt,
                          const GWFileAttributes* dates = nullptr);

    void _startSubtask(std::shared_ptr<Subtask>& slot, std::atomic<bool>& finished, const std::string& program,
                       const std::string& argument, const std::string& destination, const char* collectedLine,
                       const char* failedLine);
    void _waitForSubtasks();
    void _abandonSubtask(const std::shared_ptr<Subtask>& subtask, std::atomic<bool>& finished);
    void _endSubtasks();

    // The home folder "~" stands for: the invoking user's, read below the
    // system root.
    std::optional<std::string> _userHome;
    bool _privileged = false;
    bool _archiveWritten = false;
    std::string _failureReason;

    std::atomic<bool> _threadFetchSystemProfileFinished{false};
    std::atomic<bool> _threadFetchNetworkDiagnosticsFinished{false};
    bool _includePrintJobData = false;
    std::shared_ptr<GWFileManager> _sandboxFileManager;

    std::shared_ptr<Subtask> _systemProfileSubtask;
    std::shared_ptr<Subtask> _networkSubtask;
};
