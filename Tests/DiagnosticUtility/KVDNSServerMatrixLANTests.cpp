#include "KVTestFiles.h"
#include "KVTestLAN.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace {

// The matrix of a report, its times replaced by "T" (they vary from run to
// run) and its columns' padding by two blanks.
std::string matrixOf(const std::string& report)
{
    const std::string heading = "\nDNS SERVER MATRIX\n\n";
    size_t at = report.rfind(heading);
    if (at == std::string::npos) {
        return "<no matrix>";
    }
    std::string matrix = report.substr(at + heading.size());
    matrix = std::regex_replace(matrix, std::regex("[0-9]+ms"), "Tms");
    return std::regex_replace(matrix, std::regex("   +"), "  ");
}

// Every kind of server of the test LAN in one report: the client names five
// of them, the public reference resolver is the sixth. The test records'
// answers are 1665 (PTR) and 1327 (TXT) bytes long.
TEST(KVDNSServerMatrixLAN, RowsAndVerdictsOfFitUnfitAndSilentServers)
{
    KVTestLAN lan({KVTestLAN::kFitServer, KVTestLAN::kUnfitServer, KVTestLAN::kSilentServer,
                   KVTestLAN::kUDPOnlyServer, KVTestLAN::kSmallUDPServer});
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    KVTemporaryFolder home("kvmatrix-lan-home-");
    home.write(".config/com.holvek.kestrova.plist",
               std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>KVPublicReferenceResolver</key><string>") +
                   KVTestLAN::kSilentServers[1] + "</string></dict></plist>\n");
    auto report = lan.run({KESTROVA_EXECUTABLE, "--netDiagnostics"},
                          {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config"});
    ASSERT_EQ(report.status, 0) << report.errorOutput;

    // Without EDNS an answer stops at 512 bytes, and with a buffer of 512
    // or 1232 bytes it does not fit either: those are truncated everywhere.
    const std::string small = "NOERROR TC 499B Tms  NOERROR TC 97B Tms  NOERROR TC 97B Tms  ";
    const std::string smallTXT = "NOERROR TC 58B Tms  NOERROR TC 97B Tms  NOERROR TC 97B Tms  ";
    const std::string silent = "timeout Tms  timeout Tms  timeout Tms  timeout Tms  timeout Tms\n";
    const struct {
        const char* server;
        const char* source;
        std::string ptrLarge;  // EDNS0 4096 and TCP
        std::string txtLarge;
        const char* verdict;
    } rows[] = {
        {KVTestLAN::kFitServer, "resolv.conf", "NOERROR 1665B Tms  NOERROR 1665B Tms\n",
         "NOERROR 1327B Tms  NOERROR 1327B Tms\n", "fit for wide-area DNS-SD"},
        {KVTestLAN::kUnfitServer, "resolv.conf", "NOERROR TC 97B Tms  refused Tms\n", "NOERROR TC 97B Tms  refused Tms\n",
         "refuses TCP: large browse lists will fail; drops EDNS0 answers above 1232 bytes"},
        {KVTestLAN::kSilentServer, "resolv.conf", "", "", "does not answer"},
        {KVTestLAN::kUDPOnlyServer, "resolv.conf", "NOERROR 1665B Tms  refused Tms\n",
         "NOERROR 1327B Tms  refused Tms\n", "refuses TCP: large browse lists will fail"},
        {KVTestLAN::kSmallUDPServer, "resolv.conf", "NOERROR TC 97B Tms  NOERROR 1665B Tms\n",
         "NOERROR TC 97B Tms  NOERROR 1327B Tms\n", "drops EDNS0 answers above 1232 bytes"},
        {KVTestLAN::kSilentServers[1], "public resolver", "", "", "does not answer"},
    };
    std::string expected = "probes: ptr1k.v1.diag.test.diag.kestrova.example, txt1k.v1.diag.test.diag.kestrova.example; "
                           "a cell: status (RCODE, or timeout, refused, error), TC when truncated, bytes received, "
                           "time\n\n"
                           "server  found in  record  UDP no EDNS  EDNS0 512  EDNS0 1232  EDNS0 4096  TCP\n";
    std::string verdicts = "\nverdicts:\n";
    for (const auto& row : rows) {
        const std::string start = std::string(row.server) + "  " + row.source + "  ";
        const bool answers = !row.ptrLarge.empty();
        expected += start + "PTR 1K  " + (answers ? small + row.ptrLarge : silent);
        expected += start + "TXT 1K  " + (answers ? smallTXT + row.txtLarge : silent);
        verdicts += std::string(row.server) + ": " + row.verdict + "\n";
    }
    EXPECT_EQ(matrixOf(report.output), expected + verdicts) << report.output;

    // The design's report ends before the matrix, as it did.
    EXPECT_NE(report.output.find("\nRESOLVED AIRPRINT SERVICES:\n"), std::string::npos);
    EXPECT_LT(report.output.find("\nRESOLVED AIRPRINT SERVICES:\n"), report.output.find("\nDNS SERVER MATRIX\n"));
}

}  // namespace
