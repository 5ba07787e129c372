// The facts model's parsers, each on a small text as the gathering writes
// it, and the bounded reading of archives, zips made here with libzip
// (hostile ones included) and a staged folder.

#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "KVArchiveContents.h"
#include "KVArchiveFacts.h"
#include "KVArchiveFactsParsers.h"

namespace {

using P = KVArchiveFactsParsers;
namespace fs = std::filesystem;

// Checks the parsers that turn a gathered text into facts, then the reader that hands out an
// archive's files up to a limit, and last the two together. A parser gets the text and often the
// path it is filed under; many results carry that path and a line number counted from 1 as
// evidence. Several texts mix in lines of the wrong form to show that they are passed over yet
// still counted. The archive tests write their input to a temporary folder made afresh for each
// test and removed after it.
TEST(KVArchiveFactsParsers, PrintersConfAndLpstatMerge)
{
    const char* conf = "# Printer configuration file for CUPS\n"
                       "<DefaultPrinter Office_Laser>\n"
                       "State Idle\n"
                       "Shared Yes\n"
                       "DeviceURI ipp://printer.example.test/ipp/print\n"
                       "</DefaultPrinter>\n"
                       "<Printer Lobby>\n"
                       "State Stopped\n"
                       "StateMessage Paper jam\n"
                       "Reason media-jam-error\n"
                       "Shared No\n"
                       "Accepting No\n"
                       "DeviceURI kestrova://lobby\n"
                       "</Printer>\n"
                       "<Printer Unclosed>\n";
    auto printers = P::printersConf(conf, "Preferences/CUPS/printers.conf");
    // Three blocks are opened but only two are closed; the one without its closing tag is dropped
    // and not returned half read.
    ASSERT_EQ(printers.size(), 2u);
    EXPECT_EQ(printers[0].name, "Office_Laser");
    EXPECT_EQ(printers[0].state, "idle");
    EXPECT_EQ(printers[0].shared, true);
    EXPECT_EQ(printers[0].evidence.line, 2u);
    EXPECT_EQ(printers[1].state, "stopped");
    EXPECT_EQ(printers[1].message, "Paper jam");
    EXPECT_EQ(printers[1].reasons, std::vector<std::string>{"media-jam-error"});
    EXPECT_EQ(printers[1].shared, false);
    EXPECT_EQ(printers[1].accepting, false);
    EXPECT_EQ(printers[1].deviceURI, "kestrova://lobby");

    const char* lpstat = "scheduler is running\n"
                         "system default destination: Office_Laser\n"
                         "device for Office_Laser: ipp://printer.example.test/ipp/print\n"
                         "device for Annex: socket://192.0.2.9\n"
                         "Office_Laser accepting requests since Tue Jan  5 04:00:00 2027\n"
                         "Annex not accepting requests since Tue Jan  5 04:00:00 2027 -\n"
                         "\tRejecting Jobs\n"
                         "printer Office_Laser is idle.  enabled since Tue Jan  5 04:00:00 2027\n"
                         "printer Annex disabled since Tue Jan  5 04:00:00 2027 -\n"
                         "\tFiltering failed\n";
    KVEvidence scheduler;
    // The list is both input and output. lpstat's text fills in printers already known from
    // printers.conf and appends those it alone names, so Office_Laser and Lobby keep their places
    // and Annex becomes the third.
    EXPECT_EQ(P::lpstat(lpstat, "SystemInfo/lpstat-t.txt", printers, &scheduler), true);
    EXPECT_EQ(scheduler.line, 1u);
    ASSERT_EQ(printers.size(), 3u);
    // The Office_Laser block has no Accepting line, so this value can only come from lpstat.
    EXPECT_EQ(printers[0].accepting, true);
    EXPECT_EQ(printers[2].name, "Annex");
    EXPECT_EQ(printers[2].accepting, false);
    EXPECT_EQ(printers[2].state, "stopped");
    // Annex has two indented messages, "Rejecting Jobs" under its accepting line and "Filtering
    // failed" under its disabled line. The earlier one is kept.
    EXPECT_EQ(printers[2].message, "Rejecting Jobs");
    EXPECT_EQ(printers[2].deviceURI, "socket://192.0.2.9");
    // lpstat's disabled line is the stopped printer's evidence; its block
    // in printers.conf stays known.
    EXPECT_EQ(printers[2].evidence.line, 9u);
    // Annex has no block in printers.conf, so there is no place in the configuration to point to.
    EXPECT_EQ(printers[2].configuration.path, "");

    std::vector<KVPrinterFact> none;
    // The answer has three values: true or false when the text states whether the scheduler runs,
    // and none when lpstat printed something else, so that a failed command is not taken for a
    // stopped scheduler.
    EXPECT_EQ(P::lpstat("scheduler is not running\n", "l", none, &scheduler), false);
    EXPECT_EQ(P::lpstat("lpstat: Bad file descriptor\n", "l", none, &scheduler), std::nullopt);
}

TEST(KVArchiveFactsParsers, ControlFileText)
{
    const char* text = "{\n    version: 2.0\n"
                       "    \"printer-uri\" (uri):  \"ipp://localhost/printers/Office_Laser\"\n"
                       "    \"job-state\" (enum):  8 [aborted]\n"
                       "    \"job-state-reasons\" (keyword):  [ \"job-aborted-by-system\", \"printer-stopped\" ]\n"
                       "    \"time-at-creation\" (integer):  1799121600 [Tue Jan  5 04:00:00 2027]\n"
                       "    \"job-printer-state-message\" (text):  \"Filter failed\"\n}\n";
    auto job = P::controlFileText(text, "Logs/Metadata/Office_Laser/c00012.txt");
    ASSERT_TRUE(job);
    // The text holds no job number; 12 comes from the file name c00012.txt, with its leading zeros
    // dropped.
    EXPECT_EQ(job->id, 12);
    EXPECT_EQ(job->printer, "Office_Laser");
    // The one value "8 [aborted]" gives both the number and the name in brackets.
    EXPECT_EQ(job->state, 8);
    EXPECT_EQ(job->stateName, "aborted");
    EXPECT_EQ(job->reasons, (std::vector<std::string>{"job-aborted-by-system", "printer-stopped"}));
    // The number agrees with the bracketed time read as UTC: 5 January 2027 is day 20823 after 1
    // January 1970, and 20823 * 86400 + 4 * 3600 = 1799121600.
    EXPECT_EQ(job->created, 1799121600);
    EXPECT_EQ(job->printerMessage, "Filter failed");
    // The job's evidence is its job-state line, the fourth after the brace, the version and the
    // URI.
    EXPECT_EQ(job->evidence.line, 4u);
    // Without a state it is no job; without a URI the folder names the printer.
    EXPECT_FALSE(P::controlFileText("{\n}\n", "Logs/Metadata/A/c1.txt"));
    auto bare = P::controlFileText("    \"job-state\" (enum):  4 [held]\n", "Logs/Metadata/Lobby/c00003.txt");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->printer, "Lobby");
}

