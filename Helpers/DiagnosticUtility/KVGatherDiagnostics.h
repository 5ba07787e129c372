#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class GWFileManager;

// Collects everything support needs into one zip archive. One gathering per
// object: stage every file in a private sandbox, zip the staging folder into
// the archive path, remove the sandbox. Failures are only logged; the caller
// learns of them by the archive's absence.
class KVGatherDiagnostics {
public:
    KVGatherDiagnostics();
    ~KVGatherDiagnostics();
    KVGatherDiagnostics(const KVGatherDiagnostics&) = delete;
    KVGatherDiagnostics& operator=(const KVGatherDiagnostics&) = delete;

    void gatherLogs(const std::string& archivePath, const std::string& user, bool includeJobContents);

private:
    struct Subtask;

    void doGatherLogs(const std::string& archivePath, const std::string& user);

    std::atomic<bool> _threadFetchSystemProfileFinished{false};
    std::atomic<bool> _threadFetchNetworkDiagnosticsFinished{false};
    bool _includePrintJobData = false;
    std::shared_ptr<GWFileManager> _sandboxFileManager;
};
