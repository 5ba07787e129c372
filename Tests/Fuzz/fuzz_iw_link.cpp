// The wireless link's state as "iw dev IF link" prints it, whose network
// name and access point address the access point chooses. Each value comes
// from one line of the text: the BSSID is a word of a "Connected to" line,
// the SSID the rest of an "SSID: " line (blanks and tabs at its ends
// aside), the channel a number of the 2.4, 5 or 6 GHz band's for a
// "freq: " line. Lines are read each on its own, a later one winning: cut
// at a line feed, the text gives each value of its second part when that
// part has one, else that of its first part.

#include <string>

#include "GWNetworkStateStore.h"
#include "GWStrings.h"
#include "KVFuzzSupport.h"

namespace {

const char* const kKeys[] = {"BSSID", "SSID_STR", "CHANNEL"};

std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool someLine(std::string_view text, const auto& holds)
{
    for (std::string_view line : linesOf(text)) {
        if (holds(GWTrimWhitespace(line)))
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    const GWPlist values = GWNetworkStateStore::airPortFromIwLink(std::string(text));

    if (const GWPlist* bssid = values.objectForKey("BSSID")) {
        const std::string word = bssid->stringValue().value_or("");
        KV_FUZZ_REQUIRE(!word.empty() && word.find_first_of(" \t\n\v\f\r") == std::string::npos);
        KV_FUZZ_REQUIRE(someLine(text, [&](const std::string& line) {
            return line.starts_with("Connected to ") && line.find(word, 13) != std::string::npos;
        }));
    }
    if (const GWPlist* ssid = values.objectForKey("SSID_STR")) {
        const std::string name = ssid->stringValue().value_or("\n");
        KV_FUZZ_REQUIRE(name.find('\n') == std::string::npos);
        KV_FUZZ_REQUIRE(someLine(text, [&](const std::string& line) { return line == "SSID: " + name; }));
    }
    if (const GWPlist* channel = values.objectForKey("CHANNEL")) {
        const int64_t number = channel->integerValue().value_or(0);
        KV_FUZZ_REQUIRE(number >= 0 && number <= 233);
        KV_FUZZ_REQUIRE(someLine(text, [](const std::string& line) { return line.starts_with("freq: "); }));
    }

    const size_t cut = text.find('\n', text.size() / 2);
    if (cut == std::string_view::npos)
        return 0;
    const GWPlist first = GWNetworkStateStore::airPortFromIwLink(std::string(text.substr(0, cut)));
    const GWPlist second = GWNetworkStateStore::airPortFromIwLink(std::string(text.substr(cut + 1)));
    for (const char* key : kKeys) {
        const GWPlist* expected = second.objectForKey(key) ? second.objectForKey(key) : first.objectForKey(key);
        const GWPlist* found = values.objectForKey(key);
        KV_FUZZ_REQUIRE((expected == nullptr) == (found == nullptr));
        KV_FUZZ_REQUIRE(!found || *found == *expected);
    }
    return 0;
}