TEST(KVArchiveFactsParsers, CupsLogLevelAndErrorLog)
{
    KVEvidence at;
    EXPECT_EQ(P::cupsLogLevel("Listen localhost:631\nLogLevel warn\nloglevel Debug2\n", "c", &at), "debug2");
    EXPECT_EQ(at.line, 3u);
    // The keyword must match as a whole word; LogLevelX merely begins with it.
    EXPECT_EQ(P::cupsLogLevel("Listen localhost:631\nLogLevelX debug\n", "c", &at), std::nullopt);

    auto lines = P::cupsErrorLog("E [05/Jan/2027:04:00:00 +0100] Unable to open \"x\"\n"
                                 "not a log line\n"
                                 "W [31/Dec/2026:23:59:59 +0000] warned\n"
                                 "E [5/Jan/2027:04:00:00 +0000] short day\n",
                                 "Logs/CUPS/error_log");
    // Two of the four lines are log lines. The second has no level or time, and the last is
    // refused because its day has one digit where two are expected.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 'E');
    // The offset is taken off to reach UTC: 04:00:00 at +0100 is 03:00:00.
    EXPECT_EQ(lines[0].time, P::secondsOfUTC(2027, 1, 5, 3, 0, 0));
    EXPECT_EQ(lines[0].message, "Unable to open \"x\"");
    EXPECT_EQ(lines[1].evidence.line, 3u);
    EXPECT_EQ(lines[1].time, P::secondsOfUTC(2026, 12, 31, 23, 59, 59));
}

