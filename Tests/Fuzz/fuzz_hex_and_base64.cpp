// Hexadecimal and Base64 decoding over any text; what decodes encodes and
// decodes back to the same bytes.

#include "GWDataEncoding.h"
#include "KVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    if (std::optional<GWBytes> bytes = GWHexDecode(text); bytes && !bytes->empty()) {
        std::optional<std::string> hex = GWHexEncode(*bytes);
        KV_FUZZ_REQUIRE(hex.has_value());
        KV_FUZZ_REQUIRE(GWHexDecode(*hex) == bytes);
    }
    if (std::optional<GWBytes> bytes = GWBase64Decode(text); bytes && !bytes->empty()) {
        std::optional<std::string> base64 = GWBase64Encode(*bytes);
        KV_FUZZ_REQUIRE(base64.has_value());
        KV_FUZZ_REQUIRE(GWBase64Decode(*base64) == bytes);
    }
    return 0;
}
