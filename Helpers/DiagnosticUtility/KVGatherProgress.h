#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a gathering is doing, for someone watching it on a terminal: one line
// on standard error, rewritten in place ("\r" and erase-line) as the steps go
// by and trimmed to the terminal's width, and at the end one line with the
// archive's path, size and SHA-256 (and a line naming the tools that were
// not installed, when some were). On anything that is not a terminal (a
// pipe, a file, the desktop window's privileged run) it writes nothing at all.
class KVGatherProgress {
public:
    // Shows on `descriptor` when it is a terminal at construction.
    explicit KVGatherProgress(int descriptor);
    KVGatherProgress(const KVGatherProgress&) = delete;
    KVGatherProgress& operator=(const KVGatherProgress&) = delete;

    bool isShown() const { return _shown; }

    // The step now running, e.g. "collecting SystemInfo/lpstat-t.txt".
    void showStep(std::string_view what);
    // The subtasks still waited for and how long the wait has gone on.
    void showWaiting(const std::vector<std::string>& subtasks, double seconds);
    // Replaces the line with "<path>: <size> bytes, SHA-256 <digest>", and
    // names below it the tools whose output the archive lacks because they
    // are not installed.
    void finish(const std::string& archivePath, const std::vector<std::string>& toolsNotInstalled = {});
    // Lines shown as they are below the archive's line (the findings' counts).
    void showSummary(std::string_view lines);
    // Takes the line away (a gathering that wrote no archive says why itself).
    void clear();

    // The text as the line shows it in `columns` columns: cut at a character
    // boundary so that it stays within columns - 1 (the cursor must not wrap),
    // with control characters shown as "?".
    static std::string fittedLine(std::string_view text, size_t columns);
    // "<size> bytes, SHA-256 <digest>" of a file; empty when it cannot be read.
    static std::string sizeAndDigestOfFile(const std::string& path);

private:
    void _show(const std::string& text);
    void _write(std::string_view bytes);
    size_t _columns() const;

    int _descriptor;
    bool _shown;
    std::string _current;
};