TEST(KVArchiveFactsParsers, NetworkReport)
{
    const char* report = "\nPRIMARY IPv4 NETWORK INTERFACE\n"
                         "interface: eth0\n"
                         "router: 198.51.100.1\n"
                         "ping 198.51.100.1... router mac: 02:4b:56:00:00:01\n"
                         "ping: no reply from 198.51.100.1 in 2 s\n"
                         "\nPRIMARY INTERFACE DNS CONFIG\n"
                         "servers: 198.51.100.53, 198.51.100.54 (via systemd-resolved)\n"
                         "\nDNS SERVER DIAGNOSTICS (for DNS-SD compatibility)\n"
                         "\n    Testing 198.51.100.54...\n"
                         "        PTR Query - Standard (TCP)... Failed\n"
                         "        PTR Query - Standard (EDNS0)... OK\n"
                         "\nBONJOUR BROWSE DOMAINS (reported by Bonjour):\n\n"
                         "service discovery unavailable: Daemon not running\n"
                         "    diag.kestrova.example\n"
                         "\nWIDE AREA PRINTING DOMAINS (reported by Kestrova Pro):\n\n"
                         "    wide.diag.kestrova.example (eth0)\n"
                         "\nPRO WIDE AREA DOMAINS:\n\n"
                         "    wide.diag.kestrova.example:\n"
                         "          dns 198.51.100.53\n"
                         "\nRESOLVED KESTROVA INSTANCES:\n"
                         "\nresolved service: local. _kestrova._tcp. \"Kestrova on kvclient\" [kvclient.local.]\n";
    auto facts = P::networkReport(report, "SystemInfo/network-info.txt");
    EXPECT_EQ(facts.interface, "eth0");
    EXPECT_EQ(facts.router, "198.51.100.1");
    // Set by the "ping: no reply" line; the line above it, which also begins with "ping" and names
    // the router, does not count as an answer.
    EXPECT_EQ(facts.routerAnswered, false);
    // The list is split at its commas, and the note in brackets after the last address is not part
    // of that address.
    EXPECT_EQ(facts.dnsServers, (std::vector<std::string>{"198.51.100.53", "198.51.100.54"}));
    ASSERT_EQ(facts.dnsTests.size(), 1u);
    EXPECT_EQ(facts.dnsTests[0].server, "198.51.100.54");
    ASSERT_EQ(facts.dnsTests[0].tests.size(), 2u);
    // Each test is a pair of its name and whether it passed. The name runs up to the dots, so the
    // brackets in "(TCP)" stay in it, and "Failed" gives false.
    EXPECT_EQ(facts.dnsTests[0].tests[0], std::make_pair(std::string("PTR Query - Standard (TCP)"), false));
    EXPECT_EQ(facts.discoveryUnavailable, "Daemon not running");
    // The "service discovery unavailable" line stands in the same section as the domains but is
    // kept apart as the reason above, so only the indented domain is listed.
    EXPECT_EQ(facts.browseDomains, std::vector<std::string>{"diag.kestrova.example"});
    // The domain is named in two sections, once with its interface and once with its server, yet
    // there is a single entry, and it holds the server.
    ASSERT_EQ(facts.wideAreaDomains.size(), 1u);
    EXPECT_EQ(facts.wideAreaDomains[0].servers, std::vector<std::string>{"198.51.100.53"});
    // The domain's block lists a DNS server and nothing else, which does not count as records
    // found.
    EXPECT_FALSE(facts.wideAreaDomains[0].recordsFound);
    ASSERT_EQ(facts.services.size(), 1u);
    // After the domain "local." come the type, the name in quotes and the host in square brackets.
    // The quotes are what let a name such as "Kestrova on kvclient" hold spaces.
    EXPECT_EQ(facts.services[0].type, "_kestrova._tcp.");
    EXPECT_EQ(facts.services[0].name, "Kestrova on kvclient");
    EXPECT_EQ(facts.services[0].host, "kvclient.local.");

    // A report that is only this error still gives facts: the flag is set and the evidence points
    // to the error's own line.
    auto none = P::networkReport("error: no active interface\n", "n");
    EXPECT_TRUE(none.noActiveInterface);
    EXPECT_EQ(none.evidence.line, 1u);
}

