#include "KVTestFiles.h"
#include "KVTestLAN.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string section(const std::string& output, const std::string& heading, const std::string& next)
{
    size_t start = output.find(heading);
    if (start == std::string::npos) {
        return "<no " + heading + ">";
    }
    size_t end = output.find(next, start + heading.size());
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The indented lines of a section (those below its heading), sorted.
std::vector<std::string> sortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("    ")) {
            lines.push_back(line);
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string block(const std::string& server, const char* const results[8])
{
    const char* tests[] = {"PTR Query - Standard (TCP)", "PTR Query - Standard (EDNS0)",
                           "TXT Query - Standard (TCP)", "TXT Query - Standard (EDNS0)",
                           "PTR Query - 1K (TCP)",       "PTR Query - 1K (EDNS0)",
                           "TXT Query - 1K (TCP)",       "TXT Query - 1K (EDNS0)"};
    std::string text = "\n    Testing " + server + "...\n";
    for (int i = 0; i < 8; ++i) {
        text += std::string("        ") + tests[i] + "... " + results[i] + "\n";
    }
    return text;
}

TEST(KVNetworkReportLAN, ReportOfTheTestLAN)
{
    KVTestLAN lan({KVTestLAN::kFitServer, KVTestLAN::kUnfitServer});
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();

    // A home of its own that leaves the test zone at its default; the public
    // resolver is the unfit server, also configured, so it is tested once.
    KVTemporaryFolder home("kvnet-lan-home-");
    home.write(".config/com.holvek.kestrova.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>KVPublicReferenceResolver</key><string>198.51.100.54</string></dict></plist>\n");
    auto report = lan.run({KESTROVA_EXECUTABLE, "--netDiagnostics"},
                          {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config"});
    ASSERT_EQ(report.status, 0) << report.errorOutput;
    const std::string& out = report.output;

    // The router answers the ping; how fast it did varies.
    EXPECT_EQ(std::regex_replace(section(out, "\nPRIMARY IPv4", "\nDHCP INFORMATION"),
                                 std::regex("\nping: [0-9]+\\.[0-9]+ ms\n"), "\nping: T ms\n"),
              std::string("\nPRIMARY IPv4 NETWORK INTERFACE\n"
                          "interface: eth0\n"
                          "ipv4 addresses: 198.51.100.10\n"
                          "ipv4 netmasks: 255.255.255.0\n"
                          "router: 198.51.100.1\n"
                          "ping 198.51.100.1... router mac: ") +
                  KVTestLAN::kRouterMAC + "\nping: T ms\n")
        << out;
    EXPECT_NE(out.find("\nPRIMARY INTERFACE DNS CONFIG\nservers: 198.51.100.53, 198.51.100.54\n"
                       "domains: diag.kestrova.example\n"),
              std::string::npos)
        << out;

    const char* const fit[8] = {"OK", "OK", "OK", "OK", "OK", "OK", "OK", "OK"};
    // The unfit server refuses TCP and cuts UDP answers at 1232 bytes: only
    // the small answers over UDP come through.
    const char* const unfit[8] = {"Failed", "OK", "Failed", "OK", "Failed", "Failed", "Failed", "Failed"};
    EXPECT_EQ(section(out, "\nDNS SERVER DIAGNOSTICS", "\nBONJOUR"),
              "\nDNS SERVER DIAGNOSTICS (for DNS-SD compatibility)\n" + block(KVTestLAN::kFitServer, fit) +
                  block(KVTestLAN::kUnfitServer, unfit))
        << out;

    // The search domain is a browse domain, and the servers are asked for its
    // browse records.
    EXPECT_EQ(section(out, "\nBONJOUR BROWSE DOMAINS", "\nRESOLVE DNS-SD BROWSE RECORDS"),
              "\nBONJOUR BROWSE DOMAINS (reported by Bonjour):\n\n    diag.kestrova.example\n")
        << out;
    EXPECT_NE(out.find("\n    diag.kestrova.example. @ 198.51.100.53: b._dns-sd._udp.diag.kestrova.example."),
              std::string::npos)
        << out;
}

// The test zone lists itself and its wide-area domain as browse domains; dig
// writes those records with blanks only between its columns. The wide-area
// domain of the companion server's file gets the address its name has.
TEST(KVNetworkReportLAN, BrowseRecordServersAreListedAndGiveTheWideAreaDomainItsServers)
{
    KVTestLAN lan;
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    KVTemporaryFolder root("kvnet-lan-root-");
    root.write("var/lib/Kestrova Pro Server/diag.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>domains</key><array>"
               "<dict><key>name</key><string>wide.diag.kestrova.example.</string><key>interface</key>"
               "<string>eth0</string></dict></array></dict></plist>\n");
    auto report = lan.run({KESTROVA_EXECUTABLE, "--netDiagnostics"}, {"KESTROVA_SYSROOT=" + root.path()});
    ASSERT_EQ(report.status, 0) << report.errorOutput;

    // The server hands out its records in turns: the order of the lines is
    // not fixed.
    const std::string& out = report.output;
    EXPECT_EQ(sortedLines(section(out, "\nRESOLVE DNS-SD BROWSE RECORDS\n\n", "\nRESOLVE DNS-SD BROWSE RECORD SERVERS")),
              (std::vector<std::string>{
                  "    diag.kestrova.example. @ 198.51.100.53: "
                  "b._dns-sd._udp.diag.kestrova.example. 3600 IN PTR diag.kestrova.example.",
                  "    diag.kestrova.example. @ 198.51.100.53: "
                  "b._dns-sd._udp.diag.kestrova.example. 3600 IN PTR wide.diag.kestrova.example.",
                  "    wide.diag.kestrova.example. @ 198.51.100.53: "
                  "b._dns-sd._udp.wide.diag.kestrova.example. 3600\tIN PTR wide.diag.kestrova.example."}))
        << out;
    EXPECT_EQ(sortedLines(section(out, "\nRESOLVE DNS-SD BROWSE RECORD SERVERS\n\n", "\nPRO WIDE AREA DOMAINS:")),
              (std::vector<std::string>{"    diag.kestrova.example.\t3600\tIN\tA\t198.51.100.53",
                                        "    wide.diag.kestrova.example. 3600 IN\tA\t198.51.100.53"}))
        << out;
    EXPECT_EQ(section(out, "\nPRO WIDE AREA DOMAINS:", "\nRESOLVED KESTROVA INSTANCES:"),
              "\nPRO WIDE AREA DOMAINS:\n\n"
              "    wide.diag.kestrova.example:\n"
              "          dns 198.51.100.53\n"
              "          @198.51.100.53: info._kestrova.wide.diag.kestrova.example. 3600\tIN TXT \"txtvers=1\" "
              "\"server=pro.diag.kestrova.example\" \"domain=wide.diag.kestrova.example\"\n"
              "\n")
        << out;
}

// Each option set's results against servers that deliver the large answers
// over one transport only: the "TCP" tests ask over TCP; the "EDNS0" tests ask
// over UDP alone, offer room for the large answers, and take a truncated
// answer as it is, without asking again over TCP.
TEST(KVNetworkReportLAN, EachOptionSetUsesItsOwnTransport)
{
    KVTestLAN lan({KVTestLAN::kUDPOnlyServer, KVTestLAN::kSmallUDPServer});
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();

    KVTemporaryFolder home("kvnet-lan-home-");
    home.write(".config/com.holvek.kestrova.plist",
               std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>KVPublicReferenceResolver</key><string>") +
                   KVTestLAN::kSmallUDPServer + "</string></dict></plist>\n");
    auto report = lan.run({KESTROVA_EXECUTABLE, "--netDiagnostics"},
                          {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config"});
    ASSERT_EQ(report.status, 0) << report.errorOutput;

    const char* const udpOnly[8] = {"Failed", "OK", "Failed", "OK", "Failed", "OK", "Failed", "OK"};
    const char* const smallUDP[8] = {"OK", "OK", "OK", "OK", "OK", "Failed", "OK", "Failed"};
    EXPECT_EQ(section(report.output, "\nDNS SERVER DIAGNOSTICS", "\nBONJOUR"),
              "\nDNS SERVER DIAGNOSTICS (for DNS-SD compatibility)\n" + block(KVTestLAN::kUDPOnlyServer, udpOnly) +
                  block(KVTestLAN::kSmallUDPServer, smallUDP))
        << report.output;
}

}  // namespace
