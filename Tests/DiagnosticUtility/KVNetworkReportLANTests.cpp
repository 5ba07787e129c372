#include "GWTask.h"
#include "KVGatheringRun.h"
#include "KVTestFiles.h"
#include "KVTestLAN.h"

#include <algorithm>
#include <chrono>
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

// The preferences of a home whose public reference resolver is the server.
std::string preferencesNaming(const std::string& publicResolver)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>KVPublicReferenceResolver</key><string>" +
           publicResolver + "</string></dict></plist>\n";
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

// ---- servers that never answer -------------------------------------------------

const char* const kFit[8] = {"OK", "OK", "OK", "OK", "OK", "OK", "OK", "OK"};
const char* const kNoAnswer[8] = {"Failed", "Failed", "Failed", "Failed", "Failed", "Failed", "Failed", "Failed"};

// The client names the fit server first (so that its own look-ups work) and
// then two silent ones; the public reference resolver is silent too.
std::vector<std::string> silentLANServers()
{
    return {KVTestLAN::kFitServer, KVTestLAN::kSilentServers[0], KVTestLAN::kSilentServers[1]};
}

// Every part of a report with three silent servers, in the report's order.
void expectSilentServerReport(const std::string& out)
{
    const std::string silent[] = {KVTestLAN::kSilentServers[0], KVTestLAN::kSilentServers[1],
                                  KVTestLAN::kSilentServers[2]};
    const std::string parts[] = {
        "\nPRIMARY IPv4 NETWORK INTERFACE\ninterface: eth0\n",
        "\nDHCP INFORMATION\n",
        "\nPRIMARY INTERFACE DNS CONFIG\nservers: 198.51.100.53, " + silent[0] + ", " + silent[1] + "\n",
        "\nDNS SERVER DIAGNOSTICS (for DNS-SD compatibility)\n" + block(KVTestLAN::kFitServer, kFit) +
            block(silent[0], kNoAnswer) + block(silent[1], kNoAnswer) + block(silent[2], kNoAnswer) +
            "\nBONJOUR BROWSE DOMAINS (reported by Bonjour):\n\n    diag.kestrova.example\n",
        "\nRESOLVE DNS-SD BROWSE RECORDS\n\n"
        "    diag.kestrova.example. @ 198.51.100.53: b._dns-sd._udp.diag.kestrova.example.",
        "\n    diag.kestrova.example. @ " + silent[0] + ": FAILED\n    diag.kestrova.example. @ " + silent[1] +
            ": FAILED\n\nRESOLVE DNS-SD BROWSE RECORD SERVERS\n",
        "\nRESOLVED KESTROVA INSTANCES:\n",
        "\nRESOLVED AIRPRINT SERVICES:\n",
    };
    size_t at = 0;
    for (const auto& part : parts) {
        size_t found = out.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order:\n" << part << "\nin:\n" << out;
        at = found + part.size();
    }
    EXPECT_EQ(out.find("cut off"), std::string::npos) << out;
}

// A silent server costs each of its queries the lookup tool's whole time
// limit (about 2 s); asked one after another, the 27 queries of this LAN's
// silent servers took about a minute, all the collector waits for a report.
// Asked side by side, they cost the report about one such limit, within its
// discovery wait; the blocks still come in the report's order.
TEST(KVNetworkReportLAN, SilentServersAreAskedSideBySideAndWrittenInOrder)
{
    KVTestLAN lan(silentLANServers());
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    KVTemporaryFolder home("kvnet-lan-home-");
    home.write(".config/com.holvek.kestrova.plist", preferencesNaming(KVTestLAN::kSilentServers[2]));

    const auto start = std::chrono::steady_clock::now();
    auto report = lan.run({KESTROVA_EXECUTABLE, "--netDiagnostics"},
                          {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(report.status, 0) << report.errorOutput;
    expectSilentServerReport(report.output);
    EXPECT_LT(seconds, 30.0) << report.output;
}

// The same LAN's gathering, with half the collector's usual time for the
// report: the archive holds the whole report.
TEST(KVNetworkReportLAN, AGatheringWithSilentServersArchivesTheWholeReportWithinTheDeadline)
{
    KVTestLAN lan(silentLANServers());
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    KVTemporaryFolder work("kvnet-lan-gather-");
    work.write("home/.config/com.holvek.kestrova.plist", preferencesNaming(KVTestLAN::kSilentServers[2]));
    KVWriteFile(work / "root/.keep", "");
    KVWriteFile(work / "tmp/.keep", "");
    const std::string archive = work / "Report.zip";
    auto run = lan.run({KESTROVA_EXECUTABLE, "--gatherLogs", archive, "root"},
                       {"HOME=" + work / "home", "XDG_CONFIG_HOME=" + work / "home/.config", "TMPDIR=" + work / "tmp",
                        "KESTROVA_SYSROOT=" + work / "root", "KESTROVA_SYSTEM_PROFILE_PROGRAM=/bin/echo",
                        "KESTROVA_SUBTASK_DEADLINE=30"});
    ASSERT_EQ(run.status, 0) << run.errorOutput;
    int status = -1;
    GWTask::outputOf("/usr/bin/unzip", {"-q", archive, "-d", work / "unzipped"}, &status);
    ASSERT_EQ(status, 0);
    expectSilentServerReport(KVReadFile(work / "unzipped/Report/SystemInfo/network-info.txt"));
    for (const auto& [source, reason] : KVManifestSkips(work / "unzipped/Report")) {
        EXPECT_NE(source, "network diagnostics") << reason;
    }
}

}  // namespace
