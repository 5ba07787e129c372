#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KVCollectionManifest.h"

class GWFileManager;
class GWTask;
class KVGatherProgress;
struct GWFileAttributes;

// Collects everything support needs into one zip archive. One gathering per
// object: stage every file in a private sandbox, zip the staging folder into
// the archive path, remove the sandbox. The collection is one table of steps
// (copies, masked copies, tool outputs, folder trees, filtered texts), each
// of which ends in an outcome that the log records; a step that fails is
// logged with its reason and the gathering goes on with the rest. Only a
// gathering that wrote no archive has failed, and it says why.
//
// Every outcome, tool run and file left out is also recorded in the
// collection manifest (".manifest.plist"), and the staged files pass the leak
// check before they are zipped. A gathering is complete when nothing that it
// wanted was left out (see KVCollectionManifest::isWanted); one whose manifest
// cannot be written makes no archive.
//
// SIGTERM, SIGINT and SIGHUP during a gathering end it early, within about a
// second: the programs it started are stopped with everything they started,
// the sandbox is removed and no archive is written (see KVStopRequest.h).
// A gathering that is killed takes its programs with it, and what it left
// behind (its sandbox, its archive's temporary file) the next one removes.
//
// Three settings, for tests, are honoured only in a run that no elevation
// tool started (no PKEXEC_UID or SUDO_UID), so they can never make a
// privileged gathering run another program or wait differently:
//   KESTROVA_SYSTEM_PROFILE_PROGRAM   run with "-xml" in place of the hardware
//                                     profiler
//   KESTROVA_NETWORK_REPORT_PROGRAM   run with "--netDiagnostics" in place of
//                                     this executable
//   KESTROVA_SUBTASK_DEADLINE         seconds the wait gives each subtask, in
//                                     place of 60 (network report) and 300
//                                     (system profile)
class KVGatherDiagnostics {
public:
    enum class Outcome { Done, Absent, Refused, Failed };
    struct StepResult {
        Outcome outcome;
        std::string reason;  // why it is absent, refused or failed
        // The manifest's reason when it is not the outcome's usual one
        // (absent: missing; refused: not a regular file; failed: failed).
        std::optional<KVCollectionManifest::Reason> cause{};
    };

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
    // Whether the last gathering's archive holds everything it wanted; the
    // manifest in it lists what is missing.
    bool collectionComplete() const { return _collectionComplete; }
    // The signal that ended the last gathering early; 0 when none did.
    int interruptingSignal() const { return _interruptingSignal; }

private:
    struct Step;
    struct Subtask;

    // The fuzz targets' way to the system log's line filter.
    friend struct KVGatherDiagnosticsTesting;
    // The system log's lines that the gathering keeps, from the log's text and
    // from its file read in pieces (none when a read fails); `notUTF8` is set
    // when nothing is kept because the text is not UTF-8.
    static std::string _filteredSystemLogLines(std::string_view text, bool* notUTF8);
    static std::optional<std::string> _filteredSystemLogLinesOfFile(int descriptor, bool* notUTF8);

    void doGatherLogs(const std::string& archivePath, const std::string& user);

    // The tool's standard output, none when it could not be started or was
    // stopped (the reason then in `failure`).
    // Every run goes into the manifest with `destination`, where its output
    // is staged.
    std::optional<std::string> resultsOfCommand(const std::string& command, const std::vector<std::string>& arguments,
                                                std::string* failure = nullptr, const std::string& destination = {});
    StepResult writeResultsOfCommand(const std::string& command, const std::vector<std::string>& arguments,
                                     const std::string& toFile);

    // Copies a folder (or, for a pattern ending in "/**", its tree) below the
    // target folder of the staging area.
    StepResult copyLogFiles(const std::string& pattern, const std::string& target);
    // The print spool: control files with their decoded text, and on request
    // the job documents.
    StepResult copyCUPSJobFiles();

    std::vector<Step> _collectionSteps(const std::string& user) const;
    StepResult _runStep(const Step& step);
    void _logOutcome(const std::string& what, const StepResult& result);
    // The recording seam: an outcome other than Done goes into the manifest
    // as a source left out, under `source`.
    void _recordOutcome(const std::string& source, const StepResult& result);
    StepResult _writeManifest();

    void _writeIndex();
    // Every file staged goes through these two, which log a failure with the
    // destination and its reason at the error level.
    StepResult _writeFile(const std::string& destination, const std::string& contents,
                          const GWFileAttributes* dates = nullptr);
    // Reads the source through one checked descriptor: in a privileged run
    // confined to `insideFolder` when one is given, so that a link someone
    // planted is not followed out of it.
    StepResult _copyFile(const std::string& source, const std::string& destination,
                         const std::optional<std::string>& insideFolder = std::nullopt);
    // A staged ".log.gz" replaced by its text; on failure the compressed copy stays.
    StepResult _decompressRotatedLog(const std::string& source, const std::string& staged);
    // Copies a print job document to "Documents" under its own name with the
    // extension of its detected format ("data" when unknown); a document whose
    // name is taken there by an earlier one gets a name of its own.
    StepResult _copyJobDocument(const std::string& path, const std::optional<std::string>& insideFolder);

    // keepsPartialOutput: past its deadline the subtask keeps what its
    // program wrote until then, followed by a line saying it was cut off.
    // sectionHeading: the program's output from the last line that is the
    // heading on (without it and the blank line after it) goes to
    // sectionDestination instead.
    void _startSubtask(std::shared_ptr<Subtask>& slot, const char* name, const std::optional<std::string>& program,
                       const std::vector<std::string>& arguments, const std::string& destination, double deadline,
                       bool keepsPartialOutput, const std::string& sectionHeading = {},
                       const std::string& sectionDestination = {});
    void _waitForSubtasks();
    void _abandonSubtask(const std::shared_ptr<Subtask>& subtask);
    void _endSubtasks();
    bool _stopRequested() const;
    // Every program the gathering runs: in a process group of its own, which
    // a stop ends as a whole, and killed when the gathering dies.
    static void _confineTool(GWTask& task);
    // Whether the tool step now running has had its time.
    bool _toolDeadlinePassed() const;

    // The home folder "~" stands for: the invoking user's, read below the
    // system root.
    std::optional<std::string> _userHome;
    bool _privileged = false;
    bool _archiveWritten = false;
    std::string _failureReason;
    int _interruptingSignal = 0;
    bool _collectionComplete = false;
    std::shared_ptr<KVCollectionManifest> _manifest;

    bool _includePrintJobData = false;
    // The names given to job documents under "Documents" so far.
    std::set<std::string> _jobDocumentNames;
    std::shared_ptr<GWFileManager> _sandboxFileManager;

    std::shared_ptr<Subtask> _systemProfileSubtask;
    std::shared_ptr<Subtask> _networkSubtask;

    std::optional<std::chrono::steady_clock::time_point> _toolDeadline;
    // The line on standard error when it is a terminal.
    std::unique_ptr<KVGatherProgress> _progress;

    // Judges the staged files (KVFindingRules), writes "Findings.txt" at
    // the staging folder's top and gives the manifest the findings; the
    // terminal's summary of them is kept for after the archive's line.
    // Defined with the findings, in Findings/KVGatherDiagnosticsFindings.cpp.
    void _writeFindings(const std::string& stagingFolder);
    std::string _findingsSummary;
};
