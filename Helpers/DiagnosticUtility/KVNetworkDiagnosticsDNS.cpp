#include "KVNetworkDiagnostics.h"

#include "GWStrings.h"
#include "GWUserDefaults.h"
#include "KVDigQuery.h"
#include "KVDigQueryRunner.h"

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

// The record data of an answer line of the given type: the text after the
// type field. dig separates its columns with tabs and with blanks (a blank
// alone after an owner name that outgrows its column), so any white space
// counts; the first field is the owner name, never the type.
std::optional<std::string_view> recordData(std::string_view line, std::string_view type)
{
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    size_t i = 0;
    for (bool owner = true; i < line.size(); owner = false) {
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) {
            ++i;
        }
        if (!owner && line.substr(start, i - start) == type && i < line.size()) {
            return line.substr(i + 1);
        }
    }
    return std::nullopt;
}

// The character strings of TXT record data in dig's form: each in double
// quotes, separated by blanks, where a backslash takes the next character as
// it is or, before three digits, stands for the byte of that decimal value.
// None when the data is not in that form. Blanks inside a string belong to
// it, so one string never passes for two.
std::optional<std::vector<std::string>> txtCharacterStrings(std::string_view data)
{
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::vector<std::string> strings;
    size_t i = 0;
    while (true) {
        while (i < data.size() && (data[i] == ' ' || data[i] == '\t')) {
            ++i;
        }
        if (i == data.size()) {
            return strings;
        }
        if (data[i] != '"') {
            return std::nullopt;
        }
        std::string text;
        for (++i; i < data.size() && data[i] != '"'; ++i) {
            if (data[i] != '\\') {
                text += data[i];
            } else if (i + 3 < data.size() && isDigit(data[i + 1]) && isDigit(data[i + 2]) && isDigit(data[i + 3])) {
                int value = (data[i + 1] - '0') * 100 + (data[i + 2] - '0') * 10 + (data[i + 3] - '0');
                if (value > 255) {
                    return std::nullopt;
                }
                text += static_cast<char>(value);
                i += 3;
            } else if (++i < data.size()) {
                text += data[i];
            }
        }
        if (i >= data.size()) {
            return std::nullopt;
        }
        ++i;
        if (i < data.size() && data[i] != ' ' && data[i] != '\t') {
            return std::nullopt;
        }
        strings.push_back(std::move(text));
    }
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

namespace {

// One of the four tests of a server's block: the record asked for and what
// it must hold (the PTR targets, or the TXT strings).
struct ServerTest {
    const char* testName;
    std::string query;
    std::optional<std::set<std::string>> targets;
    std::map<std::string, std::string> strings;
};

// The tests of a block, in their order.
std::vector<ServerTest> serverTests()
{
    const std::string zone = KVNetworkDiagnostics::diagnosticTestZone();
    auto targets = [&](int count) {
        std::set<std::string> expect;
        char buffer[32];
        for (int n = 1; n <= count; ++n) {
            std::snprintf(buffer, sizeof buffer, "%02d.00000000%02d.", n, n);
            expect.insert(buffer + zone + ".");
        }
        return expect;
    };
    auto strings = [](std::string_view keys) {
        std::map<std::string, std::string> expect;
        for (const auto& key : split(keys, ',')) {
            expect[key] = std::string(200, '0');
        }
        return expect;
    };
    return {
        {"Standard", "ptr.v1.diag.test." + zone, targets(16), {}},
        {"Standard", "txt.v1.diag.test." + zone, std::nullopt, strings("A,B")},
        {"1K", "ptr1k.v1.diag.test." + zone, targets(32), {}},
        {"1K", "txt1k.v1.diag.test." + zone, std::nullopt, strings("A,B,C,D,E,F")},
    };
}

constexpr const char* kTestPort = "53";

}  // namespace

void KVNetworkDiagnostics::_startDNSServerTest(KVDigQueryRunner& queries, const std::string& server)
{
    for (const auto& test : serverTests()) {
        for (const auto& set : kOptionSets) {
            queries.start({server, std::string(kTestPort), test.query, test.targets ? "ptr" : "txt", set.options});
        }
    }
}

void KVNetworkDiagnostics::testDNSServer(KVDigQueryRunner& queries, const std::string& server)
{
    std::printf("\n    Testing %s...\n", server.c_str());
    for (const auto& test : serverTests()) {
        if (test.targets) {
            testPTRQuery(queries, test.testName, server, kTestPort, test.query, *test.targets);
        } else {
            testTXTQuery(queries, test.testName, server, kTestPort, test.query, test.strings);
        }
    }
}

std::optional<std::string> KVNetworkDiagnostics::_answerData(std::string_view line, std::string_view type)
{
    auto data = recordData(line, type);
    if (!data) {
        return std::nullopt;
    }
    return GWTrimWhitespaceAndNewlines(std::string(*data));
}

std::set<std::string> KVNetworkDiagnostics::_ptrAnswerTargets(const std::vector<std::string>& lines)
{
    std::set<std::string> targets;
    for (const auto& line : lines) {
        auto data = recordData(line, "PTR");
        if (!data) {
            continue;
        }
        std::string target;
        for (char c : *data) {
            if (c != ',') {
                target += c;
            }
        }
        targets.insert(GWTrimWhitespaceAndNewlines(target));
    }
    return targets;
}

std::optional<std::map<std::string, std::string>> KVNetworkDiagnostics::_txtAnswerStrings(
    const std::vector<std::string>& lines)
{
    if (lines.size() != 1) {
        return std::nullopt;
    }
    auto data = recordData(lines.front(), "TXT");
    auto pieces = data ? txtCharacterStrings(*data) : std::nullopt;
    if (!pieces) {
        return std::nullopt;
    }
    // The record is the expected one only when every string is one pair with
    // a key of its own: an extra, empty or repeated string makes it another.
    std::map<std::string, std::string> strings;
    for (const auto& piece : *pieces) {
        auto parts = split(piece, '=');
        if (parts.size() != 2 || !strings.emplace(parts[0], parts[1]).second) {
            return std::nullopt;
        }
    }
    return strings;
}

// Each line is written whole once its answer is in, so that nothing written
// while the answer is awaited (a survey callback's line) lands inside it.
void KVNetworkDiagnostics::testPTRQuery(KVDigQueryRunner& queries, const std::string& testName,
                                        const std::string& server, const std::string& port, const std::string& query,
                                        const std::set<std::string>& expect)
{
    for (const auto& set : kOptionSets) {
        const auto& lines = queries.answer({server, port, query, "ptr", set.options});
        bool ok = lines && !lines->empty() && _ptrAnswerTargets(*lines) == expect;
        std::printf("        PTR Query - %s (%s)... %s\n", testName.c_str(), set.label, ok ? "OK" : "Failed");
    }
}

void KVNetworkDiagnostics::testTXTQuery(KVDigQueryRunner& queries, const std::string& testName,
                                        const std::string& server, const std::string& port, const std::string& query,
                                        const std::map<std::string, std::string>& expect)
{
    for (const auto& set : kOptionSets) {
        const auto& lines = queries.answer({server, port, query, "txt", set.options});
        auto strings = lines ? _txtAnswerStrings(*lines) : std::nullopt;
        std::printf("        TXT Query - %s (%s)... %s\n", testName.c_str(), set.label,
                    strings && *strings == expect ? "OK" : "Failed");
    }
}
