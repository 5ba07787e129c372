#include "KVGatherDiagnosticsTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The report's DNS server matrix, from its heading on, goes to a file of its
// own; the report keeps what comes before it. A report cut off at its
// deadline ends its last file with the line that says so.
TEST_F(KVGatherDiagnosticsTest, TheReportsDNSServerMatrixIsAFileOfItsOwn)
{
    const std::string report = "PRIMARY IPv4 NETWORK INTERFACE\ninterface: eth0\n";
    const std::string matrix = "probes: ptr1k\n\nverdicts:\n192.0.2.1: does not answer\n";
    const std::string cutOff = "(network diagnostics cut off at the deadline: it did not finish in 2 seconds)\n";
    const struct {
        const char* what;
        const char* program;
        std::string text;
        int status;
        std::string archivedReport;
        std::optional<std::string> archivedMatrix;
        std::vector<std::pair<std::string, std::string>> skips;  // those of the deadline, sorted
    } cases[] = {
        {"a whole report", "printing-report.sh", report + "\nDNS SERVER MATRIX\n\n" + matrix, 0, report, matrix, {}},
        // Only the last heading starts the matrix.
        {"the heading twice", "printing-report.sh",
         report + "\nDNS SERVER MATRIX\n\nx\n\nDNS SERVER MATRIX\n\n" + matrix, 0,
         report + "\nDNS SERVER MATRIX\n\nx\n", matrix, {}},
        {"a report without a matrix", "printing-report.sh", report, 0, report, std::nullopt, {}},
        {"cut off in the matrix", "hanging-report.sh", report + "\nDNS SERVER MATRIX\n\nprobes: ptr1k\n", 2, report,
         "probes: ptr1k\n" + cutOff, {{"network diagnostics", "deadline"}}},
        {"cut off before the matrix", "hanging-report.sh", report, 2, report + cutOff, std::nullopt,
         {{"SystemInfo/dns-matrix.txt", "deadline"}, {"network diagnostics", "deadline"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path pidFile = _root / ("report" + std::to_string(++n) + ".pid");
        GatheringRun run = gather("--gatherLogs", _root / ("out/Matrix" + std::to_string(n) + ".zip"), "root",
                                  {"KESTROVA_NETWORK_REPORT_PROGRAM=" + kFixtures + "/" + c.program,
                                   "KV_TEST_PID_FILE=" + pidFile.string(), "KESTROVA_SUBTASK_DEADLINE=2",
                                   "KV_TEST_REPORT_TEXT=" + c.text},
                                  KESTROVA_EXECUTABLE, false);
        ASSERT_FALSE(run.unzipped.empty()) << run.errors;
        EXPECT_EQ(run.status, c.status) << run.errors;
        EXPECT_EQ(KVReadFile(run.unzipped / "SystemInfo/network-info.txt"), c.archivedReport);
        if (c.archivedMatrix) {
            EXPECT_EQ(KVReadFile(run.unzipped / "SystemInfo/dns-matrix.txt"), *c.archivedMatrix);
        } else {
            EXPECT_FALSE(fs::exists(run.unzipped / "SystemInfo/dns-matrix.txt"));
        }
        // What the deadline cost (the fixture's tree has skips of its own).
        std::vector<std::pair<std::string, std::string>> late;
        for (const auto& skip : KVManifestSkips(run.unzipped.string())) {
            if (skip.second == "deadline") {
                late.push_back(skip);
            }
        }
        std::sort(late.begin(), late.end());
        EXPECT_EQ(late, c.skips);
    }
}

}  // namespace
