// Every rule of the findings table on facts where it fires and on nearly the
// same facts where it must stay silent, and the order findings come in.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "KVArchiveFactsParsers.h"
#include "KVFindingRules.h"
#include "KVFindingsReport.h"

namespace {

// The gathering time is fixed at noon UTC. Ages are subtracted from it, so neither the time
// windows of the rules nor the dates in the expected texts depend on the clock.
const int64_t kGathered = KVArchiveFactsParsers::secondsOfUTC(2027, 1, 5, 12, 0, 0);

// Facts of a healthy system: a running scheduler, one idle shared queue, a
// network report with a router that answers, a fit DNS server and
// Kestrova's own service resolved.
KVArchiveFacts healthy()
{
    KVArchiveFacts facts;
    facts.name = "diag";
    facts.gatheredAt = kGathered;
    facts.schedulerRunning = true;
    KVPrinterFact printer;
    printer.name = "Office_Laser";
    printer.state = "idle";
    printer.shared = true;
    printer.accepting = true;
    printer.deviceURI = "kestrova://office";
    facts.printers.push_back(printer);
    facts.cupsLogLevel = "warn";
    facts.network.present = true;
    facts.network.interface = "eth0";
    facts.network.router = "198.51.100.1";
    facts.network.routerAnswered = true;
    facts.network.dnsServers = {"198.51.100.53"};
    KVDNSServerTestFact test;
    test.server = "198.51.100.53";
    // The order counts: the cases reach the TXT test as tests[1] and this server as dnsTests[0].
    test.tests = {{"PTR Query - Standard (TCP)", true}, {"TXT Query - 1K (EDNS0)", true}};
    // push_back stores a copy, so test can be refilled below for the second server.
    facts.network.dnsTests.push_back(test);
    // The public reference resolver is tested too, and its failures are no
    // finding: the system does not use it.
    test.server = "198.51.100.54";
    test.tests = {{"PTR Query - Standard (TCP)", false}};
    facts.network.dnsTests.push_back(test);
    KVResolvedServiceFact service;
    service.type = "_kestrova._tcp.";
    service.name = "Kestrova on kvclient";
    facts.network.services.push_back(service);
    // The running daemon is what makes a missing service a finding. The own-service-missing case
    // clears the services and expects this process id, 412, in the text; its silent half swaps the
    // command for a different program.
    facts.processes.push_back(KVProcessFact{412, "/usr/sbin/Kestrova --daemon", {"SystemInfo/ps-ax.txt", 1}});
    facts.firewallCollected = true;
    facts.complete = true;
    return facts;
}

// age is in seconds before the gathering: job(4, 2 * 3600) is held and was created at 10:00:00. A
// state other than 3, 4 or 8 is named stopped.
KVJobFact job(int state, int64_t age)
{
    KVJobFact job;
    job.id = 7;
    job.printer = "Office_Laser";
    job.state = state;
    job.stateName = state == 4 ? "held" : state == 3 ? "pending" : state == 8 ? "aborted" : "stopped";
    job.created = kGathered - age;
    job.printerMessage = "Filter failed";
    job.evidence = {"Logs/Metadata/Office_Laser/c00007.txt", 3};
    return job;
}

// Lines that share a message are grouped in the findings, so the tests vary message, age and
// level, while the evidence stays the same throughout.
KVLogLineFact logLine(const char* message, int64_t age, char level = 'E')
{
    return KVLogLineFact{kGathered - age, level, message, {"Logs/CUPS/error_log", 1}};
}

// Both functions change a fresh healthy() of their own. A rule may have several cases, as
// dns-server-unfit does, since a case is matched to the findings by rule name.
struct RuleCase {
    const char* rule;
    std::function<void(KVArchiveFacts&)> fires;
    std::function<void(KVArchiveFacts&)> silent;
    // A word the finding's title or details must hold.
    const char* shows;
};

// The silent facts stay close to the firing ones to pin down where a rule stops. A job held for
// two hours fires and one held for 30 minutes does not; a job aborted an hour ago fires and one
// from two days ago does not. A fact that is reset has no value, which must not be taken for
// false.
const RuleCase kCases[] = {
    {"scheduler-not-running", [](auto& f) { f.schedulerRunning = false; },
     [](auto& f) { f.schedulerRunning.reset(); }, "not running"},
    {"printer-stopped",
     [](auto& f) {
         f.printers[0].state = "stopped";
         f.printers[0].message = "Paper jam";
     },
     [](auto& f) { f.printers[0].state = "processing"; }, "Paper jam"},
    {"printer-not-accepting", [](auto& f) { f.printers[0].accepting = false; },
     [](auto& f) { f.printers[0].accepting.reset(); }, "Office_Laser"},
    {"published-printer-not-shared", [](auto& f) { f.printers[0].shared = false; },
     [](auto& f) {
         // Still not shared, but the device URI no longer has the kestrova scheme, so the queue
         // does not count as published.
         f.printers[0].shared = false;
         f.printers[0].deviceURI = "ipp://printer.example.test/ipp/print";
     },
     "kestrova://office"},
    {"jobs-waiting", [](auto& f) { f.jobs.push_back(job(4, 2 * 3600)); },
     [](auto& f) { f.jobs.push_back(job(4, 1800)); }, "job 7 held since 2027-01-05 10:00:00 UTC"},
    {"jobs-failed", [](auto& f) { f.jobs.push_back(job(8, 3600)); },
     [](auto& f) { f.jobs.push_back(job(8, 2 * 86400)); }, "Filter failed"},
    {"cups-errors",
     [](auto& f) {
         // Noon less 7200 s and less 60 s gives the first and last times in the expected text. The
         // third line has its own message and must not raise the count of 2. In the silent half
         // one line is too old, at two days, and the other is a warning.
         f.cupsErrorLog = {logLine("Unable to open", 7200), logLine("Unable to open", 60), logLine("other", 30)};
     },
     [](auto& f) { f.cupsErrorLog = {logLine("Unable to open", 2 * 86400), logLine("warned", 60, 'W')}; },
     "2\u00d7 Unable to open (first 2027-01-05 10:00:00 UTC, last 2027-01-05 11:59:00 UTC)"},
    {"cups-debug-logging",
     [](auto& f) {
         f.cupsLogLevel = "debug2";
         // 3 << 20 is 3145728 bytes, which gives the finding a size to show in MB.
         f.cupsLogFolderBytes = 3 << 20;
     },
     [](auto& f) { f.cupsLogLevel = "info"; }, "MB"},
    {"dns-server-unfit",
     [](auto& f) { f.network.dnsTests[0].tests[1].second = false; },
     [](auto& f) { f.network.dnsServers = {"198.51.100.60"}; }, "TXT Query - 1K (EDNS0)"},
    // With the matrix, an unfit verdict is the finding; a fit one holds only
    // when the report's tests found the answers right too.
    {"dns-server-unfit",
     [](auto& f) {
         f.network.dnsMatrix = {{"198.51.100.53", "does not answer over TCP: large browse lists will fail",
                                 {"SystemInfo/dns-matrix.txt", 9}}};
     },
     [](auto& f) {
         f.network.dnsMatrix = {{"198.51.100.53", "fit for wide-area DNS-SD", {"SystemInfo/dns-matrix.txt", 9}}};
     },
     "matrix: does not answer over TCP: large browse lists will fail"},
    {"dns-server-unfit",
     [](auto& f) {
         f.network.dnsTests[0].tests[1].second = false;
         f.network.dnsMatrix = {{"198.51.100.53", "fit for wide-area DNS-SD", {"SystemInfo/dns-matrix.txt", 9}}};
     },
     [](auto& f) {
         f.network.dnsMatrix = {{"198.51.100.53", "fit for wide-area DNS-SD", {"SystemInfo/dns-matrix.txt", 9}}};
     },
     "TXT Query - 1K (EDNS0)"},
    {"no-active-interface", [](auto& f) { f.network.noActiveInterface = true; },
     [](auto& f) { f.network.present = false; }, "No network interface"},
    {"no-router", [](auto& f) { f.network.router.reset(); },
     [](auto& f) {
         // The missing router is not reported when no interface is active. The no-active-interface
         // rule may fire on these facts, as the silent half looks for its own rule alone.
         f.network.router.reset();
         f.network.noActiveInterface = true;
     },
     "eth0"},
    {"router-silent", [](auto& f) { f.network.routerAnswered = false; },
     [](auto& f) { f.network.routerAnswered.reset(); }, "198.51.100.1"},
    {"discovery-unavailable", [](auto& f) { f.network.discoveryUnavailable = "Daemon not running"; },
     [](auto& f) { f.network.browseDomains.clear(); }, "Daemon not running"},
    {"own-service-missing", [](auto& f) { f.network.services.clear(); },
     [](auto& f) {
         f.network.services.clear();
         f.processes[0].command = "/usr/bin/kestrova-diag --gatherLogs x root";
     },
     "412"},
    {"firewall-blocks",
     [](auto& f) {
         f.firewallRules.push_back(KVFirewallRuleFact{"udp dport 5353 drop", "udp", 5353, "drop", {"f", 4}});
     },
     [](auto& f) { f.firewallRules.clear(); }, "5353/udp"},
    {"product-crashed",
     [](auto& f) {
         // One report is a day old and the other 35 days; the expected count of 1 means the older
         // one is left out.
         f.crashReports = {{"DiagnosticReports/System/Kestrova_2027-01-04.crash", kGathered - 86400},
                           {"DiagnosticReports/System/Kestrova_2026-12-01.crash", kGathered - 35 * 86400}};
     },
     [](auto& f) { f.crashReports = {{"DiagnosticReports/System/Kestrova_2014-01-01.crash", 1388534400}}; },
     "crashed 1 time"},
    {"product-log-errors", [](auto& f) { f.productLog = {logLine("cannot publish", 600)}; },
     [](auto& f) { f.productLog = {KVLogLineFact{std::nullopt, 'E', "undated", {"Logs/Kestrova/User/app.log", 1}}}; },
     "1\u00d7 cannot publish"},
    {"wide-area-domain-broken",
     [](auto& f) {
         KVWideAreaDomainFact domain;
         domain.name = "wide.example";
         domain.servers = {"198.51.100.54"};
         domain.recordsFound = true;
         f.network.wideAreaDomains.push_back(domain);
     },
     [](auto& f) {
         KVWideAreaDomainFact domain;
         domain.name = "wide.example";
         domain.servers = {"198.51.100.53"};
         domain.recordsFound = true;
         f.network.wideAreaDomains.push_back(domain);
     },
     "198.51.100.54 is unfit"},
    {"archive-incomplete",
     [](auto& f) {
         // A path that was not permitted goes with an incomplete archive; the silent half skips
         // one that was merely missing and leaves complete true.
         f.complete = false;
         f.skipped = {{"/etc/cups/printers.conf", "not permitted", "EACCES"}};
     },
     [](auto& f) { f.skipped = {{"/var/log/cups", "missing", "not there"}}; }, "collect as root"},
};

// Title and details are joined so that a case's expected words may stand in either.
std::string textOf(const KVFinding& finding)
{
    std::string text = finding.title;
    for (const auto& detail : finding.details) {
        text += "\n" + detail;
    }
    return text;
}

TEST(KVFindingRules, AHealthySystemGivesNoFinding)
{
    auto findings = KVFindingRules::findingsOfFacts(healthy());
    for (const auto& finding : findings) {
        ADD_FAILURE() << finding.rule << ": " << finding.title;
    }
}

TEST(KVFindingRules, EachRuleFiresAndStaysSilent)
{
    for (const RuleCase& rule : kCases) {
        SCOPED_TRACE(rule.rule);
        KVArchiveFacts firing = healthy();
        rule.fires(firing);
        auto findings = KVFindingRules::findingsOfFacts(firing);
        auto found = std::find_if(findings.begin(), findings.end(), [&](const KVFinding& f) { return f.rule == rule.rule; });
        // Ends the whole test when a rule fails to fire, because found is dereferenced below.
        ASSERT_NE(found, findings.end());
        EXPECT_NE(textOf(*found).find(rule.shows), std::string::npos) << textOf(*found);
        EXPECT_FALSE(found->advice.empty());
        EXPECT_FALSE(found->evidence.empty());

        KVArchiveFacts quiet = healthy();
        rule.silent(quiet);
        for (const auto& finding : KVFindingRules::findingsOfFacts(quiet)) {
            EXPECT_NE(finding.rule, rule.rule) << finding.title;
        }
    }
    // Every rule of the table has its case.
    for (const auto& rule : KVFindingRules::rules()) {
        // Wrapping c.rule in std::string makes this a comparison of text even if id is a plain C
        // string.
        EXPECT_TRUE(std::any_of(std::begin(kCases), std::end(kCases),
                                [&](const RuleCase& c) { return std::string(c.rule) == rule.id; }))
            << rule.id;
    }
}

// The matrix's verdict line is the evidence; a server the matrix does not
// name is still judged by the report's tests.
TEST(KVFindingRules, DNSMatrixVerdictIsTheEvidence)
{
    KVArchiveFacts facts = healthy();
    // The second server is now one the system uses, so its failed PTR test from healthy() counts.
    // The matrix below covers the first server alone.
    facts.network.dnsServers = {"198.51.100.53", "198.51.100.54"};
    facts.network.dnsMatrix = {{"198.51.100.53", "does not answer", {"SystemInfo/dns-matrix.txt", 8}}};
    std::vector<KVFinding> unfit;
    for (auto& finding : KVFindingRules::findingsOfFacts(facts)) {
        if (finding.rule == "dns-server-unfit") {
            unfit.push_back(finding);
        }
    }
    ASSERT_EQ(unfit.size(), 2u);
    EXPECT_NE(unfit[0].title.find("198.51.100.53"), std::string::npos) << unfit[0].title;
    ASSERT_EQ(unfit[0].evidence.size(), 1u);
    EXPECT_EQ(unfit[0].evidence[0].path, "SystemInfo/dns-matrix.txt");
    EXPECT_EQ(unfit[0].evidence[0].line, 8u);
    EXPECT_NE(unfit[1].title.find("198.51.100.54"), std::string::npos) << unfit[1].title;
    EXPECT_NE(textOf(unfit[1]).find("failed: PTR Query - Standard (TCP)"), std::string::npos) << textOf(unfit[1]);
}

TEST(KVFindingRules, ErrorsComeFirstAndGroupsKeepTheFiveMostFrequent)
{
    KVArchiveFacts facts = healthy();
    facts.cupsLogLevel = "debug";
    facts.schedulerRunning = false;
    const char* messages[] = {"a", "b", "c", "d", "e", "f", "g"};
    // Message i is logged i + 1 times, a once and g seven times, which makes the 28 errors and 7
    // messages of the title.
    for (size_t i = 0; i < std::size(messages); ++i) {
        for (size_t n = 0; n <= i; ++n) {
            facts.cupsErrorLog.push_back(logLine(messages[i], 60));
        }
    }
    auto findings = KVFindingRules::findingsOfFacts(facts);
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_EQ(findings[0].severity, KVFindingSeverity::Error);
    EXPECT_EQ(findings[1].rule, "cups-errors");
    EXPECT_EQ(findings[1].title, "28 errors in the CUPS error log in the last day (7 messages)");
    // Five groups, g down to c, and one line for the two left out, a and b.
    ASSERT_EQ(findings[1].details.size(), 6u);
    // The multiplication sign takes two bytes in UTF-8, so digit, sign, space and letter come to
    // five bytes.
    EXPECT_EQ(findings[1].details[0].substr(0, 5), "7\u00d7 g");
    EXPECT_EQ(findings[1].details[4].substr(0, 5), "3\u00d7 c");
    EXPECT_EQ(findings[1].details[5], "and 2 other messages");
    EXPECT_EQ(findings[2].rule, "cups-debug-logging");
}

}  // namespace

