// The lease file of dhclient, whose blocks hold what the LAN's DHCP server
// sent. The input is the interface's name, a zero byte, then the file's
// text (no zero byte: the interface is "eth0").
//
// The lease found is whole lines of the text (the last one given its line
// feed), opening with "lease {", closing with the first "}" line after that,
// and naming the interface; and it is the last such block: the text after
// it holds no other.

#include <cstring>
#include <string>

#include "GWNetworkStateStore.h"
#include "GWStrings.h"
#include "KVFuzzSupport.h"

namespace {

std::vector<std::string> linesOf(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.emplace_back(text.substr(start, end - start));
    KV_FUZZ_REQUIRE(start == text.size());
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const std::string interface = zero ? std::string(KVFuzzText(data, static_cast<size_t>(zero - data))) : "eth0";
    const size_t textStart = zero ? static_cast<size_t>(zero - data) + 1 : 0;
    const std::string text(KVFuzzText(data + textStart, size - textStart));

    const std::optional<std::string> lease = GWNetworkStateStore::lastDhclientLease(text, interface);
    if (!lease)
        return 0;
    const std::vector<std::string> lines = linesOf(*lease);
    KV_FUZZ_REQUIRE(lines.size() >= 2);
    KV_FUZZ_REQUIRE(GWTrimWhitespace(lines.front()) == "lease {");
    KV_FUZZ_REQUIRE(GWTrimWhitespace(lines.back()) == "}");
    bool named = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        KV_FUZZ_REQUIRE(i + 1 == lines.size() || GWTrimWhitespace(lines[i]) != "}");
        named = named || GWTrimWhitespace(lines[i]) == "interface \"" + interface + "\";";
    }
    KV_FUZZ_REQUIRE(named);

    // Where the block stands: the last place where it begins a line.
    const std::string ended = text.ends_with('\n') ? text : text + "\n";
    size_t at = ended.rfind(*lease);
    while (at != std::string::npos && at != 0 && ended[at - 1] != '\n')
        at = at == 0 ? std::string::npos : ended.rfind(*lease, at - 1);
    KV_FUZZ_REQUIRE(at != std::string::npos);
    KV_FUZZ_REQUIRE(!GWNetworkStateStore::lastDhclientLease(ended.substr(at + lease->size()), interface));
    return 0;
}
