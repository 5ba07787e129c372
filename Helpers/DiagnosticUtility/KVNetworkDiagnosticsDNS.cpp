/*
 * Checks whether a DNS server returns complete answers of known content, over TCP and over UDP
 * with EDNS0. testDNSServer builds the names to ask for and the exact answers expected from the
 * test zone, then runs the PTR and TXT tests. Each test sends its query once per option set,
 * parses the returned lines into a set or map, and prints OK only if that equals the expectation.
 * The zone and the public resolver come from user defaults, with built-in values as a fallback.
 */
#include "KVNetworkDiagnostics.h"

#include "GWStrings.h"
#include "GWUserDefaults.h"
#include "KVDigQuery.h"

#include <cstdio>
#include <string_view>

namespace {

constexpr const char* kDefaultTestZone = "diag.kestrova.example";
constexpr const char* kDefaultPublicResolver = "8.8.8.8";

struct OptionSet {
    const char* label;
    int32_t options;
};
// The order here is the order of the result lines within each test.
constexpr OptionSet kOptionSets[] = {
    {"TCP", KVDigQueryTCP},
    {"EDNS0", KVDigQueryUDPOnly | KVDigQueryEDNS0},
};

std::string stringSetting(const char* key, const char* fallback)
{
    // A setting that is absent, is not text or is blank after trimming gives the fallback, so
    // callers get an empty text only if the fallback is empty.
    auto value = GWUserDefaults::standardUserDefaults()->objectForKey(key).stringValue();
    if (!value) {
        return fallback;
    }
    std::string trimmed = GWTrimWhitespaceAndNewlines(*value);
    return trimmed.empty() ? std::string(fallback) : trimmed;
}

void writeLine(const char* text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

// The record data of a PTR answer line: the text after the type field "PTR".
// dig separates its columns with tabs, but with a single blank once the
// owner name outgrows its column, so any white space counts.
std::optional<std::string_view> ptrRecordData(std::string_view line)
{
    // Walks the line word by word, skipping any run of blanks and tabs between words. The result
    // is a view into the caller's line and must not outlive it.
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        // A "PTR" at the very start of the line is the owner name and not the type, and one at the
        // very end has no data after it. "a.example.\tPTR\tb.example." gives "b.example.".
        if (line.substr(start, i - start) == "PTR" && start > 0 && i < line.size()) {
            return line.substr(i + 1);
        }
    }
    return std::nullopt;
}

// Empty pieces are kept and at least one piece is returned, so back() is valid even for an empty
// text.
std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

}  // namespace

std::string KVNetworkDiagnostics::diagnosticTestZone() { return stringSetting("KVDiagnosticTestZone", kDefaultTestZone); }

std::string KVNetworkDiagnostics::publicReferenceResolver()
{
    return stringSetting("KVPublicReferenceResolver", kDefaultPublicResolver);
}

void KVNetworkDiagnostics::testDNSServer(const std::string& server)
{
    std::printf("\n    Testing %s...\n", server.c_str());

    const std::string zone = diagnosticTestZone();
    auto targets = [&](int count) {
        std::set<std::string> expect;
        char buffer[32];
        for (int n = 1; n <= count; ++n) {
            // For n = 1 and the default zone the target is "01.0000000001.diag.kestrova.example.".
            // Both numbers are padded to two digits, which fits the counts of 16 and 32 used
            // below.
            std::snprintf(buffer, sizeof buffer, "%02d.00000000%02d.", n, n);
            expect.insert(buffer + zone + ".");
        }
        return expect;
    };
    auto strings = [](std::string_view keys) {
        std::map<std::string, std::string> expect;
        for (const auto& key : split(keys, ',')) {
            // Every key is expected to hold exactly 200 zeros, so an answer with a shortened value
            // fails.
            expect[key] = std::string(200, '0');
        }
        return expect;
    };

    // Four tests with two option sets each make up the eight result lines. The 1K TXT test expects
    // six values of 200 characters, 1200 in all, against 400 in the standard one. These names and
    // counts must match what the test zone publishes.
    testPTRQuery("Standard", server, "53", "ptr.v1.diag.test." + zone, targets(16));
    testTXTQuery("Standard", server, "53", "txt.v1.diag.test." + zone, strings("A,B"));
    testPTRQuery("1K", server, "53", "ptr1k.v1.diag.test." + zone, targets(32));
    testTXTQuery("1K", server, "53", "txt1k.v1.diag.test." + zone, strings("A,B,C,D,E,F"));
}

std::set<std::string> KVNetworkDiagnostics::_ptrAnswerTargets(const std::vector<std::string>& lines)
{
    std::set<std::string> targets;
    for (const auto& line : lines) {
        auto data = ptrRecordData(line);
        // Lines of another record type, such as a CNAME, are passed over and do not spoil the
        // comparison.
        if (!data) {
            continue;
        }
        std::string target;
        for (char c : *data) {
            // Commas are dropped wherever they stand in the data, before the white space is
            // trimmed.
            if (c != ',') {
                target += c;
            }
        }
        // Being a set, the result does not depend on the order in which the server lists its
        // records.
        targets.insert(GWTrimWhitespaceAndNewlines(target));
    }
    return targets;
}

std::optional<std::map<std::string, std::string>> KVNetworkDiagnostics::_txtAnswerStrings(
    const std::vector<std::string>& lines)
{
    // More than one line, or none, cannot be taken as the one expected record and counts as no
    // answer.
    if (lines.size() != 1) {
        return std::nullopt;
    }
    std::map<std::string, std::string> strings;
    const std::string data = split(lines.front(), '\t').back();
    // The strings stand quoted and separated by blanks: "A=00" "B=00" becomes A and B, each with
    // the value 00. A value that itself held a blank would be cut here.
    for (const auto& piece : split(data, ' ')) {
        std::string unquoted;
        for (char c : piece) {
            if (c != '"') {
                unquoted += c;
            }
        }
        auto parts = split(unquoted, '=');
        // A piece with no equals sign, or with more than one, is left out, so the comparison sees
        // that key as missing.
        if (parts.size() == 2) {
            strings[parts[0]] = parts[1];
        }
    }
    return strings;
}

void KVNetworkDiagnostics::testPTRQuery(const std::string& testName, const std::string& server,
                                        const std::string& port, const std::string& query,
                                        const std::set<std::string>& expect)
{
    for (const auto& set : kOptionSets) {
        std::printf("        PTR Query - %s (%s)... ", testName.c_str(), set.label);
        auto lines = KVDigQuery(server, port, query, "ptr", set.options);
        // Equality is strict both ways: one missing target or one extra target is a failure. The
        // earlier conditions protect the access to lines when the query gave no result.
        bool ok = lines && !lines->empty() && _ptrAnswerTargets(*lines) == expect;
        writeLine(ok ? "OK" : "Failed");
    }
}

void KVNetworkDiagnostics::testTXTQuery(const std::string& testName, const std::string& server,
                                        const std::string& port, const std::string& query,
                                        const std::map<std::string, std::string>& expect)
{
    for (const auto& set : kOptionSets) {
        std::printf("        TXT Query - %s (%s)... ", testName.c_str(), set.label);
        auto lines = KVDigQuery(server, port, query, "txt", set.options);
        // A failed query and an answer that is not a single line both end up without a value and
        // print Failed.
        auto strings = lines ? _txtAnswerStrings(*lines) : std::nullopt;
        writeLine(strings && *strings == expect ? "OK" : "Failed");
    }
}
