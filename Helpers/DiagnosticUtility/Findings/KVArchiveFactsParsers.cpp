/*
 * Turns the text of each kind of gathered file into typed facts, working purely on strings in
 * memory. Most parsers walk their text with forEachLine, whose line number becomes the fact's
 * evidence, and keep what must last between lines in locals that the per-line lambda captures by
 * reference. Lines of an unexpected shape are passed over, so a damaged file yields fewer facts
 * instead of an error. The small number and date helpers signal a misfit by -1, 0 or none, and
 * their callers test for it before using the value. lpstat differs from the rest in amending a
 * list that its caller passes in.
 */
#include "KVArchiveFactsParsers.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "GWPath.h"
#include "GWPlist.h"
#include "GWStrings.h"

namespace {

// Calls `take` with each line (without its line feed or carriage return) and
// its 1-based number.
template <class Take>
void forEachLine(std::string_view text, Take take)
{
    // Blank lines are passed on and counted, so numbers match the file: "a\r\n\nb" gives "a" as 1,
    // "" as 2 and "b" as 3. A final line feed adds no empty line. `take` gets a view into the
    // text, and a `return` inside it skips to the next line, not out of the parser.
    size_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        take(line, ++number);
        start = end + 1;
    }
}

// Plain comparison, so it does not depend on the locale and accepts bytes above 127, for which
// std::isdigit on a negative char is undefined.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits at the front of the text as a number; none without any.
std::optional<int64_t> leadingNumber(std::string_view text, size_t* used = nullptr)
{
    size_t i = 0;
    int64_t value = 0;
    // Eighteen digits always fit in an int64_t, so the value cannot overflow. A longer run stops
    // there, and `used` is then 18.
    while (i < text.size() && isDigit(text[i]) && i < 18) {
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (i == 0) {
        return std::nullopt;
    }
    if (used) {
        *used = i;
    }
    return value;
}

// A number of exactly `width` digits at `at`; -1 otherwise.
int fixedNumber(std::string_view text, size_t at, size_t width)
{
    // Covers offsets beyond the end as well, so callers may ask for a field before they know the
    // text is long enough.
    if (at + width > text.size()) {
        return -1;
    }
    int value = 0;
    for (size_t i = at; i < at + width; ++i) {
        // Signs and blanks are refused too, so -1 cannot be mistaken for a number that was read.
        if (!isDigit(text[i])) {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Matches the exact English abbreviation, case included. 0 stands for no month, which
// plausibleTime refuses.
int monthOfName(std::string_view name)
{
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == kMonths[i]) {
            return i + 1;
        }
    }
    return 0;
}

// Checks ranges field by field, without regard to the month's length. Second 60 is let through for
// leap seconds, and the -1 of fixedNumber fails each test.
bool plausibleTime(int year, int month, int day, int hour, int minute, int second)
{
    return year >= 1970 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 &&
           hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

std::string trimmed(std::string_view text) { return GWTrimWhitespaceAndNewlines(text); }

// The printer's fact of that name, added when there is none yet.
KVPrinterFact& printerNamed(std::vector<KVPrinterFact>& printers, const std::string& name, const KVEvidence& at)
{
    // The result refers into the vector, so the next printer added may invalidate it. Callers look
    // the printer up again for each line and keep its name, not the reference.
    for (auto& printer : printers) {
        if (printer.name == name) {
            return printer;
        }
    }
    KVPrinterFact printer;
    printer.name = name;
    // Evidence is set for a new printer only; one that exists keeps the line it was first read
    // from.
    printer.evidence = at;
    printers.push_back(std::move(printer));
    return printers.back();
}

// The value of a decoded attribute line: `    "key" (tag):  value`.
struct AttributeLine {
    std::string key;
    std::string value;
};
std::optional<AttributeLine> attributeLine(std::string_view line)
{
    size_t open = line.find('"');
    // Nothing but blanks may stand before the first quote, so prose that happens to contain a
    // quoted word is not taken for an attribute.
    if (open == std::string_view::npos || trimmed(line.substr(0, open)).size() != 0) {
        return std::nullopt;
    }
    size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // The line `    "job-state" (enum):  9 [completed]` gives the key job-state and the value `9
    // [completed]`. The search starts at the closing quote, so the same characters within the key
    // do not count, and 4 is the length of the separator.
    size_t head = line.find("):  ", close);
    if (head == std::string_view::npos) {
        return std::nullopt;
    }
    return AttributeLine{std::string(line.substr(open + 1, close - open - 1)), std::string(line.substr(head + 4))};
}

// A described value's text: a quoted string without its quotes, else as it is.
std::string unquoted(std::string_view value)
{
    std::string text = trimmed(value);
    // The length test keeps a lone quote mark from being taken as both the opening and the closing
    // one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// The items of a described value: "[ a, b ]" or one value.
std::vector<std::string> listItems(std::string_view value)
{
    std::string text = trimmed(value);
    std::vector<std::string> items;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        // A view into the local `text`, which outlives the loop; the items are copied out as
        // strings.
        std::string_view inner(text.data() + 1, text.size() - 2);
        size_t start = 0;
        while (start <= inner.size()) {
            size_t comma = inner.find(", ", start);
            std::string_view item = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                        : comma - start);
            // Drops blank items, so "[ ]" gives an empty list and not one empty string.
            if (!trimmed(item).empty()) {
                items.push_back(unquoted(item));
            }
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 2;
        }
    } else if (!text.empty()) {
        items.push_back(unquoted(text));
    }
    return items;
}

std::string lastPathSegment(const std::string& uri)
{
    size_t slash = uri.rfind('/');
    return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

// "[05/Jan/2027:04:00:00 +0000]" at the front; seconds in UTC.
std::optional<int64_t> cupsLogTime(std::string_view text)
{
    // [dd/Mon/yyyy:HH:MM:SS +zzzz]
    if (text.size() < 28 || text[0] != '[' || text[3] != '/' || text[7] != '/' || text[12] != ':' || text[27] != ']') {
        return std::nullopt;
    }
    // The positions are fixed because the separators were checked above: in "[05/Jan/2027:04:00:00
    // +0000]" the day is at 1, the month at 4, the year at 8, the clock from 13 and the zone's
    // sign at 22.
    int day = fixedNumber(text, 1, 2);
    int month = monthOfName(text.substr(4, 3));
    int year = fixedNumber(text, 8, 4);
    int hour = fixedNumber(text, 13, 2);
    int minute = fixedNumber(text, 16, 2);
    int second = fixedNumber(text, 19, 2);
    int zone = fixedNumber(text, 23, 4);
    if (!plausibleTime(year, month, day, hour, minute, second) || zone < 0 || (text[22] != '+' && text[22] != '-')) {
        return std::nullopt;
    }
    // The zone is read as one number, so "+0530" is 530: 5 hours and 30 minutes, 19800 seconds.
    // Local time east of UTC is ahead of it, so a positive offset is subtracted.
    int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
    return KVArchiveFactsParsers::secondsOfUTC(year, month, day, hour, minute, second) -
           (text[22] == '+' ? offset : -offset);
}

// A "YYYY-MM-DD" at `at`, as the midnight of that day.
std::optional<int64_t> dayAt(std::string_view text, size_t at)
{
    int year = fixedNumber(text, at, 4);
    int month = fixedNumber(text, at + 5, 2);
    int day = fixedNumber(text, at + 8, 2);
    // The length is tested before the two dashes are indexed; the fixedNumber calls above check
    // their own bounds.
    if (at + 10 > text.size() || text[at + 4] != '-' || text[at + 7] != '-' ||
        !plausibleTime(year, month, day, 0, 0, 0)) {
        return std::nullopt;
    }
    return KVArchiveFactsParsers::secondsOfUTC(year, month, day, 0, 0, 0);
}

}  // namespace

// Expects fields that have been range-checked, since the casts would turn a negative month or day
// into nonsense. 2027-01-05 is day 20823 after 1970-01-01, so 04:00:00 on it is 20823 * 86400 +
// 14400 = 1799121600.
int64_t KVArchiveFactsParsers::secondsOfUTC(int year, int month, int day, int hour, int minute, int second)
{
    using namespace std::chrono;
    sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
    return date.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
}

std::vector<KVPrinterFact> KVArchiveFactsParsers::printersConf(std::string_view text, const std::string& path)
{
    std::vector<KVPrinterFact> printers;
    // The block being read, or none between blocks. It joins the result only at its closing tag,
    // so a block cut off by the end of the text gives no printer.
    std::optional<KVPrinterFact> current;
    forEachLine(text, [&](std::string_view raw, size_t number) {
        std::string line = trimmed(raw);
        if (line.empty() || line.front() == '#') {
            return;
        }
        for (std::string_view opening : {"<Printer ", "<DefaultPrinter "}) {
            if (GWHasPrefix(line, opening) && line.back() == '>') {
                current = KVPrinterFact();
                // What is left after the opening and the ">": "<Printer Office>" has 16
                // characters, less 9 and 1 leaves the 6 of "Office".
                current->name = trimmed(std::string_view(line).substr(opening.size(), line.size() - opening.size() - 1));
                current->evidence = {path, number};
                current->configuration = current->evidence;
                // Leaves the lambda, so the opening line is not read as a directive as well.
                return;
            }
        }
        // Directives outside a printer's block belong to no printer.
        if (!current) {
            return;
        }
        if (line == "</Printer>" || line == "</DefaultPrinter>") {
            printers.push_back(std::move(*current));
            // Moving the printer out leaves the optional engaged, so without the reset later lines
            // would be written into an emptied printer.
            current.reset();
            return;
        }
        size_t blank = line.find(' ');
        // A directive without a blank is all key, with an empty value.
        std::string key = line.substr(0, blank);
        std::string value = blank == std::string::npos ? std::string() : trimmed(line.substr(blank + 1));
        if (key == "State") {
            current->state = GWASCIILowercase(value);
        } else if (key == "StateMessage") {
            current->message = value;
        } else if (key == "Reason") {
            // Reasons add up, one per line, while for the other keys the last line wins.
            current->reasons.push_back(value);
        } else if (key == "Shared") {
            // Any other word reads as false. Only a missing directive leaves the value unset, and
            // lpstat may then still supply `accepting`.
            current->shared = GWCaseInsensitiveEquals(value, "yes") || value == "1" || GWCaseInsensitiveEquals(value, "true");
        } else if (key == "Accepting") {
            current->accepting = GWCaseInsensitiveEquals(value, "yes") || value == "1" || GWCaseInsensitiveEquals(value, "true");
        } else if (key == "DeviceURI") {
            current->deviceURI = value;
        }
    });
    return printers;
}

std::optional<bool> KVArchiveFactsParsers::lpstat(std::string_view text, const std::string& path,
                                                  std::vector<KVPrinterFact>& printers, KVEvidence* schedulerEvidence)
{
    // Remains unset when neither scheduler line appears, which is different from a scheduler said
    // not to run.
    std::optional<bool> running;
    // The printer whose indented message line may follow ("... since DATE -"
    // ends a line whose reason comes on the next); printers.conf's own
    // message, where there is one, stays.
    std::string messageFor;
    forEachLine(text, [&](std::string_view line, size_t number) {
        KVEvidence at{path, number};
        // Reached when the line before ended in "-". Just one indented line is taken as the
        // message; further ones find `messageFor` empty.
        if (!line.empty() && (line.front() == '\t' || line.front() == ' ') && !messageFor.empty()) {
            KVPrinterFact& printer = printerNamed(printers, messageFor, at);
            if (printer.message.empty()) {
                printer.message = trimmed(line);
            }
            messageFor.clear();
            return;
        }
        // Any line that is not an awaited message ends the wait, so a later indented line is not
        // credited to the wrong printer.
        messageFor.clear();
        if (line == "scheduler is running") {
            running = true;
            *schedulerEvidence = at;
        } else if (line == "scheduler is not running") {
            running = false;
            *schedulerEvidence = at;
        } else if (GWHasPrefix(line, "printer ")) {
            std::string_view rest = line.substr(8);
            size_t blank = rest.find(' ');
            if (blank == std::string_view::npos) {
                return;
            }
            // "printer Office disabled since DATE -" gives the name "Office" and the state text
            // "disabled since DATE -".
            KVPrinterFact& printer = printerNamed(printers, std::string(rest.substr(0, blank)), at);
            std::string_view state = rest.substr(blank + 1);
            // "disabled" overrides what printers.conf said and takes over the evidence. The idle
            // and printing states below only fill an empty one, so a printer stopped by its
            // configuration stays stopped.
            if (GWHasPrefix(state, "disabled")) {
                printer.state = "stopped";
                printer.evidence = at;
                if (GWHasSuffix(state, "-")) {
                    messageFor = printer.name;
                }
            } else if (GWHasPrefix(state, "is idle")) {
                if (printer.state.empty()) {
                    printer.state = "idle";
                }
            } else if (GWHasPrefix(state, "now printing")) {
                if (printer.state.empty()) {
                    printer.state = "processing";
                }
            }
        } else if (GWHasPrefix(line, "device for ")) {
            std::string_view rest = line.substr(11);
            size_t colon = rest.find(": ");
            if (colon != std::string_view::npos) {
                KVPrinterFact& printer = printerNamed(printers, std::string(rest.substr(0, colon)), at);
                if (printer.deviceURI.empty()) {
                    printer.deviceURI = trimmed(rest.substr(colon + 2));
                }
            }
        } else {
            // The second phrase is contained in the first, so a refusing printer matches both.
            // Asking that the phrase start at the line's first blank decides: in "Office not
            // accepting requests since DATE" that blank is at 6, where the first phrase begins,
            // while the second begins at 10.
            size_t notAccepting = line.find(" not accepting requests since ");
            size_t accepting = line.find(" accepting requests since ");
            if (notAccepting != std::string_view::npos && line.find(' ') == notAccepting) {
                KVPrinterFact& printer = printerNamed(printers, std::string(line.substr(0, notAccepting)), at);
                // A refusal overrides the earlier value, whereas "accepting" below is used only
                // when nothing was known.
                printer.accepting = false;
                if (GWHasSuffix(line, "-")) {
                    messageFor = printer.name;
                }
            } else if (accepting != std::string_view::npos && line.find(' ') == accepting) {
                KVPrinterFact& printer = printerNamed(printers, std::string(line.substr(0, accepting)), at);
                if (!printer.accepting) {
                    printer.accepting = true;
                }
            }
        }
    });
    return running;
}

std::optional<KVJobFact> KVArchiveFactsParsers::controlFileText(std::string_view text, const std::string& path)
{
    KVJobFact job;
    job.evidence = {path, 0};
    // The job's number is the control file's: "c00012.txt".
    std::string name = GWPath::lastPathComponent(path);
    if (name.size() > 1 && name.front() == 'c') {
        // "c00012.txt" gives 12. A name with no digits after the "c" leaves 0.
        job.id = leadingNumber(std::string_view(name).substr(1)).value_or(0);
    }
    // Fallback for the printer's name when no printer-uri gives one.
    std::string folder = GWPath::lastPathComponent(GWPath::stringByDeletingLastPathComponent(path));
    bool sawState = false;
    forEachLine(text, [&](std::string_view line, size_t number) {
        auto attribute = attributeLine(line);
        if (!attribute) {
            return;
        }
        if (attribute->key == "job-state") {
            size_t used = 0;
            // A number outside the IPP range of job states is ignored, as if the attribute were
            // missing.
            if (auto state = leadingNumber(attribute->value, &used); state && *state >= 3 && *state <= 9) {
                job.state = static_cast<int>(*state);
                // For "9 [completed]" `used` is 1 and the brackets are at 2 and 12, so the name is
                // "completed". Without an opening bracket the second search starts at npos and
                // finds nothing, and the name stays empty.
                size_t open = attribute->value.find('[', used);
                size_t close = attribute->value.find(']', open);
                if (open != std::string::npos && close != std::string::npos) {
                    job.stateName = attribute->value.substr(open + 1, close - open - 1);
                }
                job.evidence.line = number;
                sawState = true;
            }
        } else if (attribute->key == "job-state-reasons") {
            job.reasons = listItems(attribute->value);
        } else if (attribute->key == "time-at-creation") {
            job.created = leadingNumber(attribute->value);
        } else if (attribute->key == "job-printer-state-message") {
            job.printerMessage = unquoted(attribute->value);
        } else if (attribute->key == "printer-uri") {
            job.printer = lastPathSegment(unquoted(attribute->value));
        }
    });
    // The state is the one attribute a job must have; the others may be missing.
    if (!sawState) {
        return std::nullopt;
    }
    if (job.printer.empty()) {
        job.printer = folder;
    }
    return job;
}

std::optional<std::string> KVArchiveFactsParsers::cupsLogLevel(std::string_view text, const std::string& path,
                                                               KVEvidence* evidence)
{
    std::optional<std::string> level;
    forEachLine(text, [&](std::string_view raw, size_t number) {
        std::string line = trimmed(raw);
        // The blank required after the eight letters keeps longer directive names that begin the
        // same way from matching. Each match replaces the one before, so the last LogLevel in the
        // file counts, and its line is the evidence.
        if (GWCaseInsensitiveHasPrefix(line, "LogLevel") && line.size() > 8 && (line[8] == ' ' || line[8] == '\t')) {
            level = GWASCIILowercase(trimmed(std::string_view(line).substr(9)));
            *evidence = {path, number};
        }
    });
    return level;
}

std::vector<KVLogLineFact> KVArchiveFactsParsers::cupsErrorLog(std::string_view text, const std::string& path)
{
    std::vector<KVLogLineFact> lines;
    forEachLine(text, [&](std::string_view line, size_t number) {
        // The fixed head is 31 characters: the level letter, a blank, 28 for the bracketed time
        // and a blank. In "E [05/Jan/2027:04:00:00 +0000] text" the message therefore starts at
        // index 31.
        if (line.size() < 31 || line[1] != ' ' || !std::isupper(static_cast<unsigned char>(line[0]))) {
            return;
        }
        auto time = cupsLogTime(line.substr(2));
        // Lines without a readable time, such as the continuation of a message, are left out and
        // not joined to the line before.
        if (!time) {
            return;
        }
        lines.push_back(KVLogLineFact{.time = time,
                                      .level = line[0],
                                      .message = trimmed(line.substr(std::min<size_t>(31, line.size()))),
                                      .evidence = {path, number}});
    });
    return lines;
}

KVNetworkFacts KVArchiveFactsParsers::networkReport(std::string_view text, const std::string& path)
{
    KVNetworkFacts facts;
    // Set even for an empty report: it says that the file was there, not that it told anything.
    facts.present = true;
    facts.evidence = {path, 0};
    enum class Section { None, Interface, DNSConfig, DNSTests, BrowseDomains, WideArea, ProWideArea, Services };
    // The last heading seen decides how the lines after it are read.
    Section section = Section::None;
    // Points into `facts.wideAreaDomains`, whose growth can move its elements. It is therefore
    // cleared at each heading and set anew after a domain is added.
    KVWideAreaDomainFact* proDomain = nullptr;
    forEachLine(text, [&](std::string_view line, size_t number) {
        KVEvidence at{path, number};
        std::string content = trimmed(line);
        if (line == "error: no active interface") {
            facts.noActiveInterface = true;
            facts.evidence = at;
            return;
        }
        // Headings stand at the start of a line, their first word in capitals.
        std::string_view firstWord = line.substr(0, line.find(' '));
        // Three capitals are the least that pass, as in "DNS" or "PRO". Lines such as "router:
        // ..." and indented or empty ones fail and go on to the current section.
        if (firstWord.size() >= 3 && std::all_of(firstWord.begin(), firstWord.end(), [](char c) {
                return std::isupper(static_cast<unsigned char>(c));
            })) {
            proDomain = nullptr;
            // Both spellings of the heading lead to the same section.
            if (GWHasPrefix(line, "PRIMARY IPv4") || GWHasPrefix(line, "PRIMARY IPV4")) {
                section = Section::Interface;
            } else if (GWHasPrefix(line, "PRIMARY INTERFACE DNS")) {
                section = Section::DNSConfig;
            } else if (GWHasPrefix(line, "DNS SERVER DIAGNOSTICS")) {
                section = Section::DNSTests;
            } else if (GWHasPrefix(line, "BONJOUR BROWSE DOMAINS")) {
                section = Section::BrowseDomains;
            } else if (GWHasPrefix(line, "WIDE AREA PRINTING DOMAINS")) {
                section = Section::WideArea;
            } else if (GWHasPrefix(line, "PRO WIDE AREA DOMAINS")) {
                section = Section::ProWideArea;
            } else if (GWHasPrefix(line, "RESOLVED ")) {
                section = Section::Services;
            } else {
                // An unknown heading still ends the section before it, so that its lines are not
                // read as that section's data.
                section = Section::None;
            }
            return;
        }
        // Recognised by its own prefix in whichever section it stands, which is why the Services
        // case below has nothing to do.
        if (GWHasPrefix(line, "resolved service: ")) {
            // "resolved service: local. _kestrova._tcp. "NAME" [HOST]"
            std::string_view rest = line.substr(18);
            KVResolvedServiceFact service;
            service.evidence = at;
            size_t blank = rest.find(' ');
            service.domain = std::string(rest.substr(0, blank));
            if (blank != std::string_view::npos) {
                rest.remove_prefix(blank + 1);
                blank = rest.find(' ');
                service.type = std::string(rest.substr(0, blank));
                // The name runs from the first quote to the last `" [`, so quotes or brackets
                // within it are kept. The 3 below is the length of that ending.
                size_t open = rest.find('"');
                size_t close = rest.rfind("\" [");
                if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
                    service.name = std::string(rest.substr(open + 1, close - open - 1));
                    std::string_view host = rest.substr(close + 3);
                    if (!host.empty() && host.back() == ']') {
                        host.remove_suffix(1);
                    }
                    service.host = std::string(host);
                }
            }
            // Added even when the type, name or host could not be read; those fields are then
            // empty.
            facts.services.push_back(std::move(service));
            return;
        }
        switch (section) {
        case Section::Interface:
            if (GWHasPrefix(line, "interface: ")) {
                facts.interface = trimmed(line.substr(11));
                // Moves the evidence from the whole file to the line that names the interface.
                facts.evidence = at;
            } else if (GWHasPrefix(line, "router: ")) {
                std::string router = trimmed(line.substr(8));
                // "(null)" is text for a missing value, so the router stays unset instead of
                // getting that name.
                if (!router.empty() && router != "(null)") {
                    facts.router = router;
                }
            } else if (GWHasPrefix(line, "ping: ")) {
                facts.pingLine = std::string(line);
                std::string_view answer = line.substr(6);
                // "ping: 1.5 ms" counts as an answer because it starts with a digit and ends in "
                // ms". Wording that fits none of the three forms leaves the result unknown, with
                // the line kept in `pingLine`.
                if (!answer.empty() && isDigit(answer.front()) && GWHasSuffix(answer, " ms")) {
                    facts.routerAnswered = true;
                } else if (GWHasPrefix(answer, "reply from")) {
                    facts.routerAnswered = true;
                } else if (GWHasPrefix(answer, "no reply")) {
                    facts.routerAnswered = false;
                }
            }
            break;
        case Section::DNSConfig:
            if (GWHasPrefix(line, "servers: ")) {
                std::string servers = trimmed(line.substr(9));
                size_t via = servers.find(" (via ");
                // Cuts the note off before the list is split: "A, B (via X)" becomes "A, B" and
                // gives the servers A and B.
                if (via != std::string::npos) {
                    servers.resize(via);
                }
                if (servers != "(null)") {
                    size_t start = 0;
                    while (start < servers.size()) {
                        size_t comma = servers.find(", ", start);
                        std::string server = trimmed(std::string_view(servers).substr(
                            start, comma == std::string::npos ? std::string::npos : comma - start));
                        if (!server.empty()) {
                            facts.dnsServers.push_back(server);
                        }
                        if (comma == std::string::npos) {
                            break;
                        }
                        start = comma + 2;
                    }
                }
            }
            break;
        case Section::DNSTests:
            if (GWHasPrefix(content, "Testing ") && GWHasSuffix(content, "...")) {
                KVDNSServerTestFact test;
                // 11 is the length of "Testing " and "..." together: "Testing ns1..." has 14
                // characters, which leaves the 3 of "ns1".
                test.server = content.substr(8, content.size() - 11);
                test.evidence = at;
                facts.dnsTests.push_back(std::move(test));
            } else if (!facts.dnsTests.empty() && (GWHasPrefix(content, "PTR Query") || GWHasPrefix(content, "TXT Query"))) {
                // "PTR Query - Standard (TCP)... OK" gives the test's name and true. Anything but
                // exactly "OK" after the dots counts as failed.
                size_t dots = content.rfind("... ");
                if (dots != std::string::npos) {
                    std::string result = content.substr(dots + 4);
                    facts.dnsTests.back().tests.emplace_back(content.substr(0, dots), result == "OK");
                }
            }
            break;
        case Section::BrowseDomains:
            if (GWHasPrefix(line, "service discovery unavailable: ")) {
                facts.discoveryUnavailable = trimmed(line.substr(31));
            } else if (!content.empty()) {
                facts.browseDomains.push_back(content);
            }
            break;
        case Section::WideArea:
            if (!content.empty()) {
                size_t paren = content.find(" (");
                KVWideAreaDomainFact domain;
                // Drops a note in parentheses after the name; without one `paren` is npos and the
                // whole line is the name.
                domain.name = content.substr(0, paren);
                domain.evidence = at;
                facts.wideAreaDomains.push_back(std::move(domain));
            }
            break;
        case Section::ProWideArea:
            // The indentation tells a domain's own line from the more deeply indented details
            // below it, which may end in a colon too.
            if (GWHasPrefix(line, "    ") && !GWHasPrefix(line, "          ") && GWHasSuffix(content, ":")) {
                std::string name = content.substr(0, content.size() - 1);
                proDomain = nullptr;
                // A domain already listed is reused, so its servers and records join the entry
                // from the earlier section instead of making a second one.
                for (auto& domain : facts.wideAreaDomains) {
                    if (domain.name == name) {
                        proDomain = &domain;
                    }
                }
                if (!proDomain) {
                    KVWideAreaDomainFact domain;
                    domain.name = name;
                    domain.evidence = at;
                    facts.wideAreaDomains.push_back(std::move(domain));
                    // Taken after the insertion, since that may have moved the elements.
                    proDomain = &facts.wideAreaDomains.back();
                }
            } else if (proDomain && GWHasPrefix(content, "dns ")) {
                proDomain->servers.push_back(trimmed(content.substr(4)));
            } else if (proDomain && GWHasPrefix(content, "@") && content.find("TXT") != std::string::npos) {
                // One server's line with a TXT record is enough; no later line sets this back to
                // false.
                proDomain->recordsFound = true;
            }
            break;
        case Section::Services:
        case Section::None:
            break;
        }
    });
    return facts;
}

std::vector<KVProcessFact> KVArchiveFactsParsers::processes(std::string_view text, const std::string& path)
{
    std::vector<KVProcessFact> found;
    forEachLine(text, [&](std::string_view line, size_t number) {
        std::string content = trimmed(line);
        size_t used = 0;
        auto pid = leadingNumber(content, &used);
        // The column heading goes here, as it does not start with a number. So does a line whose
        // number is not followed by a blank.
        if (!pid || used >= content.size() || content[used] != ' ') {
            return;
        }
        // PID TTY STAT TIME COMMAND: the command follows the fourth field.
        std::string_view rest = std::string_view(content).substr(used);
        // Drops TTY, STAT and TIME: "812 ? Ss 0:01 /usr/sbin/cupsd -l" leaves "/usr/sbin/cupsd
        // -l", so the command keeps its arguments. A line that ends before the third field is
        // closed by a blank has no command.
        for (int field = 0; field < 3; ++field) {
            size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) {
                return;
            }
            size_t end = rest.find(' ', start);
            if (end == std::string_view::npos) {
                return;
            }
            rest.remove_prefix(end);
        }
        // Blanks of other kinds after the fields (a tab) leave no command.
        std::string command = trimmed(rest);
        if (command.empty()) {
            return;
        }
        found.push_back(KVProcessFact{.pid = *pid, .command = std::move(command), .evidence = {path, number}});
    });
    return found;
}

