#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class KVDiagnosticMode {
    LogEnable,
    LogDisable,
    LogStatus,
    NetDiagnostics,
    GatherLogs,
    GatherLogsWithJobData,
    Analyze,
    Desktop,
};

// The mode chosen by the first argument: exact, case-sensitive tests in this
// order, "--gatherLogs" as a prefix; none (or invalid UTF-8) means the desktop.
KVDiagnosticMode KVDiagnosticModeForArgument(std::optional<std::string_view> argument);

// Appends ".zip" unless the path already ends in the three letters "zip".
std::string KVArchivePathWithSuffix(const std::string& archivePath);

// The desktop application the desktop mode hands over to; the executable sets
// it, so that nothing else linking the modes needs the window toolkit. Without
// one, the desktop mode prints the usage.
using KVDesktopFace = int (*)(int argc, char** argv);
void KVSetDesktopFace(KVDesktopFace face);

// Chooses and runs the mode; returns the process's exit status.
int KVDiagnosticUtilityMain(int argc, char** argv, char** envp);

// Exit status for a command line the utility cannot act on.
inline constexpr int kKVExitUsage = 64;
// Exit status of a gathering mode that wrote no archive; standard error then
// holds one line saying why.
inline constexpr int kKVExitFailedGathering = 1;
// Exit status of a logging switch that did not take, or of the logging status
// that cannot be told; standard error then holds one line saying why.
inline constexpr int kKVExitSwitchFailed = 1;
// Exit status of a gathering mode that wrote its archive without something it
// wanted (the archive's ".manifest.plist" lists what and why); standard error
// then holds one line saying so.
inline constexpr int kKVExitIncompleteGathering = 2;
