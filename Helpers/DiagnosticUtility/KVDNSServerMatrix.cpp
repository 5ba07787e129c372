/*
 * Asks every server for the same two large records in five ways and turns the lookup tool's output
 * into a table and a verdict for each server. Data flows one way: requests are built from the
 * tables of transports and records, each run is parsed into a probe, and a probe becomes both a
 * cell and one input of the verdict. Requests, probes and cells of a server share one order, and
 * the code finds a probe by its position alone. Starting the probes and writing the text build the
 * same requests, so the queries started first are the ones the text later asks for.
 */
#include "KVDNSServerMatrix.h"

#include "GWStrings.h"
#include "KVDigQueryRunner.h"
#include "KVNetworkDiagnostics.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace {

// The columns: how each probe asks. The tests of the report ask the same
// EDNS0 (4096 bytes) and TCP queries, so those are asked once for both.
struct Transport {
    const char* label;
    int32_t options;
};
constexpr Transport kTransports[] = {
    {"UDP no EDNS", KVDigQueryUDPOnly | KVDigQueryNoEDNS},
    {"EDNS0 512", KVDigQueryUDPOnly | KVDigQueryEDNS0 | KVDigQueryBuffer512},
    {"EDNS0 1232", KVDigQueryUDPOnly | KVDigQueryEDNS0 | KVDigQueryBuffer1232},
    {"EDNS0 4096", KVDigQueryUDPOnly | KVDigQueryEDNS0},
    {"TCP", KVDigQueryTCP},
};
constexpr size_t kTransportCount = std::size(kTransports);
// Positions in kTransports, which the verdict uses to pick columns. An entry moved, added or
// removed there needs the same change here, or the verdict judges the wrong transport.
enum : size_t { kNoEDNS = 0, kEDNS512 = 1, kEDNS1232 = 2, kEDNS4096 = 3, kTCP = 4 };

struct Record {
    const char* label;
    const char* prefix;
    const char* type;
};
// Both answers are larger than 1232 bytes, the buffer most resolvers offer.
constexpr Record kRecords[] = {
    {"PTR 1K", "ptr1k.v1.diag.test.", "ptr"},
    {"TXT 1K", "txt1k.v1.diag.test.", "txt"},
};
constexpr size_t kRecordCount = std::size(kRecords);

constexpr const char* kPort = "53";

// The longest number read from dig's output; more digits are no number.
constexpr size_t kMaxDigits = 9;

// Skips blanks, then reads digits and ignores what follows them, so " 12 msec" gives 12. No digit
// at all, or a tenth digit, gives nullopt; the limit also keeps the multiplication far from
// overflowing.
std::optional<int64_t> numberAt(std::string_view text, size_t at)
{
    while (at < text.size() && text[at] == ' ') {
        ++at;
    }
    int64_t value = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (++digits > kMaxDigits) {
            return std::nullopt;
        }
        value = value * 10 + (text[at] - '0');
    }
    return digits == 0 ? std::nullopt : std::optional<int64_t>(value);
}

// Ends a status at the first other character: in "status: NOERROR, id: 7" the comma stops it.
bool isStatusLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The words of dig's flags line (";; flags: qr aa tc rd; QUERY: 1, ..."),
// up to the first ';' after the label.
bool hasTruncatedFlag(std::string_view line)
{
    // The line must begin with the label, as the caller has checked; substr would throw on a line
    // shorter than that.
    std::string_view flags = line.substr(std::string_view(";; flags:").size());
    flags = flags.substr(0, flags.find(';'));
    size_t i = 0;
    while (i < flags.size()) {
        while (i < flags.size() && flags[i] == ' ') {
            ++i;
        }
        size_t start = i;
        while (i < flags.size() && flags[i] != ' ') {
            ++i;
        }
        // Compares whole words, so a longer word that merely contains "tc" does not count.
        if (flags.substr(start, i - start) == "tc") {
            return true;
        }
    }
    return false;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string millisecondsText(int64_t milliseconds) { return std::to_string(milliseconds) + "ms"; }

using Probe = KVDNSServerMatrix::Probe;
using Outcome = Probe::Outcome;

bool isWhole(const Probe& probe)
{
    // An answer with an error status, or one cut short, is not whole although it did arrive.
    return probe.outcome == Outcome::Answer && probe.status == "NOERROR" && !probe.truncated;
}

// Error is left out on purpose of the count: it also covers a tool that did not run, which says
// nothing about the server.
bool isLost(const Probe& probe) { return probe.outcome == Outcome::Timeout || probe.outcome == Outcome::Refused; }

// The statuses a server that knows no EDNS answers a query with EDNS.
bool rejectsEDNS(const Probe& probe)
{
    return probe.outcome == Outcome::Answer &&
           (probe.status == "FORMERR" || probe.status == "NOTIMP" || probe.status == "BADVERS");
}

}  // namespace