std::vector<KVFirewallRuleFact> KVArchiveFactsParsers::firewallRules(std::string_view text, const std::string& path)
{
    std::vector<KVFirewallRuleFact> rules;
    forEachLine(text, [&](std::string_view line, size_t number) {
        std::string rule = trimmed(line);
        std::string verdict;
        for (const char* word : {"drop", "reject"}) {
            // The verdict must stand as a word, at the end or between blanks, so "reject with ..."
            // counts. Should both words occur, "reject" wins because it is tried last.
            if (GWHasSuffix(rule, std::string(" ") + word) || rule.find(std::string(" ") + word + " ") != std::string::npos) {
                verdict = word;
            }
        }
        // A "policy" line sets a chain's default verdict and is no rule for a port.
        if (verdict.empty() || rule.find("policy") != std::string::npos) {
            return;
        }
        struct Port {
            const char* protocol;
            int port;
        };
        // Rules for other ports give no fact. One that names both of these gives two, each with
        // the same text and line.
        for (Port wanted : {Port{"udp", 5353}, Port{"tcp", 631}}) {
            const std::string head = std::string(wanted.protocol) + " dport ";
            size_t at = rule.find(head);
            if (at == std::string::npos) {
                continue;
            }
            std::string_view ports = std::string_view(rule).substr(at + head.size());
            // One port, or a set "{ 53, 5353 }".
            if (!ports.empty() && ports.front() == '{') {
                // Stops at the closing brace so that numbers later in the rule are not taken for
                // ports. If there is none, the rest of the rule is searched.
                ports = ports.substr(0, ports.find('}'));
            } else {
                ports = ports.substr(0, ports.find(' '));
            }
            const std::string digits = std::to_string(wanted.port);
            bool matches = false;
            size_t start = 0;
            // A hit counts only with no digit on either side: 631 is not found in "1631" or
            // "6310". The search goes on after a rejected hit, as the port may still follow in the
            // set.
            while ((start = ports.find(digits, start)) != std::string_view::npos) {
                bool before = start == 0 || !isDigit(ports[start - 1]);
                size_t after = start + digits.size();
                if (before && (after >= ports.size() || !isDigit(ports[after]))) {
                    matches = true;
                }
                start = after;
            }
            if (matches) {
                rules.push_back(KVFirewallRuleFact{.rule = rule,
                                                   .protocol = wanted.protocol,
                                                   .port = wanted.port,
                                                   .verdict = verdict,
                                                   .evidence = {path, number}});
            }
        }
    });
    return rules;
}

