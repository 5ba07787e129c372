// The survey as a user meets it: the real executable's network report inside
// the test LAN, whose avahi-daemon publishes an AirPrint-style printer and a
// Kestrova instance, the same report with no avahi-daemon on the bus, and the
// report a gathering in the LAN puts into its archive.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "GWStrings.h"
#include "GWTask.h"
#include "KVAvahiTestDaemon.h"
#include "KVTestFiles.h"
#include "KVTestLAN.h"

namespace {

// The text from the heading up to the next heading (or the end).
std::string section(const std::string& report, const std::string& heading, const std::string& next)
{
    // A missing heading gives an empty text, in which serviceBlocks() finds no blocks, so the
    // callers' checks of the block count fail.
    size_t start = report.find(heading);
    if (start == std::string::npos) {
        return {};
    }
    // The search for the next heading starts behind this one. An empty or absent next heading
    // takes everything up to the end of the report.
    size_t end = next.empty() ? std::string::npos : report.find(next, start + heading.size());
    return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// One service as the report prints it. The heading is the whole first line; keys and keyLines run
// in parallel in printed order, so "rp = printers/Desk" adds "rp" to one and the full text to the
// other.
struct ServiceBlock {
    std::string heading;
    std::vector<std::string> addresses;
    std::vector<std::string> keys;
    std::vector<std::string> keyLines;
};

// The "resolved service:" blocks of a section.
std::vector<ServiceBlock> serviceBlocks(const std::string& text)
{
    std::vector<ServiceBlock> blocks;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // rfind() with position 0 can match only at the start of the line, so a heading quoted
        // inside a TXT value does not open a block.
        if (line.rfind("resolved service: ", 0) == 0) {
            blocks.push_back(ServiceBlock{line, {}, {}, {}});
        } else if (!blocks.empty() && line.rfind("          ", 0) == 0) {
            // Ten spaces are the indent of a block's lines. Indented lines before the first
            // heading belong to no service and are passed over.
            std::string item = line.substr(10);
            size_t equals = item.find(" = ");
            if (equals == std::string::npos) {
                // Addresses have to come before the keys. The check is not fatal, so the rest of
                // the text is still parsed after a failure.
                EXPECT_TRUE(blocks.back().keys.empty()) << "address after the TXT keys: " << line;
                blocks.back().addresses.push_back(item);
            } else {
                blocks.back().keys.push_back(item.substr(0, equals));
                blocks.back().keyLines.push_back(item);
            }
        }
    }
    return blocks;
}

// Matches whole items only: a longer line that merely holds the text does not count.
bool contains(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

TEST(KVServiceSurveyReport, PublishedPrinterAndKestrovaInstanceAreResolvedInTheReport)
{
    KVTestLAN lan;
    // A skip reason ends the test as skipped; a LAN that gives no such reason and still is not up
    // is a failure.
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    auto report = lan.run({KESTROVA_EXECUTABLE, "--netDiagnostics"});
    ASSERT_EQ(report.status, 0) << report.errorOutput;
    const std::string& out = report.output;
    EXPECT_EQ(out.find("(async) resolve failed"), std::string::npos) << out;

    auto kestrova = serviceBlocks(section(out, "\nRESOLVED KESTROVA INSTANCES:\n", "\nRESOLVED AIRPRINT SERVICES:\n"));
    // Fatal, because the checks below index the first block.
    ASSERT_EQ(kestrova.size(), 1u) << out;
    // The host name is printed in brackets with the closing dot of a full domain name.
    EXPECT_EQ(kestrova[0].heading, std::string("resolved service: local. _kestrova._tcp. \"Kestrova on kvclient\" [") +
                                       KVTestLAN::kClientHostName + ".]");
    // Looks for one address instead of comparing the list, so further addresses of the host do no
    // harm.
    EXPECT_TRUE(contains(kestrova[0].addresses, std::string(KVTestLAN::kClientAddress) + ":8631")) << out;
    // The whole list is compared, which also fixes its order: the capital "Pro" comes before the
    // lower case keys. "guest" shows how a key without a readable value is printed.
    EXPECT_EQ(kestrova[0].keyLines,
              (std::vector<std::string>{"Pro = F", "guest = <null>", "id = 5b3e9c1a-2f47-4d8e-a1b6-0c9d7e4f2a10",
                                        "printers = 1", "txtvers = 1", "ver = 4.2.1"}));

    // Only the printer with the "_universal" subtype is an AirPrint service.
    auto airprint = serviceBlocks(section(out, "\nRESOLVED AIRPRINT SERVICES:\n", "\nDNS SERVER MATRIX\n"));
    ASSERT_EQ(airprint.size(), 1u) << out;
    EXPECT_EQ(airprint[0].heading, std::string("resolved service: local. _ipp._tcp. \"Office Laser @ kvclient\" [") +
                                       KVTestLAN::kClientHostName + ".]");
    EXPECT_TRUE(contains(airprint[0].addresses, std::string(KVTestLAN::kClientAddress) + ":631")) << out;
    // Sorting a copy checks the order of all 18 keys without writing them out; std::string
    // compares byte by byte, so capitals come first here too.
    auto sortedKeys = airprint[0].keys;
    std::sort(sortedKeys.begin(), sortedKeys.end());
    EXPECT_EQ(airprint[0].keys, sortedKeys);
    EXPECT_EQ(airprint[0].keys.size(), 18u) << out;
    // The first two literals have no comma between them outside the quotes and form one URF line,
    // so four lines are looked for, not five.
    for (const char* line : {"URF = CP1,IS1-5-7,MT1-2-3-4-5-8-9-10-11-12-14-21-22-23-24-25,OB10,PQ3-4-5,RS300-600,"
                             "SRGB24,V1.4,W8,DM1",
                             "rp = printers/Office_Laser", "ty = Office Laser", "note = Second floor"}) {
        EXPECT_TRUE(contains(airprint[0].keyLines, line)) << line << "\n" << out;
    }
}

TEST(KVServiceSurveyReport, WithoutAvahiDaemonTheReportIsCompleteWithoutBrowseResults)
{
    KVTestLAN lan;
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    // A system bus on which no avahi-daemon has its name.
    std::string error;
    ASSERT_TRUE(KVAvahiTestDaemon::startBus(&error)) << error;
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Must stop the test here, since the address is appended to a std::string below and a null
    // pointer cannot be.
    ASSERT_NE(bus, nullptr);

    // The extra variable points the program at the bus without a daemon, while it still runs
    // inside the LAN.
    auto report = lan.run({KESTROVA_EXECUTABLE, "--netDiagnostics"}, {std::string("DBUS_SYSTEM_BUS_ADDRESS=") + bus});
    ASSERT_EQ(report.status, 0) << report.errorOutput;
    const std::string& out = report.output;
    // Every section is there; the browse domains are the search domains
    // only, below the reason why there are no others.
    size_t at = 0;
    // The literals from "BONJOUR BROWSE DOMAINS" down to the search domain are joined into one
    // entry, so the reason and the domain must follow that heading directly, with nothing between
    // them.
    for (const char* heading : {"\nPRIMARY IPv4 NETWORK INTERFACE\n", "\nDHCP INFORMATION\n",
                                "\nPRIMARY INTERFACE DNS CONFIG\n", "\nDNS SERVER DIAGNOSTICS (for DNS-SD compatibility)\n",
                                "\nBONJOUR BROWSE DOMAINS (reported by Bonjour):\n\n"
                                "service discovery unavailable: avahi-daemon is not running (Daemon not running)\n"
                                "    diag.kestrova.example\n\n",
                                "\nRESOLVE DNS-SD BROWSE RECORDS\n", "\nRESOLVE DNS-SD BROWSE RECORD SERVERS\n"}) {
        size_t found = out.find(heading, at);
        ASSERT_NE(found, std::string::npos) << heading << "\n" << out;
        // The next search starts at this match, which makes the order of the headings part of the
        // test. It does not start behind it, because neighbouring headings may share the newline
        // between them.
        at = found;
    }
    // The sections end the report as ever, before the DNS server matrix.
    EXPECT_TRUE(out.substr(0, out.rfind("\nDNS SERVER MATRIX\n"))
                    .ends_with("\nRESOLVED KESTROVA INSTANCES:\n\nRESOLVED AIRPRINT SERVICES:\n"))
        << out;
    // Nothing was browsed, so there was nothing to resolve and no failure to tell of.
    EXPECT_EQ(out.find("(async) resolve failed"), std::string::npos) << out;
}

TEST(KVServiceSurveyReport, AGatheringInTheLANArchivesTheReportWithItsServices)
{
    KVTestLAN lan;
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    KVTemporaryFolder work("kvsurvey-gather-");
    // These two files put the folders in place that the program gets below as KESTROVA_SYSROOT and
    // TMPDIR, which keeps its input and its scratch files inside the work folder.
    KVWriteFile(work / "root/.keep", "");
    KVWriteFile(work / "tmp/.keep", "");
    const std::string archive = work / "Report.zip";
    // With /bin/echo as the system profile program, that step only prints its arguments and does
    // not depend on the machine.
    auto run = lan.run({KESTROVA_EXECUTABLE, "--gatherLogs", archive, "root"},
                       {"TMPDIR=" + work / "tmp", "KESTROVA_SYSROOT=" + work / "root",
                        "KESTROVA_SYSTEM_PROFILE_PROGRAM=/bin/echo"});
    ASSERT_EQ(run.status, 0) << run.errorOutput;
    // Starts as a failure, so that a status that was never set cannot pass for success.
    int status = -1;
    GWTask::outputOf("/usr/bin/unzip", {"-q", archive, "-d", work / "unzipped"}, &status);
    ASSERT_EQ(status, 0);

    std::string report = KVReadFile(work / "unzipped/Report/SystemInfo/network-info.txt");
    // The archived file must begin with the first section: nothing else the program prints may
    // stand before it.
    EXPECT_TRUE(report.starts_with("\nPRIMARY IPv4 NETWORK INTERFACE\ninterface: eth0\n")) << report;
    // Shows that the DNS server tests also ran during the gathering, not only the service survey.
    EXPECT_NE(report.find("\n    Testing 198.51.100.53...\n"), std::string::npos) << report;
    auto kestrova = serviceBlocks(section(report, "\nRESOLVED KESTROVA INSTANCES:\n", "\nRESOLVED AIRPRINT SERVICES:\n"));
    // The empty next heading reads on to the end of the file.
    auto airprint = serviceBlocks(section(report, "\nRESOLVED AIRPRINT SERVICES:\n", ""));
    ASSERT_EQ(kestrova.size(), 1u) << report;
    ASSERT_EQ(airprint.size(), 1u) << report;
    EXPECT_TRUE(contains(kestrova[0].addresses, std::string(KVTestLAN::kClientAddress) + ":8631")) << report;
    EXPECT_TRUE(contains(airprint[0].addresses, std::string(KVTestLAN::kClientAddress) + ":631")) << report;
}

// A printer that any host of the LAN could publish: its name and TXT record
// hold line breaks, a tab, terminal controls and whole report lines of their
// own, the "note" value ending with a forged printer and its address.
constexpr const char* kForgedPrinterXML =
    "<?xml version=\"1.0\" standalone='no'?>\n"
    "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
    "<service-group>\n"
    "  <name>Desk&#10;&#10;RESOLVED KESTROVA INSTANCES:&#9;x</name>\n"
    "  <service>\n"
    "    <type>_ipp._tcp</type>\n"
    "    <subtype>_universal._sub._ipp._tcp</subtype>\n"
    "    <port>631</port>\n"
    "    <txt-record>rp=printers/Desk</txt-record>\n"
    "    <txt-record>k&#13;&#10;ey=v</txt-record>\n"
    // "x\n\nRESOLVED AIRPRINT SERVICES:\n\nresolved service: local. _ipp._tcp.
    // \"Forged Printer\" [forged.local.]\n          6.6.6.6:631\r\e[2J\a"
    "    <txt-record value-format=\"binary-hex\">note=780a0a5245534f4c564544204149525052494e542053455256494345533a0a0a"
    "7265736f6c76656420736572766963653a206c6f63616c2e205f6970702e5f7463702e2022466f72676564205072696e74657222205b"
    "666f726765642e6c6f63616c2e5d0a20202020202020202020362e362e362e363a3633310d1b5b324a07</txt-record>\n"
    "  </service>\n"
    "</service-group>\n";

// What a report shows of the forged printer: one block, every line its own.
void expectForgedPrinterEscaped(const std::string& report, const std::string& what)
{
    EXPECT_TRUE(GWIsValidUTF8(report)) << what;
    // The bytes are taken as unsigned: as plain char, the bytes of UTF-8 text from 0x80 up could
    // be negative and would count as control characters.
    for (unsigned char c : report) {
        if (c < 0x20 && c != '\n' && c != '\t') {
            ADD_FAILURE() << what << ": control character " << int(c) << " in the report:\n" << report;
            // One failure is enough, as its message already holds the whole report.
            break;
        }
    }
    for (const char* heading : {"\nRESOLVED KESTROVA INSTANCES:\n", "\nRESOLVED AIRPRINT SERVICES:\n"}) {
        size_t first = report.find(heading);
        EXPECT_NE(first, std::string::npos) << what << ": " << heading << report;
        // The printer's name and note both carry heading texts, so each heading may stand on its
        // own line only once. If it is missing altogether, first + 1 wraps to 0, this search finds
        // nothing as well, and only the check above fails.
        EXPECT_EQ(report.find(heading, first + 1), std::string::npos) << what << ": " << heading << report;
    }
    // The newlines around the address matter: the same characters are allowed within the escaped
    // note, but not as a line of their own.
    EXPECT_EQ(report.find("\n          6.6.6.6:631\n"), std::string::npos) << what << ": " << report;
    EXPECT_EQ(report.find("\nresolved service: local. _ipp._tcp. \"Forged Printer\""), std::string::npos)
        << what << ": " << report;

    // Still only the LAN's own Kestrova instance; the heading inside the printer's name must not
    // lead to another one.
    EXPECT_EQ(serviceBlocks(section(report, "\nRESOLVED KESTROVA INSTANCES:\n", "\nRESOLVED AIRPRINT SERVICES:\n")).size(),
              1u)
        << what << ": " << report;
    auto airprint = serviceBlocks(section(report, "\nRESOLVED AIRPRINT SERVICES:\n", ""));
    // The LAN's own printer and the one published here. A third block would be the one written
    // into the note.
    ASSERT_EQ(airprint.size(), 2u) << what << ": " << report;
    // Services may be resolved in either order, so the block is picked by its name. If neither has
    // it, the comparison of the heading below fails.
    const ServiceBlock& forged = airprint[0].heading.find("Desk") != std::string::npos ? airprint[0] : airprint[1];
    // Escapes are a backslash and three decimal digits: the two line feeds become \010 and the tab
    // \009. A tab is escaped here although the report as a whole may hold some.
    EXPECT_EQ(forged.heading, std::string("resolved service: local. _ipp._tcp. "
                                          "\"Desk\\010\\010RESOLVED KESTROVA INSTANCES:\\009x\" [") +
                                  KVTestLAN::kClientHostName + ".]")
        << what;
    // Compared as a whole list, so the address from the note cannot slip in beside the real one.
    EXPECT_EQ(forged.addresses, std::vector<std::string>{std::string(KVTestLAN::kClientAddress) + ":631"}) << what;
    // The line break within the key is escaped like one in a value, CR as \013 and LF as \010. At
    // the end of the note, ESC (0x1b) gives \027 and BEL (0x07) gives \007.
    EXPECT_EQ(forged.keyLines,
              (std::vector<std::string>{
                  "k\\013\\010ey = v",
                  "note = x\\010\\010RESOLVED AIRPRINT SERVICES:\\010\\010resolved service: local. _ipp._tcp. "
                  "\"Forged Printer\" [forged.local.]\\010          6.6.6.6:631\\013\\027[2J\\007",
                  "rp = printers/Desk"}))
        << what;
}

TEST(KVServiceSurveyReport, APrinterOfTheLANCannotWriteLinesOfItsOwnIntoTheReportOrTheArchive)
{
    KVTestLAN lan;
    if (!lan.skipReason().empty()) {
        GTEST_SKIP() << lan.skipReason();
    }
    ASSERT_TRUE(lan.isUp()) << lan.lastError();
    // Published before the program starts, next to the services the LAN already has, so that both
    // runs below meet it.
    ASSERT_TRUE(lan.publishService("forged.service", kForgedPrinterXML)) << lan.lastError();

    auto report = lan.run({KESTROVA_EXECUTABLE, "--netDiagnostics"});
    ASSERT_EQ(report.status, 0) << report.errorOutput;
    expectForgedPrinterEscaped(report.output, "--netDiagnostics");

    // The second half sends the same printer through a gathering and checks the file that ends up
    // in the archive, not the printed output.
    KVTemporaryFolder work("kvsurvey-forged-");
    KVWriteFile(work / "root/.keep", "");
    KVWriteFile(work / "tmp/.keep", "");
    const std::string archive = work / "Report.zip";
    auto run = lan.run({KESTROVA_EXECUTABLE, "--gatherLogs", archive, "root"},
                       {"TMPDIR=" + work / "tmp", "KESTROVA_SYSROOT=" + work / "root",
                        "KESTROVA_SYSTEM_PROFILE_PROGRAM=/bin/echo"});
    ASSERT_EQ(run.status, 0) << run.errorOutput;
    int status = -1;
    GWTask::outputOf("/usr/bin/unzip", {"-q", archive, "-d", work / "unzipped"}, &status);
    ASSERT_EQ(status, 0);
    // Read only after unzip has succeeded; the second argument tells in a failure which of the two
    // reports was wrong.
    expectForgedPrinterEscaped(KVReadFile(work / "unzipped/Report/SystemInfo/network-info.txt"), "the archive's copy");
}

}  // namespace