KVDNSServerMatrix::KVDNSServerMatrix(std::vector<Server> servers, std::string zone)
    : _servers(std::move(servers)), _zone(std::move(zone))
{
}

std::vector<KVDigQueryRequest> KVDNSServerMatrix::_requests(const std::string& server) const
{
    // The transport is the outer loop, so the request for a transport and record stands at
    // transport * kRecordCount + record: TXT over "EDNS0 1232" is 2 * 2 + 1 = 5. The verdict and
    // the table both compute this index, so the nesting must not be swapped.
    std::vector<KVDigQueryRequest> requests;
    for (const auto& transport : kTransports) {
        for (const auto& record : kRecords) {
            // The prefix ends in a dot, so the zone is appended as it is.
            requests.push_back({server, std::string(kPort), record.prefix + _zone, record.type, transport.options});
        }
    }
    return requests;
}

void KVDNSServerMatrix::start(KVDigQueryRunner& queries) const
{
    for (const auto& server : _servers) {
        for (const auto& request : _requests(server.address)) {
            queries.start(request);
        }
    }
}

KVDNSServerMatrix::Probe KVDNSServerMatrix::_probe(const KVDigQueryRun& run)
{
    Probe probe;
    // Leaves the probe at its default outcome, Error, without looking at the output.
    if (run.status == 127) {
        return probe;
    }
    // The lines are only noted while reading; the outcome is chosen after the last one. A failed
    // try may therefore be followed by an answer, and the answer still wins.
    bool header = false;
    bool flags = false;
    bool malformed = false;
    bool refused = false;
    bool timedOut = false;
    std::string_view rest = run.output;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);

        // The branches run from the particular to the general: header, flags, time and size lines
        // all begin with ";;" too, and would be lost in the last branch if it came earlier.
        if (line.starts_with(";; ->>HEADER<<-")) {
            // One answer per run (the probes never retry); a second header
            // would be another message.
            if (header) {
                continue;
            }
            header = true;
            const size_t at = line.find("status: ");
            if (at != std::string_view::npos) {
                size_t i = at + std::string_view("status: ").size();
                // Besides the letter test, a limit of 16 characters bounds what a garbled line can
                // put into a cell.
                while (i < line.size() && isStatusLetter(line[i]) && probe.status.size() < 16) {
                    probe.status += line[i++];
                }
            }
        } else if (line.starts_with(";; flags:") && header && !flags) {
            // Only the first flags line after a header is read, so the truncation mark belongs to
            // the message whose status was taken.
            flags = true;
            probe.truncated = hasTruncatedFlag(line);
        } else if (line.starts_with(";; Query time:")) {
            probe.milliseconds = numberAt(line, std::string_view(";; Query time:").size());
        } else if (line.starts_with(";; MSG SIZE")) {
            const size_t at = line.find("rcvd:");
            if (at != std::string_view::npos) {
                probe.bytes = numberAt(line, at + std::string_view("rcvd:").size());
            }
        } else if (contains(line, "Message parser reports malformed")) {
            // Overrides a header already seen: such a run counts as failed below, even with a
            // readable status.
            malformed = true;
        } else if (line.starts_with(";;")) {
            // dig's lines for a try that failed: ";; communications error to
            // S#53: timed out", ";; Connection to S#53(S) for N failed: host
            // unreachable.", ";; connection timed out; no servers could be
            // reached", then ";; no servers could be reached".
            if (contains(line, "connection refused") || contains(line, "host unreachable") ||
                contains(line, "network unreachable") || contains(line, "connection reset")) {
                // Noted apart from timeouts because one run can print both kinds of line; a
                // refusal then takes precedence, being the more exact reason.
                refused = true;
            } else if (contains(line, "timed out") || contains(line, "no servers could be reached")) {
                timedOut = true;
            }
        }
    }
    // A header without a readable status is no answer, so an Answer probe always has a status to
    // show.
    if (header && !malformed && !probe.status.empty()) {
        probe.outcome = Outcome::Answer;
        return probe;
    }
    // A fresh probe, so that a status, size or time picked up on the way does not travel along
    // with a failure.
    Probe failed;
    failed.outcome = refused ? Outcome::Refused : timedOut ? Outcome::Timeout : Outcome::Error;
    return failed;
}