TEST(KVArchiveFactsParsers, DNSMatrixVerdicts)
{
    const char* matrix = "probes: ptr1k.v1.diag.test.example.; txt1k.v1.diag.test.example.\n"
                         "\n"
                         "server         found in  record  UDP no EDNS  TCP\n"
                         "198.51.100.53  resolver  PTR 1K  timeout 2000ms  refused 1ms\n"
                         "\n"
                         "verdicts:\n"
                         "198.51.100.53: does not answer\n"
                         "2001:db8::53: fit for wide-area DNS-SD\n"
                         "not a verdict\n";
    auto verdicts = P::dnsMatrix(matrix, "SystemInfo/dns-matrix.txt");
    // Lines count as verdicts only after the "verdicts:" heading, and only when they hold an
    // address and a text parted by a colon and a space. "not a verdict" has no such parting and is
    // dropped.
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_EQ(verdicts[0].server, "198.51.100.53");
    EXPECT_EQ(verdicts[0].verdict, "does not answer");
    EXPECT_EQ(verdicts[0].evidence.path, "SystemInfo/dns-matrix.txt");
    EXPECT_EQ(verdicts[0].evidence.line, 7u);
    // An IPv6 address has colons of its own, so cutting at the first colon would leave "2001". The
    // colon followed by a space is the one that ends the address.
    EXPECT_EQ(verdicts[1].server, "2001:db8::53");
    EXPECT_EQ(verdicts[1].verdict, "fit for wide-area DNS-SD");
    // The probes' line holds ": " too, but comes before the verdicts.
    EXPECT_TRUE(P::dnsMatrix("probes: a: b\n198.51.100.53: does not answer\n", "m").empty());
}

TEST(KVArchiveFactsParsers, ProcessesAndFirewall)
{
    auto processes = P::processes("    PID TTY      STAT   TIME COMMAND\n"
                                  "  412 ?        Ssl    0:03 /usr/sbin/Kestrova --daemon\n"
                                  "garbage\n",
                                  "SystemInfo/ps-ax.txt");
    // The heading and the garbage line do not begin with a process number, so one process is left.
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].pid, 412);
    // The command is the whole rest of the line after the time column, arguments and spaces
    // included.
    EXPECT_EQ(processes[0].command, "/usr/sbin/Kestrova --daemon");
    EXPECT_EQ(processes[0].evidence.line, 2u);

    auto rules = P::firewallRules("table inet filter {\n"
                                  "\tchain input {\n"
                                  "\t\ttype filter hook input priority filter; policy drop;\n"
                                  "\t\tudp dport 5353 drop\n"
                                  "\t\ttcp dport { 22, 631 } reject\n"
                                  "\t\ttcp dport 6310 drop\n"
                                  "\t\tudp dport 5353 accept\n"
                                  "\t}\n}\n",
                                  "SystemInfo/firewall.txt");
    // Two rules are reported. Port 22 shares a rule with 631 but is left out, 6310 must not pass
    // for 631, an accept rule blocks nothing, and the chain's "policy drop" is not a rule for a
    // port.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].port, 5353);
    EXPECT_EQ(rules[0].verdict, "drop");
    EXPECT_EQ(rules[0].evidence.line, 4u);
    EXPECT_EQ(rules[1].protocol, "tcp");
    // The port is found inside the set "{ 22, 631 }", so a rule need not name a single port to be
    // seen.
    EXPECT_EQ(rules[1].port, 631);
    EXPECT_EQ(rules[1].verdict, "reject");
}

