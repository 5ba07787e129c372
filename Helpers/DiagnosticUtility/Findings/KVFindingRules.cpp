/*
 * Turns the facts read from a gathered archive into a list of findings. Each rule is a free
 * function that takes the whole fact set and returns zero or more hits, each with a title, details
 * and evidence, and a static table pairs it with an id, severity and advice. findingsOfFacts runs
 * the table once per severity, so errors come before warnings, and escapes the text of every hit
 * on its way out. The rules share no mutable state and do not depend on each other's results. They
 * differ in how they treat unknown facts: some count a missing time as recent, others drop it.
 */
#include "KVFindingRules.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "GWByteCountFormatter.h"
#include "GWPath.h"
#include "GWStrings.h"

namespace {

using Hit = KVFindingRules::Hit;
using Severity = KVFindingSeverity;

// Times and windows here are in seconds, so a day is 86400 and can be added directly to the epoch
// times of the facts.
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
// The most frequent messages a grouped finding names.
constexpr size_t kMostFrequent = 5;
// The device URI scheme of the product's own virtual queues.
constexpr std::string_view kProductScheme = "kestrova:";

// Whether a dated fact lies within `window` before the gathering; an
// archive without a time, or a fact without one, counts as recent.
bool within(const KVArchiveFacts& facts, const std::optional<int64_t>& time, int64_t window)
{
    // A rule that must not count undated facts has to test the time itself before calling this, as
    // productCrashed and productLogErrors do.
    if (!facts.gatheredAt || !time) {
        return true;
    }
    // A fact may be up to an hour later than the gathering and still count. The old end is
    // exclusive: with a window of one day, a fact 86399 seconds old is within it and one 86400
    // seconds old is not.
    return *time <= *facts.gatheredAt + kHour && *time > *facts.gatheredAt - window;
}

// The words may carry their verb, so that it agrees with the count: 1 with "job has" gives "1 job
// has", 3 with "jobs have" gives "3 jobs have", and 0 takes the plural.
std::string plural(size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Log lines grouped by message, the most frequent first (then by first
// appearance), at most kMostFrequent groups, each with its count and
// first and last time.
std::vector<Hit> groupedLogLines(const std::vector<const KVLogLineFact*>& lines, const std::string& what)
{
    // No lines must mean no hit at all, since a title such as "0 errors" would be reported as a
    // finding.
    if (lines.empty()) {
        return {};
    }
    // One distinct message: how often it occurred, the span of its dated lines, and the evidence
    // of the first line that carried it.
    struct Group {
        std::string message;
        size_t count = 0;
        std::optional<int64_t> first;
        std::optional<int64_t> last;
        KVEvidence evidence;
        size_t order = 0;
    };
    std::map<std::string, Group> groups;
    for (const KVLogLineFact* line : lines) {
        // The lookup creates an empty group for a new message, so a count still at zero marks the
        // first line, whose evidence is kept as the place to start reading.
        Group& group = groups[line->message];
        if (group.count++ == 0) {
            group.message = line->message;
            group.evidence = line->evidence;
            group.order = groups.size();
        }
        // Undated lines raise the count but leave the span alone. Both ends are set together, so a
        // later test of the first one also covers the last.
        if (line->time) {
            group.first = group.first ? std::min(*group.first, *line->time) : *line->time;
            group.last = group.last ? std::max(*group.last, *line->time) : *line->time;
        }
    }
    // The pointers refer to the map's own values, so the map must stay unchanged until the details
    // are written.
    std::vector<const Group*> sorted;
    for (const auto& [message, group] : groups) {
        sorted.push_back(&group);
    }
    std::sort(sorted.begin(), sorted.end(), [](const Group* a, const Group* b) {
        return a->count != b->count ? a->count > b->count : a->message < b->message;
    });
    // The title counts everything, while the details are cut off. With 12 lines of 7 different
    // messages it says "12 errors" and "7 messages", followed by five messages and "and 2 other
    // messages". The closing detail has no evidence of its own, so details and evidence can differ
    // in length.
    Hit hit;
    hit.title = plural(lines.size(), "error", "errors") + " in " + what + " in the last day (" +
                plural(groups.size(), "message", "messages") + ")";
    for (size_t i = 0; i < sorted.size() && i < kMostFrequent; ++i) {
        const Group& group = *sorted[i];
        std::string detail = std::to_string(group.count) + "\u00d7 " + group.message;
        if (group.first) {
            detail += " (first " + KVFindingRules::timeText(*group.first) + ", last " +
                      KVFindingRules::timeText(*group.last) + ")";
        }
        hit.details.push_back(detail);
        hit.evidence.push_back(group.evidence);
    }
    if (sorted.size() > kMostFrequent) {
        hit.details.push_back("and " + plural(sorted.size() - kMostFrequent, "other message", "other messages"));
    }
    return {hit};
}

// The configured DNS server's failed tests; empty when it passed or was not tested.
std::vector<std::string> failedTests(const KVArchiveFacts& facts, const std::string& server, KVEvidence* at)
{
    // Failures are collected over all test entries of the server. The evidence is written for each
    // matching entry, so the last one stays, and it is untouched when there is none; callers
    // therefore use it only if the returned list is not empty.
    std::vector<std::string> failed;
    for (const auto& test : facts.network.dnsTests) {
        if (test.server != server) {
            continue;
        }
        for (const auto& [name, ok] : test.tests) {
            if (!ok) {
                failed.push_back(name);
            }
        }
        *at = test.evidence;
    }
    return failed;
}

bool isProductProcess(const KVProcessFact& process)
{
    // Just the program is judged, not its arguments: the command is cut at the first space, or
    // kept whole if it has none, and then reduced to its lower-case file name. "/usr/bin/Kestrova
    // --serve" matches, while "/usr/bin/kestrova-diag --gatherLogs" does not, so the diagnostic
    // tool's own run does not pass for the product running.
    std::string program = process.command.substr(0, process.command.find(' '));
    std::string name = GWASCIILowercase(GWPath::lastPathComponent(program));
    return GWHasPrefix(name, "kestrova") && !GWHasPrefix(name, "kestrova-diag");
}

// The reasons of the manifest that mean a wanted source is missing.
bool isLeftOutByRule(const std::string& reason)
{
    static constexpr std::string_view kByRule[] = {"missing",         "link out of the tree", "not a regular file",
                                                   "crash-report rule", "job data off",        "not UTF-8"};
    return std::find(std::begin(kByRule), std::end(kByRule), reason) != std::end(kByRule);
}

// --- the rules ---------------------------------------------------------------

std::vector<Hit> schedulerNotRunning(const KVArchiveFacts& facts)
{
    // An empty optional is also unequal to false, so an archive that does not tell the scheduler's
    // state gives no finding; it takes an explicit "not running".
    if (facts.schedulerRunning != false) {
        return {};
    }
    return {Hit{"The CUPS scheduler is not running", {"lpstat: scheduler is not running"}, {facts.schedulerEvidence}}};
}

std::vector<Hit> printerStopped(const KVArchiveFacts& facts)
{
    std::vector<Hit> hits;
    for (const auto& printer : facts.printers) {
        if (printer.state != "stopped") {
            continue;
        }
        // The printer's message goes into the title when there is one, as in "Printer X is
        // stopped: out of paper", and the reasons follow as a single detail line.
        Hit hit{"Printer " + printer.name + " is stopped" + (printer.message.empty() ? "" : ": " + printer.message),
                {},
                {printer.evidence}};
        if (!printer.reasons.empty()) {
            hit.details.push_back("reasons: " + GWJoined(printer.reasons, ", "));
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

std::vector<Hit> printerNotAccepting(const KVArchiveFacts& facts)
{
    std::vector<Hit> hits;
    for (const auto& printer : facts.printers) {
        if (printer.accepting == false) {
            hits.push_back(Hit{"Printer " + printer.name + " does not accept jobs", {}, {printer.evidence}});
        }
    }
    return hits;
}

std::vector<Hit> publishedPrinterNotShared(const KVArchiveFacts& facts)
{
    std::vector<Hit> hits;
    for (const auto& printer : facts.printers) {
        // Both conditions are needed: an unshared queue of another scheme may be meant for local
        // use, and a queue not known to be unshared is left alone.
        if (GWHasPrefix(printer.deviceURI, kProductScheme) && printer.shared == false) {
            hits.push_back(Hit{"Kestrova publishes printer " + printer.name + ", which CUPS does not share",
                               {"device URI: " + printer.deviceURI, "Shared No"},
                               {printer.configuration.path.empty() ? printer.evidence : printer.configuration}});
        }
    }
    return hits;
}

std::vector<Hit> jobsWaiting(const KVArchiveFacts& facts)
{
    // Hits are gathered per printer, so ten waiting jobs on one queue make one finding with ten
    // details. The map also puts the findings in order of printer name.
    std::map<std::string, Hit> byPrinter;
    std::map<std::string, size_t> counts;
    for (const auto& job : facts.jobs) {
        // In the IPP numbering of job states 3 is pending and 4 is held.
        if (job.state != 3 && job.state != 4) {
            continue;
        }
        // Only a job known to be older than an hour is judged waiting.
        if (!facts.gatheredAt || !job.created || *job.created > *facts.gatheredAt - kHour) {
            // Unlike the check for recent facts, a missing time here drops the job. Exactly an
            // hour counts as waiting: with a gathering at 04:00:00, a job created at 03:00:00 is
            // reported and one created at 03:00:01 is not.
            continue;
        }
        Hit& hit = byPrinter[job.printer];
        ++counts[job.printer];
        std::string detail = "job " + std::to_string(job.id) + " " + job.stateName + " since " +
                             KVFindingRules::timeText(*job.created);
        if (!job.reasons.empty()) {
            detail += " (" + job.reasons.front() + ")";
        }
        hit.details.push_back(detail);
        hit.evidence.push_back(job.evidence);
    }
    std::vector<Hit> hits;
    for (auto& [printer, hit] : byPrinter) {
        // The title can be written only now, when the printer's count is final. The hits are then
        // moved out, which leaves the map's entries empty.
        hit.title = plural(counts[printer], "job has", "jobs have") + " waited on " + printer + " for more than an hour";
        hits.push_back(std::move(hit));
    }
    return hits;
}

std::vector<Hit> jobsFailed(const KVArchiveFacts& facts)
{
    std::vector<Hit> hits;
    for (const auto& job : facts.jobs) {
        // State 6 is a job stopped during processing and 8 an aborted one. The time tested is the
        // job's creation, not its failure, and a job without a creation time is still reported.
        if ((job.state != 6 && job.state != 8) || !within(facts, job.created, kDay)) {
            continue;
        }
        Hit hit{"Job " + std::to_string(job.id) + " on " + job.printer + " " +
                    (job.state == 8 ? "was aborted" : "is stopped") +
                    (job.printerMessage.empty() ? "" : ": " + job.printerMessage),
                {},
                {job.evidence}};
        if (job.created) {
            hit.details.push_back("created " + KVFindingRules::timeText(*job.created));
        }
        if (!job.reasons.empty()) {
            hit.details.push_back("reasons: " + GWJoined(job.reasons, ", "));
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

std::vector<Hit> cupsErrors(const KVArchiveFacts& facts)
{
    std::vector<const KVLogLineFact*> lines;
    for (const auto& line : facts.cupsErrorLog) {
        // The letters are the CUPS log levels error, critical and alert; warnings and lower levels
        // are left out. An undated line passes the time check and is counted.
        if ((line.level == 'E' || line.level == 'C' || line.level == 'A') && within(facts, line.time, kDay)) {
            // Pointers into the facts are enough, because the grouping copies the texts it keeps
            // before the facts can go away.
            lines.push_back(&line);
        }
    }
    return groupedLogLines(lines, "the CUPS error log");
}

std::vector<Hit> cupsDebugLogging(const KVArchiveFacts& facts)
{
    // The prefix test covers "debug2" as well as "debug". An unknown level gives no finding.
    if (!facts.cupsLogLevel || !GWHasPrefix(*facts.cupsLogLevel, "debug")) {
        return {};
    }
    return {Hit{"CUPS debug logging is on (LogLevel " + *facts.cupsLogLevel + ")",
                {"the CUPS log folder holds " + GWByteCountFormatter::stringFromByteCount(
                                                     static_cast<int64_t>(facts.cupsLogFolderBytes))},
                {facts.cupsLogLevelEvidence}}};
}

// The DNS server matrix's verdict for a server that passed every probe.
constexpr const char* kFitVerdict = "fit for wide-area DNS-SD";

std::vector<Hit> dnsServerUnfit(const KVArchiveFacts& facts)
{
    std::vector<Hit> hits;
    for (const auto& server : facts.network.dnsServers) {
        // The matrix says why a server is unfit; the report's tests only that it is.
        auto judged = std::find_if(facts.network.dnsMatrix.begin(), facts.network.dnsMatrix.end(),
                                   [&](const KVDNSMatrixVerdictFact& v) { return v.server == server; });
        // A bad verdict of the matrix settles the matter, and the report's tests are then not
        // consulted, so one server gets at most one finding per listing. A server that the matrix
        // judged fit or did not judge goes on to those tests.
        if (judged != facts.network.dnsMatrix.end() && judged->verdict != kFitVerdict) {
            hits.push_back(Hit{"DNS server " + server + " is unfit for wide-area service discovery",
                               {"matrix: " + judged->verdict}, {judged->evidence}});
            continue;
        }
        // The matrix judges how a server answers, not what: one it finds fit
        // whose answers the report's tests found wrong is still unfit.
        KVEvidence at;
        auto failed = failedTests(facts, server, &at);
        if (failed.empty()) {
            continue;
        }
        Hit hit{"DNS server " + server + " is unfit for wide-area service discovery", {}, {at}};
        // The flags collect what the failures have in common, so each consequence is stated once
        // after the list however many tests failed. They are found by text within the test names,
        // so renaming a test in the report would silently lose its consequence line.
        bool tcp = false;
        bool large = false;
        for (const auto& test : failed) {
            hit.details.push_back("failed: " + test);
            tcp = tcp || test.find("(TCP)") != std::string::npos;
            large = large || test.find("1K") != std::string::npos;
        }
        if (tcp) {
            hit.details.push_back("answers too large for one UDP packet cannot be fetched over TCP");
        }
        if (large) {
            hit.details.push_back("browse lists of many printers and long TXT records will be cut off or missing");
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

std::vector<Hit> noActiveInterface(const KVArchiveFacts& facts)
{
    if (!facts.network.noActiveInterface) {
        return {};
    }
    return {Hit{"No network interface is active", {"error: no active interface"}, {facts.network.evidence}}};
}

std::vector<Hit> noRouter(const KVArchiveFacts& facts)
{
    // A missing router means something only if there is a report and it names an active interface.
    // Without these checks an archive with no network report would be said to lack a router, and a
    // machine with no active interface would get two findings for one cause.
    if (!facts.network.present || facts.network.noActiveInterface || facts.network.router ||
        facts.network.interface.empty()) {
        return {};
    }
    return {Hit{"Interface " + facts.network.interface + " has no router", {"router: (null)"}, {facts.network.evidence}}};
}

std::vector<Hit> routerSilent(const KVArchiveFacts& facts)
{
    // Silence needs an explicit false; a report without a ping result gives no finding.
    if (facts.network.routerAnswered != false) {
        return {};
    }
    return {Hit{"The router " + facts.network.router.value_or("") + " does not answer", {facts.network.pingLine},
                {facts.network.evidence}}};
}

std::vector<Hit> discoveryUnavailable(const KVArchiveFacts& facts)
{
    if (!facts.network.discoveryUnavailable) {
        return {};
    }
    return {Hit{"Service discovery is unavailable: " + *facts.network.discoveryUnavailable,
                {"no avahi-daemon answered the network report's browsers"},
                {facts.network.evidence}}};
}

std::vector<Hit> ownServiceMissing(const KVArchiveFacts& facts)
{
    // That the service was not found proves nothing if the survey could not have found it. These
    // three cases are therefore left out, and the last two have rules of their own.
    if (!facts.network.present || facts.network.noActiveInterface || facts.network.discoveryUnavailable) {
        return {};
    }
    // The first matching process is enough to show that the product runs, and it is the one cited
    // as evidence.
    auto running = std::find_if(facts.processes.begin(), facts.processes.end(), isProductProcess);
    if (running == facts.processes.end()) {
        return {};
    }
    for (const auto& service : facts.network.services) {
        // A service of any type beginning with this prefix clears the rule, whichever host
        // announced it.
        if (GWHasPrefix(service.type, "_kestrova")) {
            return {};
        }
    }
    return {Hit{"Kestrova runs but its service was not found on the network",
                {"process " + std::to_string(running->pid) + ": " + running->command,
                 "no _kestrova._tcp instance was resolved"},
                {running->evidence, facts.network.evidence}}};
}

std::vector<Hit> firewallBlocks(const KVArchiveFacts& facts)
{
    std::vector<Hit> hits;
    for (const auto& rule : facts.firewallRules) {
        // The port alone picks the wording. This relies on the parser keeping just the rules for
        // 5353/udp and 631/tcp, since every port other than 5353 is described as IPP.
        const char* what = rule.port == 5353 ? "multicast DNS (5353/udp)" : "IPP (631/tcp)";
        hits.push_back(Hit{std::string("A firewall rule blocks ") + what, {rule.rule}, {rule.evidence}});
    }
    return hits;
}

std::vector<Hit> productCrashed(const KVArchiveFacts& facts)
{
    std::vector<const KVCrashReportFact*> recent;
    for (const auto& report : facts.crashReports) {
        // The time must be tested first: the window check would let an undated report through, and
        // the comparison below dereferences the time of each report kept.
        if (report.time && within(facts, report.time, 7 * kDay)) {
            recent.push_back(&report);
        }
    }
    if (recent.empty()) {
        return {};
    }
    auto last = std::max_element(recent.begin(), recent.end(),
                                 [](const KVCrashReportFact* a, const KVCrashReportFact* b) { return *a->time < *b->time; });
    Hit hit{"Kestrova crashed " + plural(recent.size(), "time", "times") + " in the last seven days",
            {"last: " + KVFindingRules::timeText(*(*last)->time)},
            {}};
    for (const auto* report : recent) {
        hit.evidence.push_back(KVEvidence{report->path, 0});
    }
    return {hit};
}

std::vector<Hit> productLogErrors(const KVArchiveFacts& facts)
{
    std::vector<const KVLogLineFact*> lines;
    for (const auto& line : facts.productLog) {
        // A line whose file name gave no day has no time and could be of any age, so it is dropped
        // here, whereas undated lines of the CUPS log are kept.
        if (line.time && within(facts, line.time, kDay)) {
            lines.push_back(&line);
        }
    }
    return groupedLogLines(lines, "Kestrova's logs");
}

std::vector<Hit> wideAreaDomainBroken(const KVArchiveFacts& facts)
{
    std::vector<Hit> hits;
    for (const auto& domain : facts.network.wideAreaDomains) {
        // The hit is built first and kept only if a reason turns up, so a domain whose records
        // were found and whose servers failed no test leaves no finding.
        Hit hit{"Wide-area domain " + domain.name + " cannot be browsed", {}, {domain.evidence}};
        if (!domain.recordsFound) {
            hit.details.push_back("no server answered its info._kestrova record");
        }
        // The machine's own servers and the domain's are checked together, each once. Sorting has
        // to come first because unique removes only neighbouring duplicates: A, B and B, C become
        // A, B, B, C and then A, B, C.
        std::vector<std::string> servers = facts.network.dnsServers;
        servers.insert(servers.end(), domain.servers.begin(), domain.servers.end());
        std::sort(servers.begin(), servers.end());
        servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
        for (const auto& server : servers) {
            KVEvidence at;
            if (!failedTests(facts, server, &at).empty()) {
                hit.details.push_back("its server " + server + " is unfit for DNS-SD");
                hit.evidence.push_back(at);
            }
        }
        if (!hit.details.empty()) {
            hits.push_back(std::move(hit));
        }
    }
    return hits;
}

std::vector<Hit> archiveIncomplete(const KVArchiveFacts& facts)
{
    std::map<std::string, std::vector<std::string>> byReason;
    for (const auto& skipped : facts.skipped) {
        // Sources left out by a rule of the gathering are expected and do not make the archive
        // incomplete. The reason must match a listed one exactly, and a skip without a reason is
        // ignored.
        if (!skipped.reason.empty() && !isLeftOutByRule(skipped.reason)) {
            byReason[skipped.reason].push_back(skipped.source);
        }
    }
    // Either sign suffices: an unexpected skip counts even if the manifest calls itself complete,
    // and an explicit "not complete" counts even without a skip, in which case the hit has no
    // details.
    if (byReason.empty() && facts.complete != false) {
        return {};
    }
    Hit hit{"The archive lacks what could not be collected", {}, {KVEvidence{".manifest.plist", 0}}};
    for (const auto& [reason, sources] : byReason) {
        // One source stands for all that share the reason. Three sources not permitted read "not
        // permitted (3): FIRST, …" followed by the hint to collect as root.
        std::string detail = reason + " (" + std::to_string(sources.size()) + "): " + sources.front();
        if (sources.size() > 1) {
            detail += ", \u2026";
        }
        if (reason == "not permitted") {
            detail += " \u2014 collect as root";
        } else if (reason == "deadline") {
            detail += " \u2014 a subtask ran out of time";
        }
        hit.details.push_back(detail);
    }
    return {hit};
}

// A text from the archive as findings show it: printable UTF-8 as it is,
// a control character or a byte that is not UTF-8 as "\xNN", so that an
// archive can neither break a line of the findings nor send a terminal
// its own escape sequences.
std::string shownText(const std::string& text)
{
    std::string out;
    size_t i = 0;
    auto escape = [&](unsigned char c) {
        // Room for the backslash, the x, two hex digits and the closing zero.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
    };
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length of the UTF-8 sequence: 0x41 gives 1, 0xC3
        // gives 2, 0xE2 gives 3 and 0xF0 gives 4. A continuation byte such as 0x82 cannot begin a
        // character and gives 0.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 1) {
            if (c < 0x20 || c == 0x7F) {
                escape(c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The bounds check must come before the validation, or a sequence cut off at the end would
        // be judged on fewer bytes than it claims. Just one byte is escaped before trying again,
        // so a valid character right after a broken one is still shown as it is.
        if (length == 0 || i + length > text.size() || !GWIsValidUTF8(std::string_view(text).substr(i, length))) {
            escape(c);
            ++i;
            continue;
        }
        // C1 controls (U+0080 to U+009F) act on terminals too.
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            escape(c);
            escape(static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

}  // namespace

const std::vector<KVFindingRules::Rule>& KVFindingRules::rules()
{
    // Built on the first call and shared by later ones. The order of the entries is the order of
    // findings within one severity, so moving an entry changes the output.
    static const std::vector<Rule> table = {
        {"scheduler-not-running", Severity::Error, "lpstat says the CUPS scheduler is not running", schedulerNotRunning,
         "Start it (sudo systemctl start cups) and look in Logs/CUPS/error_log for why it stopped."},
        {"printer-stopped", Severity::Error, "a queue is stopped, with the printer's message", printerStopped,
         "Fix what the message names, then resume the queue: sudo cupsenable PRINTER."},
        {"printer-not-accepting", Severity::Error, "a queue rejects new jobs", printerNotAccepting,
         "Let it accept jobs again: sudo cupsaccept PRINTER."},
        {"published-printer-not-shared", Severity::Warning,
         "a queue of Kestrova's own (device URI kestrova:) that CUPS does not share", publishedPrinterNotShared,
         "Share it: sudo lpadmin -p PRINTER -o printer-is-shared=true, and check that cupsd.conf has Browsing On."},
        {"jobs-waiting", Severity::Warning, "jobs pending or held for more than an hour", jobsWaiting,
         "Release held jobs (lp -i JOB -H resume) or cancel them; a pending job waits for a stopped or busy printer."},
        {"jobs-failed", Severity::Error, "jobs aborted or stopped in the last day, with the printer's message", jobsFailed,
         "Fix what the printer's message names and print again; Logs/CUPS/error_log has the filter's own words."},
        {"cups-errors", Severity::Warning,
         "error lines of the CUPS error log in the last day, the five most frequent messages", cupsErrors,
         "Read the messages in Logs/CUPS/error_log around their times; the most frequent is usually the cause."},
        {"cups-debug-logging", Severity::Warning, "CUPS debug logging left on, with the log folder's size",
         cupsDebugLogging, "Switch it off once the problem is caught: sudo kestrova-diag --logDisable."},
        {"dns-server-unfit", Severity::Warning,
         "a configured DNS server failed the network report's DNS-SD tests, and what will break", dnsServerUnfit,
         "Use a DNS server that answers over TCP and with large EDNS0 answers, or let the router forward to one."},
        {"no-active-interface", Severity::Error, "the network report found no active interface", noActiveInterface,
         "Connect the machine to the network (cable or Wi-Fi) and collect again."},
        {"no-router", Severity::Error, "the active interface has no router", noRouter,
         "Check the interface's DHCP or static settings: without a router only the local segment is reachable."},
        {"router-silent", Severity::Warning, "the router did not answer the report's ping", routerSilent,
         "Check the cable or Wi-Fi link and the router; some routers do not answer ping, which is harmless."},
        {"discovery-unavailable", Severity::Error, "avahi-daemon not running or service discovery unavailable",
         discoveryUnavailable, "Start avahi-daemon (sudo systemctl enable --now avahi-daemon)."},
        {"own-service-missing", Severity::Warning,
         "Kestrova runs but the discovery survey did not resolve its _kestrova._tcp service", ownServiceMissing,
         "Check that avahi-daemon publishes on the interface the clients use and that no firewall drops 5353/udp."},
        {"firewall-blocks", Severity::Error, "a firewall rule drops or rejects 5353/udp or 631/tcp", firewallBlocks,
         "Allow multicast DNS (5353/udp) and IPP (631/tcp) from the local network in the firewall."},
        {"product-crashed", Severity::Error, "Kestrova crashed in the last seven days (count, last time)",
         productCrashed, "Send the crash reports in DiagnosticReports/ to support with this archive."},
        {"product-log-errors", Severity::Warning, "error lines of Kestrova's own logs in the last day, grouped",
         productLogErrors, "Read the lines around them in Logs/Kestrova/ for what Kestrova tried to do."},
        {"wide-area-domain-broken", Severity::Warning,
         "a configured wide-area domain whose records are missing or whose server is unfit", wideAreaDomainBroken,
         "Publish the domain's records on a DNS server fit for DNS-SD and make the clients use it."},
        {"archive-incomplete", Severity::Warning,
         "the archive lacks sources it wanted (not run as root, deadline hit, no space)", archiveIncomplete,
         "Collect again as root (sudo kestrova-diag --gatherLogs ARCHIVE USER) with enough free space."},
    };
    return table;
}

std::vector<KVFinding> KVFindingRules::findingsOfFacts(const KVArchiveFacts& facts)
{
    std::vector<KVFinding> findings;
    // One pass over the table per severity sorts the findings without disturbing the table's
    // order. A severity added to the enum must be listed here too, or its rules would not run.
    for (Severity severity : {Severity::Error, Severity::Warning, Severity::Note}) {
        for (const Rule& rule : rules()) {
            if (rule.severity != severity) {
                continue;
            }
            for (Hit& hit : rule.check(facts)) {
                // Titles, details and evidence paths can all hold text from the archive, such as
                // printer names and log messages, so they are escaped here in one place and the
                // rules may use raw text. The id and advice are fixed texts of the table and need
                // no escaping.
                for (auto& detail : hit.details) {
                    detail = shownText(detail);
                }
                for (auto& at : hit.evidence) {
                    at.path = shownText(at.path);
                }
                findings.push_back(KVFinding{rule.id, rule.severity, shownText(hit.title), std::move(hit.details),
                                             std::move(hit.evidence), rule.advice});
            }
        }
    }
    return findings;
}

const char* KVFindingRules::severityText(KVFindingSeverity severity)
{
    switch (severity) {
    case Severity::Error: return "error";
    case Severity::Warning: return "warning";
    case Severity::Note: return "note";
    }
    // Reached only by a value outside the enum; without it such a value would run off the end of
    // the function.
    return "note";
}

std::string KVFindingRules::shown(const std::string& text)
{
    return shownText(text);
}

std::string KVFindingRules::evidenceText(const KVEvidence& evidence)
{
    return evidence.line == 0 ? evidence.path : evidence.path + ":" + std::to_string(evidence.line);
}

std::string KVFindingRules::timeText(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    // The conversion fails for a time whose year does not fit the structure; the bare number of
    // seconds is then shown. Otherwise 0 reads "1970-01-01 00:00:00 UTC", which takes 23 of the 40
    // characters below.
    if (!gmtime_r(&t, &utc)) {
        return std::to_string(seconds);
    }
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return std::string(text, n);
}
