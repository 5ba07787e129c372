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
constexpr OptionSet kOptionSets[] = {
    {"TCP", KVDigQueryTCP},
    {"EDNS0", KVDigQueryUDPOnly | KVDigQueryEDNS0},
};

std::string stringSetting(const char* key, const char* fallback)
{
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

    testPTRQuery("Standard", server, "53", "ptr.v1.diag.test." + zone, targets(16));
    testTXTQuery("Standard", server, "53", "txt.v1.diag.test." + zone, strings("A,B"));
    testPTRQuery("1K", server, "53", "ptr1k.v1.diag.test." + zone, targets(32));
    testTXTQuery("1K", server, "53", "txt1k.v1.diag.test." + zone, strings("A,B,C,D,E,F"));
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

void KVNetworkDiagnostics::testPTRQuery(const std::string& testName, const std::string& server,
                                        const std::string& port, const std::string& query,
                                        const std::set<std::string>& expect)
{
    // Each line is written whole once its query is answered: the survey's
    // callbacks write while the query runs, and their lines come before it.
    for (const auto& set : kOptionSets) {
        auto lines = KVDigQuery(server, port, query, "ptr", set.options);
        bool ok = lines && !lines->empty() && _ptrAnswerTargets(*lines) == expect;
        std::printf("        PTR Query - %s (%s)... %s\n", testName.c_str(), set.label, ok ? "OK" : "Failed");
    }
}

void KVNetworkDiagnostics::testTXTQuery(const std::string& testName, const std::string& server,
                                        const std::string& port, const std::string& query,
                                        const std::map<std::string, std::string>& expect)
{
    for (const auto& set : kOptionSets) {
        auto lines = KVDigQuery(server, port, query, "txt", set.options);
        auto strings = lines ? _txtAnswerStrings(*lines) : std::nullopt;
        std::printf("        TXT Query - %s (%s)... %s\n", testName.c_str(), set.label,
                    strings && *strings == expect ? "OK" : "Failed");
    }
}