TEST(KVArchiveFactsParsers, ProductLogAndCrashReportTimes)
{
    auto lines = P::productLog("INFO - 23:59:00.000 [main]: fine\n"
                               "\xE2\x9A\xA0\xEF\xB8\x8F ERROR - 23:59:30.000 [main]: cannot publish\n"
                               "\xE2\x9A\xA0\xEF\xB8\x8F ERROR - 00:00:10.500 [7f]: after midnight\n",
                               "Logs/Kestrova/User/Kestrova 2027-01-04 at 23.58.00 (12).log");
    // Only the ERROR lines are returned, and their messages begin after the thread name in
    // brackets.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "cannot publish");
    EXPECT_EQ(lines[0].time, P::secondsOfUTC(2027, 1, 4, 23, 59, 30));
    // The lines hold a time of day and the file name holds the date, 4 January. When the clock
    // goes back from 23:59:30 to 00:00:10 a midnight has passed, so the date moves on to 5
    // January. The half second is dropped.
    EXPECT_EQ(lines[1].time, P::secondsOfUTC(2027, 1, 5, 0, 0, 10));
    EXPECT_EQ(lines[1].evidence.line, 3u);
    // A file without a date in its name gives lines without a time.
    auto undated = P::productLog("\xE2\x9A\xA0\xEF\xB8\x8F ERROR - 10:00:00.000 [main]: x\n", "Logs/Kestrova/User/app.log");
    ASSERT_EQ(undated.size(), 1u);
    EXPECT_FALSE(undated[0].time);

    // A report's time is read from its name alone. A date without a time of day counts as
    // midnight, and a month of 13 gives no time at all, not one carried over into the next year.
    const std::pair<const char*, std::optional<int64_t>> reports[] = {
        {"DiagnosticReports/System/Kestrova_2027-01-05-101500.crash", P::secondsOfUTC(2027, 1, 5, 10, 15, 0)},
        {"DiagnosticReports/User/Kestrova_2014-01-05.crash", P::secondsOfUTC(2014, 1, 5, 0, 0, 0)},
        {"DiagnosticReports/User/Kestrova_2014-13-05.crash", std::nullopt},
        {"DiagnosticReports/User/Kestrova.crash", std::nullopt},
    };
    for (const auto& [path, time] : reports) {
        EXPECT_EQ(P::crashReportTime(path), time) << path;
    }
}

TEST(KVArchiveFactsParsers, ManifestIndexAndHost)
{
    const char* manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                           "<key>skipped</key><array><dict><key>source</key><string>/etc/cups/printers.conf</string>"
                           "<key>reason</key><string>not permitted</string><key>detail</key><string>EACCES</string>"
                           "</dict></array><key>complete</key><false/></dict></plist>";
    // Optional, so that a manifest without the key can be told from one that says the gathering
    // was not complete.
    std::optional<bool> complete;
    auto skipped = P::manifestSkipped(manifest, &complete);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].reason, "not permitted");
    EXPECT_EQ(complete, false);
    // Text that is no plist gives an empty list and not an error, so a caller cannot tell it from
    // a manifest that skipped nothing.
    EXPECT_TRUE(P::manifestSkipped("not a plist", &complete).empty());

    EXPECT_EQ(P::indexTimestamp("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>timestamp</key>"
                                "<date>2027-01-05T04:10:19Z</date></dict></plist>"),
              P::secondsOfUTC(2027, 1, 5, 4, 10, 19));
    // The host is the word after the time stamp in a line of the system log; a line without that
    // stamp gives none.
    EXPECT_EQ(P::systemLogHost("Jan  5 04:00:00 printhost avahi-daemon[12]: Server startup complete\n"), "printhost");
    EXPECT_EQ(P::systemLogHost("no host here\n"), std::nullopt);
}