std::string KVDNSServerMatrix::_cellText(const Probe& probe, double seconds)
{
    // A time that is negative, infinite or not a number becomes 0 before rounding, since llround
    // has no defined result for values it cannot represent. 1.5 seconds become 1500.
    const int64_t waited = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000) : 0;
    switch (probe.outcome) {
    case Outcome::Answer:
        // An answer of 512 bytes, truncated, after 12 ms reads "NOERROR TC 512B 12ms". An unknown
        // size shows as "?", and an unknown query time is replaced by how long the tool ran.
        return probe.status + (probe.truncated ? " TC" : "") + " " +
               (probe.bytes ? std::to_string(*probe.bytes) : std::string("?")) + "B " +
               millisecondsText(probe.milliseconds.value_or(waited));
    case Outcome::Timeout:
        return "timeout " + millisecondsText(waited);
    case Outcome::Refused:
        return "refused " + millisecondsText(waited);
    case Outcome::Error:
        break;
    }
    return "error " + millisecondsText(waited);
}

std::string KVDNSServerMatrix::_verdict(const std::vector<Probe>& probes)
{
    // Ten probes are expected. Any other count would make the index below point at the wrong probe
    // or past the end.
    if (probes.size() != kTransportCount * kRecordCount) {
        return "not probed";
    }
    auto at = [&](size_t transport, size_t record) -> const Probe& { return probes[transport * kRecordCount + record]; };
    // Counts the records of one transport that pass the test; `all` and `any` below are built on
    // it, so both look at the PTR and the TXT probe of a single column.
    auto column = [&](size_t transport, auto test) {
        size_t count = 0;
        for (size_t record = 0; record < kRecordCount; ++record) {
            count += test(at(transport, record)) ? 1 : 0;
        }
        return count;
    };
    auto all = [&](size_t transport, auto test) { return column(transport, test) == kRecordCount; };
    auto any = [&](size_t transport, auto test) { return column(transport, test) != 0; };
    auto answered = [](const Probe& probe) { return probe.outcome == Outcome::Answer; };
    auto refusedProbe = [](const Probe& probe) { return probe.outcome == Outcome::Refused; };
    auto timedOutProbe = [](const Probe& probe) { return probe.outcome == Outcome::Timeout; };
    auto truncatedProbe = [](const Probe& probe) { return probe.outcome == Outcome::Answer && probe.truncated; };

    // Returns before faults are gathered; otherwise a silent server would be given a TCP fault and
    // nothing that says it is silent altogether.
    if (std::none_of(probes.begin(), probes.end(), answered)) {
        return "does not answer";
    }
    // The two EDNS findings need a plain UDP answer as a comparison: only then can the failure of
    // the EDNS queries be put down to EDNS. Both then require all six EDNS probes to agree, so a
    // single deviating probe clears the flag.
    const bool plainAnswered = any(kNoEDNS, answered);
    bool ednsRejected = plainAnswered;
    bool ednsUnanswered = plainAnswered;
    for (size_t transport : {kEDNS512, kEDNS1232, kEDNS4096}) {
        ednsRejected = ednsRejected && all(transport, rejectsEDNS);
        ednsUnanswered = ednsUnanswered && all(transport, isLost);
    }

    std::vector<std::string> faults;
    // Error statuses, each once, in the order of the columns; those of a
    // server that knows no EDNS have their own words below.
    std::vector<std::string> statuses;
    for (size_t transport = 0; transport < kTransportCount; ++transport) {
        const bool edns = transport == kEDNS512 || transport == kEDNS1232 || transport == kEDNS4096;
        for (size_t record = 0; record < kRecordCount; ++record) {
            const Probe& probe = at(transport, record);
            // Needs ednsRejected to be settled already. If every EDNS probe gave FORMERR, that
            // status is left out here for the EDNS columns, but a FORMERR to a plain or TCP query
            // is still listed.
            if (probe.outcome == Outcome::Answer && probe.status != "NOERROR" && !(edns && ednsRejected) &&
                std::find(statuses.begin(), statuses.end(), probe.status) == statuses.end()) {
                statuses.push_back(probe.status);
            }
        }
    }
    if (!statuses.empty()) {
        faults.push_back("answers " + GWJoined(statuses, ", ") + " for the test records");
    }

    // At most one TCP fault is added, and a refusal outranks a timeout when the two records
    // differ. If both TCP probes answer SERVFAIL no branch is taken, as that status is already
    // listed above.
    if (!all(kTCP, isWhole)) {
        if (any(kTCP, refusedProbe)) {
            faults.emplace_back("refuses TCP: large browse lists will fail");
        } else if (any(kTCP, timedOutProbe)) {
            faults.emplace_back("does not answer over TCP: large browse lists will fail");
        } else if (any(kTCP, truncatedProbe)) {
            faults.emplace_back("truncates answers over TCP: large browse lists will fail");
        } else if (!any(kTCP, answered)) {
            faults.emplace_back("gives no answer over TCP that can be read: large browse lists will fail");
        }
    }

    // The order matters: when all EDNS probes are lost, the test of the last branch holds as well,
    // and the broader finding has to win. The first two cannot both be true, since one needs
    // answers and the other needs none.
    if (ednsRejected) {
        faults.emplace_back("does not understand EDNS0: answers are limited to 512 bytes over UDP");
    } else if (ednsUnanswered) {
        faults.emplace_back("does not answer EDNS0 queries");
    } else if (any(kEDNS4096, truncatedProbe) || any(kEDNS4096, isLost)) {
        // The records are larger than 1232 bytes; a 4096-byte buffer had
        // room for them.
        faults.emplace_back("drops EDNS0 answers above 1232 bytes");
    }
    // The reverse case: neither plain probe was answered, but one with EDNS0 and the largest
    // buffer was. It cannot meet the first two EDNS findings, which need a plain answer.
    if (!any(kNoEDNS, answered) && any(kEDNS4096, answered)) {
        faults.emplace_back("does not answer queries without EDNS0");
    }

    if (faults.empty()) {
        return "fit for wide-area DNS-SD";
    }
    std::string verdict;
    for (const auto& fault : faults) {
        // The separator goes before each fault but the first, so faults keep the order in which
        // they were found: statuses, TCP, EDNS.
        verdict += (verdict.empty() ? "" : "; ") + fault;
    }
    return verdict;
}

