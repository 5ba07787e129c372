// DNS-SD TXT records and the service names that come with them, which any
// host on the LAN chooses, and the network report's block of such a
// service. The input is a length byte, that many bytes of name (also the
// host name), then the TXT record data.
//
// A dictionary decoded from the data decodes to itself again once written
// back as its "key=value" and "key" strings; data made of whole length-
// prefixed strings always decodes, each key to the value of its first
// string. Every text the host chose shows in the report with no control
// character or line break, as valid UTF-8, and turns back into the host's
// own text, so the service's block is exactly its heading and one line per
// key: the host can write no lines of its own into the report.

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "GWNetService.h"
#include "GWStrings.h"
#include "KVFuzzSupport.h"
#include "KVNetworkDiagnostics.h"

namespace {

using Bytes = GWNetService::Bytes;

// The host's text back from the report's: "\\" for a backslash and "\DDD"
// (three decimal digits) for one byte; none when an escape is malformed.
std::optional<std::string> unescaped(std::string_view shown)
{
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::string text;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            text += shown[i];
            continue;
        }
        if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            text += '\\';
            ++i;
            continue;
        }
        if (shown.size() - (i + 1) < 3 || !isDigit(shown[i + 1]) || !isDigit(shown[i + 2]) || !isDigit(shown[i + 3]))
            return std::nullopt;
        const int value = (shown[i + 1] - '0') * 100 + (shown[i + 2] - '0') * 10 + (shown[i + 3] - '0');
        if (value > 255)
            return std::nullopt;
        text += static_cast<char>(value);
        i += 3;
    }
    return text;
}

// What the report promises of a text a host chose.
void requireShownSafely(std::string_view text)
{
    const std::string shown = KVNetworkDiagnostics::_reportText(text);
    KV_FUZZ_REQUIRE(GWIsValidUTF8(shown));
    for (size_t i = 0; i < shown.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        KV_FUZZ_REQUIRE(c >= 0x20 && c != 0x7F);
        // U+0080..U+009F (C1), U+2028 and U+2029 in UTF-8.
        KV_FUZZ_REQUIRE(!(c == 0xC2 && static_cast<unsigned char>(shown[i + 1]) < 0xA0));
        KV_FUZZ_REQUIRE(shown.compare(i, 3, "\xE2\x80\xA8") != 0 && shown.compare(i, 3, "\xE2\x80\xA9") != 0);
        // The bidirectional embeddings and overrides (U+202A..U+202E) and
        // isolates (U+2066..U+2069).
        if (c == 0xE2 && i + 2 < shown.size()) {
            const unsigned char second = static_cast<unsigned char>(shown[i + 1]);
            const unsigned char third = static_cast<unsigned char>(shown[i + 2]);
            KV_FUZZ_REQUIRE(!(second == 0x80 && third >= 0xAA && third <= 0xAE));
            KV_FUZZ_REQUIRE(!(second == 0x81 && third >= 0xA6 && third <= 0xA9));
        }
    }
    KV_FUZZ_REQUIRE(unescaped(shown) == std::string(text));
}

// Standard output goes to a memory file, so that the report's block can be read back.
int gReport = -1;

std::string dumpOf(const std::shared_ptr<GWNetService>& service)
{
    std::fflush(stdout);
    std::rewind(stdout);
    KV_FUZZ_REQUIRE(ftruncate(gReport, 0) == 0);
    KVNetworkDiagnostics diagnostics;
    diagnostics.dumpResolvedService(service);
    std::fflush(stdout);
    std::string out(static_cast<size_t>(lseek(gReport, 0, SEEK_CUR)), '\0');
    KV_FUZZ_REQUIRE(pread(gReport, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
    return out;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    KV_FUZZ_REQUIRE(start == text.size());
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gReport = memfd_create("report", 0);
    if (gReport < 0 || dup2(gReport, STDOUT_FILENO) < 0)
        KVFuzzPropertyFailed("standard output goes to a memory file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    requireShownSafely(KVFuzzText(data, size));
    if (size == 0)
        return 0;
    const size_t nameSize = std::min<size_t>(data[0], size - 1);
    const std::string name(KVFuzzText(data + 1, nameSize));
    const Bytes txt(data + 1 + nameSize, data + size);

    // Whether the data is whole strings, and the value of each key's first one.
    bool whole = true;
    std::map<std::string, std::optional<std::string>> firsts;
    for (size_t offset = 0; offset < txt.size(); offset += 1 + txt[offset]) {
        if (txt[offset] > txt.size() - offset - 1) {
            whole = false;
            break;
        }
        const std::string entry(reinterpret_cast<const char*>(&txt[offset + 1]), txt[offset]);
        const size_t equals = entry.find('=');
        const std::string key = entry.substr(0, equals);
        if (!key.empty() && !firsts.contains(key))
            firsts[key] = equals == std::string::npos ? std::nullopt : std::optional(entry.substr(equals + 1));
    }

    const std::optional<GWNetService::TXTDictionary> dictionary = GWNetService::dictionaryFromTXTRecordData(txt);
    KV_FUZZ_REQUIRE(dictionary.has_value() == whole);
    if (dictionary) {
        KV_FUZZ_REQUIRE(dictionary->size() == firsts.size());
        std::vector<std::string> strings;
        for (const auto& [key, value] : *dictionary) {
            const auto first = firsts.find(key);
            KV_FUZZ_REQUIRE(first != firsts.end());
            KV_FUZZ_REQUIRE(value.has_value() == first->second.has_value());
            KV_FUZZ_REQUIRE(!value || std::string(value->begin(), value->end()) == *first->second);
            strings.push_back(value ? key + "=" + std::string(value->begin(), value->end()) : key);
        }
        KV_FUZZ_REQUIRE(GWNetService::dictionaryFromTXTRecordData(GWNetService::dataFromTXTStrings(strings)) ==
                        dictionary);
    }

    auto service = std::make_shared<GWNetService>("local.", "_ipp._tcp.", name);
    service->_setResolvedValuesForTesting(name, 631, {}, txt);
    const std::vector<std::string> lines = linesOf(dumpOf(service));
    KV_FUZZ_REQUIRE(lines.size() == 2 + (dictionary ? dictionary->size() : 0));
    KV_FUZZ_REQUIRE(lines[0].empty());
    requireShownSafely(name);
    const std::string shownName = KVNetworkDiagnostics::_reportText(name);
    KV_FUZZ_REQUIRE(lines[1] == "resolved service: local. _ipp._tcp. \"" + shownName + "\" [" + shownName + "]");
    auto key = dictionary ? dictionary->begin() : GWNetService::TXTDictionary::const_iterator();
    for (size_t i = 2; i < lines.size(); ++i, ++key) {
        // A key holds no "=", so the first " = " ends it.
        const std::string& line = lines[i];
        const size_t equals = line.find(" = ");
        KV_FUZZ_REQUIRE(line.starts_with("          ") && equals != std::string::npos);
        KV_FUZZ_REQUIRE(unescaped(std::string_view(line).substr(10, equals - 10)) == key->first);
        const std::string_view shown = std::string_view(line).substr(equals + 3);
        const std::string value = key->second ? std::string(key->second->begin(), key->second->end()) : "";
        if (key->second && GWIsValidUTF8(value))
            KV_FUZZ_REQUIRE(unescaped(shown) == value);
        else
            KV_FUZZ_REQUIRE(shown == "<null>");
        requireShownSafely(key->first);
        requireShownSafely(value);
    }
    return 0;
}