std::vector<KVLogLineFact> KVArchiveFactsParsers::productLog(std::string_view text, const std::string& path)
{
    // "NAME 2027-01-05 at 04.00.00 (123).log": the file's start.
    std::optional<int64_t> day;
    int startSecond = 0;
    std::string name = GWPath::lastPathComponent(path);
    // The date is the ten characters before " at ", so with fewer there is none to read, and
    // subtracting would wrap.
    if (size_t at = name.find(" at "); at != std::string::npos && at >= 10) {
        day = dayAt(name, at - 10);
        int hour = fixedNumber(name, at + 4, 2);
        int minute = fixedNumber(name, at + 7, 2);
        int second = fixedNumber(name, at + 10, 2);
        // "04.00.00" gives 14400. When the clock cannot be read the start stays at 0, the
        // beginning of the day.
        if (hour >= 0 && minute >= 0 && second >= 0) {
            startSecond = hour * 3600 + minute * 60 + second;
        }
    }
    // Compared byte for byte at the start of the line, so lines of other kinds give no fact.
    static constexpr std::string_view kErrorHead = "\xE2\x9A\xA0\xEF\xB8\x8F ERROR - ";
    std::vector<KVLogLineFact> lines;
    int64_t dayOffset = 0;
    // Starting from the file's own time lets even the first error line show that midnight has
    // passed.
    int lastSecond = startSecond;
    forEachLine(text, [&](std::string_view line, size_t number) {
        if (!GWHasPrefix(line, kErrorHead)) {
            return;
        }
        std::string_view rest = line.substr(kErrorHead.size());
        // "HH:MM:SS.mmm [thread]: message"
        int hour = fixedNumber(rest, 0, 2);
        int minute = fixedNumber(rest, 3, 2);
        int second = fixedNumber(rest, 6, 2);
        size_t colon = rest.find("]: ");
        // An error line without a clock, or without the "]: " that ends its thread part, gives no
        // fact.
        if (hour < 0 || minute < 0 || second < 0 || colon == std::string_view::npos) {
            return;
        }
        std::optional<int64_t> time;
        // Without a day in the file's name the lines are still reported, but without a time.
        if (day) {
            int ofDay = hour * 3600 + minute * 60 + second;
            // A file runs past midnight: a time earlier than the one before
            // is on the next day.
            if (ofDay < lastSecond) {
                dayOffset += 86400;
            }
            // In a file begun at 23.50.00, second 85800, a line at 00:10:00 is second 600. That is
            // earlier, so the offset grows by 86400 and the line falls at 87000 seconds after the
            // first day's midnight. Updating this on each dated line lets a file cross several
            // midnights.
            lastSecond = ofDay;
            time = *day + dayOffset + ofDay;
        }
        lines.push_back(KVLogLineFact{
            .time = time, .level = 'E', .message = trimmed(rest.substr(colon + 3)), .evidence = {path, number}});
    });
    return lines;
}