namespace {

TEST(KVFindingRules, TextsFromTheArchiveAreShownEscaped)
{
    KVArchiveFacts facts = healthy();
    // The escape character can start a terminal control sequence, and the byte ff cannot occur in
    // UTF-8.
    facts.host = "host\x1b[2J\xff";
    facts.printers[0].state = "stopped";
    // The literal is split after 9b because 31 would otherwise be read as more hex digits. The
    // bytes c2 9b are well-formed UTF-8 for a control character and must still be escaped, while
    // e2 82 ac, the euro sign, must come through unchanged.
    facts.printers[0].message = "jam\x07\xc2\x9b" "31m \xe2\x82\xac";
    auto findings = KVFindingRules::findingsOfFacts(facts);
    // The stopped printer is the one finding; the host name is checked in the report's heading
    // below.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].title, "Printer Office_Laser is stopped: jam\\x07\\xc2\\x9b31m \xe2\x82\xac");
    std::string text = KVFindingsReport::text(facts, findings);
    EXPECT_TRUE(text.starts_with("Findings for diag (host host\\x1b[2J\\xff, gathered 2027-01-05 12:00:00 UTC)\n"))
        << text;
    EXPECT_EQ(KVFindingsReport::terminalSummary(findings),
              "findings: 1 error, 0 warnings, 0 notes\n  error: " + findings[0].title + "\n");
}

}  // namespace