// --- reading archives --------------------------------------------------------

class KVArchiveContentsTest : public ::testing::Test {
protected:
    // mkdtemp writes the name it chose over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    void SetUp() override
    {
        char pattern[] = "/tmp/kv-archive-contents-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _folder = pattern;
    }
    // GoogleTest calls this after a failed assertion too, so a failing test leaves no files
    // behind.
    void TearDown() override { fs::remove_all(_folder); }

    // A zip with the named entries (name, bytes), written with libzip.
    std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries, const char* name = "a.zip")
    {
        std::string path = _folder + "/" + name;
        int error = 0;
        zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        EXPECT_NE(archive, nullptr);
        for (const auto& [entry, bytes] : entries) {
            // The last argument, 0, leaves the bytes with the caller, and libzip reads them only
            // at zip_close. The loop must therefore go over the entries by reference: a copy made
            // for each round would be gone by then.
            zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
            EXPECT_GE(zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << entry;
        }
        // The file is written here and not before, so an archive must be closed before a test
        // reads it.
        EXPECT_EQ(zip_close(archive), 0);
        return path;
    }
    std::string _folder;
};

TEST_F(KVArchiveContentsTest, ReadsOneTopFolderWithAManifest)
{
    std::string path = zipOf({{"diag/.manifest.plist", "<plist/>"},
                              {"diag/SystemInfo/lpstat-t.txt", "scheduler is running\n"},
                              {"diag/../escape.txt", "x"},
                              {"diag//double.txt", "x"}});
    std::string reason;
    auto contents = KVArchiveContents::contentsOfArchive(path, &reason);
    ASSERT_TRUE(contents) << reason;
    EXPECT_EQ(contents->name(), "diag");
    // Four entries went in. The one with ".." and the one with an empty path part are left out
    // without the whole archive being refused.
    EXPECT_EQ(contents->files().size(), 2u);
    // Starts with the opposite of the expected value, to show that the call sets it even when
    // nothing was cut.
    bool truncated = true;
    EXPECT_EQ(contents->contentsOfFile("SystemInfo/lpstat-t.txt", 100, &truncated), "scheduler is running\n");
    EXPECT_FALSE(truncated);
    // The limit counts bytes: the first 9 are exactly "scheduler", and the flag tells that more
    // followed.
    EXPECT_EQ(contents->contentsOfFile("SystemInfo/lpstat-t.txt", 9, &truncated), "scheduler");
    EXPECT_TRUE(truncated);
    // An entry left out of the list cannot be reached by asking for its name either.
    EXPECT_FALSE(contents->contentsOfFile("../escape.txt", 100));
}

TEST_F(KVArchiveContentsTest, RefusesWhatIsNoDiagnosticArchive)
{
    const std::pair<std::vector<std::pair<std::string, std::string>>, const char*> cases[] = {
        {{{"diag/SystemInfo/lpstat-t.txt", "x"}}, "holds no .manifest.plist"},
        {{{"diag/.manifest.plist", "x"}, {"other/.manifest.plist", "x"}}, "more than one top folder"},
        {{{"diag/.manifest.plist", "x"}, {"loose.txt", "x"}}, "outside its top folder"},
    };
    // Numbers the archives, case1.zip to case3.zip, so that each case reads a file of its own.
    int n = 0;
    for (const auto& [entries, said] : cases) {
        std::string reason;
        auto path = zipOf(entries, ("case" + std::to_string(++n) + ".zip").c_str());
        EXPECT_FALSE(KVArchiveContents::contentsOfArchive(path, &reason));
        EXPECT_NE(reason.find(said), std::string::npos) << reason;
    }
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the archive reader opens the file.
    std::ofstream(_folder + "/not.zip") << "plain text";
    std::string reason;
    EXPECT_FALSE(KVArchiveContents::contentsOfArchive(_folder + "/not.zip", &reason));
    EXPECT_NE(reason.find("cannot be read as a zip archive"), std::string::npos) << reason;
}

