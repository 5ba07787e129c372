// os-release reading over any text: every key read stands, with "=" right
// after it, at the start of a line of the text (blanks aside), once. Then the
// input's lines, up to eight, are written after the text again as values of
// keys of their own, each quoted in a way the fuzzer chooses: in double
// quotes with its escapes, in single quotes when it holds none, or bare
// when it is a plain word. Each reads back as the line it was, and every
// key of the text alone keeps the value it had.

#include <string>
#include <vector>

#include "GWOSRelease.h"
#include "KVFuzzSupport.h"

namespace {

std::string_view trimmedLine(std::string_view line)
{
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
        line.remove_prefix(1);
    return line;
}

bool isAssignedOnALine(std::string_view text, const std::string& key)
{
    const std::string assignment = key + "=";
    for (;;) {
        const size_t end = text.find('\n');
        if (trimmedLine(text.substr(0, end)).starts_with(assignment))
            return true;
        if (end == std::string_view::npos)
            return false;
        text.remove_prefix(end + 1);
    }
}

bool isPlainWord(std::string_view value)
{
    for (char c : value) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    }
    return true;
}

std::string quoted(std::string_view value, size_t style)
{
    if (style == 2 && isPlainWord(value))
        return std::string(value);
    if (style == 1 && value.find('\'') == std::string_view::npos)
        return "'" + std::string(value) + "'";
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    const GWOSRelease release = GWOSRelease::fromString(text);
    for (size_t i = 0; i < release.values().size(); ++i) {
        const auto& [key, value] = release.values()[i];
        KV_FUZZ_REQUIRE(isAssignedOnALine(text, key));
        for (size_t j = 0; j < i; ++j)
            KV_FUZZ_REQUIRE(release.values()[j].first != key);
        KV_FUZZ_REQUIRE(release.value(key) == value);
    }

    std::string written(text);
    std::vector<std::pair<std::string, std::string>> planted;
    std::string_view rest = text;
    const size_t style = KVFuzzChoice(data, size, 0, 65535);
    while (planted.size() < 8 && !rest.empty()) {
        const size_t end = rest.find('\n');
        std::string key = "KV_FUZZ_LINE_" + std::to_string(planted.size());
        std::string value(rest.substr(0, end));
        written += "\n" + key + "=" + quoted(value, (style >> (2 * planted.size())) % 3);
        planted.emplace_back(std::move(key), std::move(value));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const GWOSRelease again = GWOSRelease::fromString(written);
    for (const auto& [key, value] : planted)
        KV_FUZZ_REQUIRE(again.value(key) == value);
    for (const auto& [key, value] : release.values()) {
        if (!key.starts_with("KV_FUZZ_LINE_"))
            KV_FUZZ_REQUIRE(again.value(key) == value);
    }
    return 0;
}
