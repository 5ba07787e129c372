#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class GWPlist;
struct GWError;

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
//   complete  false when something wanted could not be copied, a tool
//             the collection wants that is not installed included
//   findings  what the findings' rules made of the staged files
//
// Several threads of one gathering record at once (the subtasks), so every
// operation locks.
//
// A gathering may stage hundreds of thousands of files, so nothing here grows
// with their number: each tool run, source left out and finding is turned
// into its XML as it is recorded and kept in an unlinked temporary file, and
// the entries are written out while the staging folder is walked, one folder's
// names held at a time.
class KVCollectionManifest {
public:
    KVCollectionManifest();
    ~KVCollectionManifest();
    KVCollectionManifest(const KVCollectionManifest&) = delete;
    KVCollectionManifest& operator=(const KVCollectionManifest&) = delete;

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
        NotInstalled,     // "not installed": a tool the collection runs for its output is not there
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
    // A tool whose output the archive wants that is not installed: recorded
    // as skipped ("not installed") under `source`, with the detail, and named
    // once in toolsNotInstalled.
    void recordToolNotInstalled(const std::string& tool, const std::string& source, const std::string& detail);
    // The tools recorded as not installed, each once, in the order recorded.
    std::vector<std::string> toolsNotInstalled() const;
    // `action` is "masked" or "dropped".
    void recordLeak(const std::string& path, const std::string& finding, const std::string& action);

    // The findings' list (KVFindingsReport::plist), written as "findings".
    void recordFindings(std::shared_ptr<const GWPlist> findings);

    // No source skipped for a wanted reason.
    bool isComplete() const;

    // Writes the manifest's XML to the descriptor, with an entry for every
    // regular file below the folder (paths relative to it, in the order of
    // their paths' bytes; ".manifest.plist" at its top left out), each
    // digested in bounded memory. A file that cannot be read is recorded as
    // skipped ("failed") instead. False, with the error, when a write fails.
    bool writeForFolder(const std::string& folder, int descriptor, GWError* error = nullptr);
    // The same XML as a string.
    std::string xmlDataForFolder(const std::string& folder);

    // Calls `visit` with every regular file below the folder (links and other
    // kinds left out), by its path relative to the folder, the open folder
    // that holds it and its name there, in the order of the paths' bytes.
    // Only one folder's names are held at a time and one folder is open, so
    // neither the number of files nor the tree's depth costs memory or
    // descriptors; each folder is listed before its files are visited, so a
    // visit may replace or remove its file. `unlisted` gets the errno-style
    // code of a folder that could not be opened or listed; the rest goes on.
    // A gathering's stop request (KVStopRequested) ends the walk early.
    using FileVisitor = std::function<void(const std::string& relative, int folderDescriptor, const char* name)>;
    static void forEachFileBelow(const std::string& folder, const FileVisitor& visit,
                                 const std::function<void(int code)>& unlisted);

private:
    // Where the XML goes: a descriptor, through a buffer, or a string.
    class Output;
    // One of the manifest's lists: its items' XML, as they appear in the
    // manifest, in a buffer that goes to an unlinked temporary file as it
    // fills (and stays in memory where no such file can be made).
    class Section {
    public:
        explicit Section(const char* key) : _key(key) {}
        ~Section();
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
        const char* key() const { return _key; }
        bool empty() const { return _count == 0; }
        void append(std::string_view xml);
        // Hands every item's XML, in order, to the output; false when the
        // spooled part cannot be read back.
        bool copyTo(Output& output) const;

    private:
        void _spill();
        const char* _key;
        size_t _count = 0;
        std::string _pending;
        int _spool = -1;
        bool _spoolFailed = false;
        size_t _spooled = 0;
    };
    void _writeEntries(const std::string& folder, Output& output);
    void _write(const std::string& folder, Output& output);

    mutable std::mutex _lock;
    Section _tools{"tools"};
    Section _skipped{"skipped"};
    Section _leaks{"leaks"};
    size_t _wantedSkips = 0;
    std::shared_ptr<const GWPlist> _findings;
    // Never more than the platform's tool table holds.
    std::vector<std::string> _toolsNotInstalled;
};