namespace {

// A text from outside as a field of the matrix: escaped as the report
// escapes it, with blanks as dig writes them ("\032"), so that a field never
// holds the two blanks that separate fields.
std::string fieldText(std::string_view text)
{
    std::string field;
    for (char c : KVNetworkDiagnostics::_reportText(text)) {
        if (c == ' ') {
            field += "\\032";
        } else {
            field += c;
        }
    }
    // An empty field would vanish into the blanks around it and shift the later columns for a
    // reader that splits on them, hence the dash.
    return field.empty() ? std::string("-") : field;
}

// The rows laid out in columns padded to their widest field, two blanks
// apart; the last field of a row is not padded.
std::string columns(const std::vector<std::vector<std::string>>& rows)
{
    // A first pass finds the widths, a second writes. Rows may differ in length, and widths are
    // counted in bytes.
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string text;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 < row.size()) {
                // In a column 10 wide, a field of 7 gets 3 + 2 = 5 blanks; the widest field still
                // gets its two.
                text += std::string(widths[i] - row[i].size() + 2, ' ');
            }
        }
        text += '\n';
    }
    return text;
}

}  // namespace

std::string KVDNSServerMatrix::text(KVDigQueryRunner& queries) const
{
    // Escaped for display only; the requests are built from the raw zone and address.
    const std::string zone = fieldText(_zone);
    std::string text = std::string("probes: ") + kRecords[0].prefix + zone + ", " + kRecords[1].prefix + zone +
                       "; a cell: status (RCODE, or timeout, refused, error), TC when truncated, bytes received, "
                       "time\n\n";

    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> heading = {"server", "found in", "record"};
    for (const auto& transport : kTransports) {
        heading.emplace_back(transport.label);
    }
    rows.push_back(std::move(heading));

    std::vector<std::pair<std::string, std::string>> verdicts;
    for (const auto& server : _servers) {
        const std::string address = fieldText(server.address);
        const std::vector<KVDigQueryRequest> requests = _requests(server.address);
        std::vector<Probe> probes;
        std::vector<std::string> cells;
        for (const auto& request : requests) {
            const KVDigQueryRun& run = queries.run(request);
            // Probes and cells grow together, so both keep the order of the requests.
            probes.push_back(_probe(run));
            cells.push_back(_cellText(probes.back(), run.seconds));
        }
        // Turns the order around: requests go transport by transport, while a row holds one record
        // across all transports. The TCP cell of the TXT row is cells[4 * 2 + 1], the tenth.
        for (size_t record = 0; record < kRecordCount; ++record) {
            std::vector<std::string> row = {address, server.source, kRecords[record].label};
            for (size_t transport = 0; transport < kTransportCount; ++transport) {
                row.push_back(cells[transport * kRecordCount + record]);
            }
            rows.push_back(std::move(row));
        }
        // Kept aside, because the verdicts follow the whole table and the column widths are known
        // only once all rows exist.
        verdicts.emplace_back(address, _verdict(probes));
    }
    text += columns(rows);
    text += "\nverdicts:\n";
    for (const auto& [address, verdict] : verdicts) {
        text += address + ": " + verdict + "\n";
    }
    return text;
}