std::optional<int64_t> KVArchiveFactsParsers::crashReportTime(const std::string& path)
{
    std::string name = GWPath::lastPathComponent(path);
    // The last underscore is used, so earlier ones in the product's name do no harm.
    size_t underscore = name.rfind('_');
    if (underscore == std::string::npos) {
        return std::nullopt;
    }
    auto day = dayAt(name, underscore + 1);
    if (!day) {
        return std::nullopt;
    }
    // An optional "-HHMMSS" after the day.
    size_t clock = underscore + 11;
    // In "Kestrova_2027-01-05-040000.ips" the underscore is at 8, the day takes 9 to 18 and the
    // dash is at 19. The bounds test comes first because the name may end with the day.
    if (clock < name.size() && name[clock] == '-') {
        int hour = fixedNumber(name, clock + 1, 2);
        int minute = fixedNumber(name, clock + 3, 2);
        int second = fixedNumber(name, clock + 5, 2);
        // The date passed here is a dummy that always passes, so the clock alone is judged.
        if (plausibleTime(1970, 1, 1, hour, minute, second)) {
            return *day + hour * 3600 + minute * 60 + second;
        }
    }
    // Without a readable clock the report is dated to the midnight that begins its day.
    return day;
}

std::vector<KVSkippedSourceFact> KVArchiveFactsParsers::manifestSkipped(std::string_view text,
                                                                        std::optional<bool>* complete)
{
    std::vector<KVSkippedSourceFact> skipped;
    auto manifest = GWPlist::fromData(text);
    // Text that is no property list, or whose top is no dictionary, gives an empty list and leaves
    // `complete` as the caller had it.
    if (!manifest || !manifest->isDictionary()) {
        return skipped;
    }
    if (const GWPlist* value = manifest->objectForKey("complete")) {
        *complete = value->booleanValue();
    }
    const GWPlist* list = manifest->objectForKey("skipped");
    // Comes after "complete" was read, so a manifest without a list of skipped sources still
    // reports that flag.
    if (list == nullptr || !list->isArray()) {
        return skipped;
    }
    // A missing key or a value that is no string becomes an empty text, so an incomplete item is
    // still listed with what it has.
    auto text_ = [](const GWPlist& item, const char* key) {
        const GWPlist* value = item.objectForKey(key);
        return value ? value->stringValue().value_or("") : std::string();
    };
    for (const GWPlist& item : list->items()) {
        skipped.push_back(KVSkippedSourceFact{text_(item, "source"), text_(item, "reason"), text_(item, "detail")});
    }
    return skipped;
}