TEST_F(KVArchiveContentsTest, AnInflatedBombIsReadOnlyToItsLimit)
{
    // 64 MiB of zeros deflate to a few dozen KiB.
    std::string zeros(64u << 20, '\0');
    std::string path = zipOf({{"diag/.manifest.plist", "x"}, {"diag/Logs/CUPS/error_log", zeros}});
    std::string reason;
    auto contents = KVArchiveContents::contentsOfArchive(path, &reason);
    ASSERT_TRUE(contents) << reason;
    bool truncated = false;
    // The limit is 1 << 20 = 1048576 bytes, one 64th of what the entry inflates to. The call must
    // succeed with that much and say that it was cut, not fail.
    auto bytes = contents->contentsOfFile("Logs/CUPS/error_log", 1 << 20, &truncated);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 1u << 20);
    EXPECT_TRUE(truncated);
}

TEST(KVArchiveContents, EntryNames)
{
    // A folder's closing slash is fine; absolute paths, "." and ".." parts, backslashes, a NUL
    // byte and very long names are not. The length 3 is given for the NUL case because a string
    // made from the bare literal would end at the NUL and be just "a".
    const std::pair<std::string, bool> names[] = {
        {"diag/a.txt", true},          {"diag/", true},           {"/etc/passwd", false},
        {"diag/../../x", false},       {"diag/./x", false},       {"diag\\..\\x", false},
        {std::string("a\0b", 3), false}, {std::string(5000, 'a'), false},
    };
    for (const auto& [name, acceptable] : names) {
        EXPECT_EQ(KVArchiveContents::isAcceptableEntryName(name), acceptable) << name;
    }
    std::string deep;
    for (int i = 0; i < 70; ++i) {
        deep += "d/";
    }
    // The name is 70 folders deep but only 70 * 2 + 1 = 141 characters long, so this case is about
    // depth and not length.
    EXPECT_FALSE(KVArchiveContents::isAcceptableEntryName(deep + "f"));
}

TEST_F(KVArchiveContentsTest, AStagedFolderGivesTheSameFacts)
{
    fs::create_directories(_folder + "/diag/SystemInfo");
    fs::create_directories(_folder + "/diag/Preferences/CUPS");
    std::ofstream(_folder + "/diag/.manifest.plist") << "<plist/>";
    std::ofstream(_folder + "/diag/SystemInfo/lpstat-t.txt") << "scheduler is not running\n";
    std::ofstream(_folder + "/diag/Preferences/CUPS/cupsd.conf") << "LogLevel debug\n";
    fs::create_symlink("/etc/passwd", _folder + "/diag/SystemInfo/link.txt");
    std::string reason;
    auto folder = KVArchiveContents::contentsOfFolder(_folder + "/diag", &reason);
    ASSERT_TRUE(folder) << reason;
    // The link is left out and not followed, so a staged folder cannot bring in a file from
    // outside it.
    EXPECT_FALSE(folder->hasFile("SystemInfo/link.txt"));
    auto zipped = zipOf({{"diag/.manifest.plist", "<plist/>"},
                         {"diag/SystemInfo/lpstat-t.txt", "scheduler is not running\n"},
                         {"diag/Preferences/CUPS/cupsd.conf", "LogLevel debug\n"}});
    auto archive = KVArchiveContents::contentsOfArchive(zipped, &reason);
    ASSERT_TRUE(archive) << reason;
    // Pointers let one loop run over both readers without copying them; the two results above must
    // outlive it.
    for (KVArchiveContents* contents : {&*folder, &*archive}) {
        KVArchiveFacts facts = KVArchiveFacts::factsOfContents(*contents);
        // The staged folder's own name matches the zip's top folder, so the facts carry the same
        // name from either source.
        EXPECT_EQ(facts.name, "diag");
        EXPECT_EQ(facts.schedulerRunning, false);
        EXPECT_EQ(facts.cupsLogLevel, "debug");
    }
}

}  // namespace
