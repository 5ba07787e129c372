// The router's hardware address in the output of arp, whose line for the
// router holds what the router answered. Of a UTF-8 output (the report
// takes no other) it is exactly the 17 characters that follow the first
// "at ", and none when fewer follow; of any other bytes it still begins
// right after that "at ".

#include <string>

#include "GWStrings.h"
#include "KVFuzzSupport.h"
#include "KVNetworkDiagnostics.h"

namespace {

size_t charactersIn(std::string_view text)
{
    size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string output(KVFuzzText(data, size));
    const std::optional<std::string> mac = KVNetworkDiagnostics::_routerMAC(output);
    KV_FUZZ_REQUIRE(!KVNetworkDiagnostics::_routerMAC(std::nullopt));
    const size_t at = output.find("at ");
    if (at == std::string::npos) {
        KV_FUZZ_REQUIRE(!mac);
        return 0;
    }
    const std::string_view after = std::string_view(output).substr(at + 3);
    if (mac)
        KV_FUZZ_REQUIRE(after.starts_with(*mac));
    if (!GWIsValidUTF8(output))
        return 0;
    KV_FUZZ_REQUIRE(mac.has_value() == (charactersIn(after) >= 17));
    if (mac) {
        KV_FUZZ_REQUIRE(charactersIn(*mac) == 17);
        KV_FUZZ_REQUIRE(GWIsValidUTF8(*mac));
    }
    return 0;
}