std::optional<int64_t> KVArchiveFactsParsers::indexTimestamp(std::string_view text)
{
    auto index = GWPlist::fromData(text);
    // Each step guards the next: the text must parse, be a dictionary and hold the key. `value`
    // points into `index`, which must therefore stay alive until the date is read.
    const GWPlist* value = index && index->isDictionary() ? index->objectForKey("timestamp") : nullptr;
    auto date = value ? value->dateValue() : std::nullopt;
    if (!date) {
        return std::nullopt;
    }
    // Drops fractions of a second, as the facts keep whole seconds.
    return std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
}

std::optional<std::string> KVArchiveFactsParsers::systemLogHost(std::string_view text)
{
    std::optional<std::string> host;
    forEachLine(text, [&](std::string_view line, size_t) {
        // Once a host is found the remaining lines are ignored, so the first one wins. Lines that
        // do not begin with a month's name, such as a heading or another time format, are passed
        // over.
        if (host || line.size() < 16 || monthOfName(line.substr(0, 3)) == 0) {
            return;
        }
        // "Jan  5 04:00:00 HOST program[1]: ..."
        std::string_view rest = line.substr(15);
        // The time takes 15 characters, so the blank must be at index 15 and the host starts at
        // 16.
        if (rest.empty() || rest.front() != ' ') {
            return;
        }
        rest.remove_prefix(1);
        size_t blank = rest.find(' ');
        // An empty or unfinished host field leaves `host` unset, and the next line gets its
        // chance.
        if (blank != std::string_view::npos && blank > 0) {
            host = std::string(rest.substr(0, blank));
        }
    });
    return host;
}

