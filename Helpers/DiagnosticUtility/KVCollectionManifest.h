#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What one gathering collected and what it did not, written into the archive
// as ".manifest.plist" beside the index, so that support can tell a source
// that is not there from one that was not collected:
//
//   entries   every staged file (its path below the archive's top folder,
//             size and SHA-256), the manifest itself left out
//   tools     every program run: command, arguments, where its output went,
//             exit status (left out when it could not be started or was
//             stopped) and duration in seconds
//   skipped   every source that was absent, unreadable or left out: its path
//             (or a step's name), a reason from the fixed list below, and a
//             detail in words
//   leaks     what the leak check masked or dropped in a staged file
//   complete  false when something wanted could not be copied
//   findings  what the findings' rules made of the staged files
//
// Several threads of one gathering record at once (the subtasks), so every
// operation locks.
class GWPlist;

class KVCollectionManifest {
public:
    enum class Reason {
        Missing,          // "missing": the file, folder or tool is not there
        NotPermitted,     // "not permitted": it could not be opened for lack of permission
        LinkOutOfTree,    // "link out of the tree": a link that leads out of the scanned folder
        NotRegularFile,   // "not a regular file": a FIFO, socket or device where a file was expected
        CrashReportRule,  // "crash-report rule": another program's report
        JobDataOff,       // "job data off": a job document in a gathering without job data
        NotUTF8,          // "not UTF-8": a text filtered by lines that is not UTF-8
        TooLarge,         // "too large": larger than the collector can handle
        NoSpace,          // "no space": the staging folder's file system is full
        Deadline,         // "deadline": a subtask that did not finish in time
        ChangedWhileRead, // "changed while read": it shrank while it was copied; the copy holds what was read
        Failed,           // "failed": it could not be read, run or written
    };
    // The reason's fixed text, as the manifest writes it.
    static const char* reasonText(Reason reason);
    // Whether a source skipped for the reason was wanted and could not be
    // copied, which makes the gathering incomplete. A source that is not
    // there, or that a rule of the collector leaves out, is not.
    static bool isWanted(Reason reason);
    // The reason for an errno-style code from opening, reading or copying.
    static Reason reasonForError(int code);

    void recordToolRun(const std::string& command, const std::vector<std::string>& arguments,
                       const std::string& destination, std::optional<int> exitStatus, double seconds);
    void recordSkipped(const std::string& source, Reason reason, const std::string& detail);
    // `action` is "masked" or "dropped".
    void recordLeak(const std::string& path, const std::string& finding, const std::string& action);

    // The findings' list (KVFindingsReport::plist), written as "findings".
    void recordFindings(std::shared_ptr<const GWPlist> findings);

    // No source skipped for a wanted reason.
    bool isComplete() const;

    // The manifest's XML with an entry for every regular file below the
    // folder (paths relative to it), each digested in bounded memory. A file
    // that cannot be read is recorded as skipped ("failed") instead.
    std::string xmlDataForFolder(const std::string& folder);

private:
    struct ToolRun {
        std::string command;
        std::vector<std::string> arguments;
        std::string destination;
        std::optional<int> exitStatus;
        double seconds;
    };
    struct Skipped {
        std::string source;
        Reason reason;
        std::string detail;
    };
    struct Leak {
        std::string path;
        std::string finding;
        std::string action;
    };

    mutable std::mutex _lock;
    std::vector<ToolRun> _toolRuns;
    std::vector<Skipped> _skipped;
    std::vector<Leak> _leaks;
    std::shared_ptr<const GWPlist> _findings;
};
