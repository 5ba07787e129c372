#pragma once

// What the collector's files share (KVGatherDiagnostics.cpp and its Steps,
// Files and Subtasks parts): the entry of the collection table and the
// reading of a failure. Private to the collector: nothing else includes this.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GWError.h"
#include "GWPlatformPaths.h"
#include "KVGatherDiagnostics.h"

// One entry of the collection table.
struct KVGatherDiagnostics::Step {
    enum class Kind {
        Copy,          // the first of `sources` that exists, byte for byte
        CopyMasked,    // the same with device-URI passwords masked
        RunTool,       // the standard output of `tool` with `arguments`
        CopyTree,      // the folder pattern `sources[0]` below the folder `destination`
        FilteredText,  // the lines of the first readable source (else the tool's output) that hold one of `words`
    };
    Kind kind = Kind::Copy;
    std::vector<std::string> sources{};
    std::optional<GWPlatformPaths::Tool> tool{};
    std::vector<std::string> arguments{};
    std::string destination{};
    std::vector<std::string_view> words{};
    // Copy: a privileged run reads the file only inside this folder.
    std::optional<std::string> insideFolder{};
    // FilteredText: an empty file stands for a source that is absent.
    bool emptyWhenAbsent = false;
    // Why a step without sources has nothing to collect (RunTool: why the
    // tool is not run).
    std::string absentReason{};
    // RunTool: seconds the tool may run before it is stopped; 0 for no limit
    // of its own.
    double deadline = 0;
    // RunTool: what is written in place of the tool's output.
    std::function<std::string(std::string)> amend{};
    // RunTool, FilteredText: the tool only adds facts where it happens to be
    // installed (the package merely suggests it, or what it reads is not
    // there), so the archive is complete without it. Any other tool that is
    // not installed leaves the archive lacking its output.
    bool toolOptional = false;
};

namespace kv_gather_diagnostics {

// How long a stopped program has between SIGTERM and SIGKILL.
inline constexpr double kSubtaskGraceSeconds = 2.0;

// The text a step's outcome gives for a failure.
std::string reasonOf(const GWError& error, int fallbackErrno = 0);
// The manifest's reason for a failed open, read or copy.
std::optional<KVCollectionManifest::Reason> causeOf(const GWError& error, int fallbackErrno = 0);
// The manifest's detail for an item a folder scan left out, from the scan's
// errno-style code.
std::string scanSkipDetail(int code);

}  // namespace kv_gather_diagnostics