std::vector<KVDNSMatrixVerdictFact> KVArchiveFactsParsers::dnsMatrix(std::string_view text, const std::string& path)
{
    std::vector<KVDNSMatrixVerdictFact> verdicts;
    bool inVerdicts = false;
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Taking the rest before the line is judged lets each `continue` below move on; after the
        // last line the rest is empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted from the top of the file, the lines before the verdicts included, so the
        // evidence gives the file's own line number.
        ++number;
        if (!inVerdicts) {
            // Everything up to and including this heading is passed over, so a similar "NAME:
            // text" line in the matrix above is not taken for a verdict.
            inVerdicts = line == "verdicts:";
            continue;
        }
        // "SERVER: VERDICT"; an IPv6 address holds colons but never ": ".
        size_t colon = line.find(": ");
        // A blank ahead of the colon means that the line starts with several words and not with a
        // server's name, so it is skipped.
        if (colon == std::string_view::npos || colon == 0 || line.find(' ') < colon) {
            continue;
        }
        std::string_view verdict = line.substr(colon + 2);
        if (verdict.empty()) {
            continue;
        }
        verdicts.push_back(KVDNSMatrixVerdictFact{std::string(line.substr(0, colon)), std::string(verdict),
                                                  KVEvidence{path, number}});
    }
    return verdicts;
}
