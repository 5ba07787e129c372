// Secrets masked in place in any bytes taken for a control file. The
// decoding that tells where values lie makes the packet the plain decoding
// makes, and every span lies within what it says it decoded. The masking
// keeps the message's length, and what it keeps is a message that decodes
// as the original did (same result, values in the same places), with every
// password value all asterisks, and nothing left for a second masking.

#include <algorithm>
#include <cctype>
#include <string>

#include "KVControlFileMasking.h"
#include "KVFuzzSupport.h"
#include "KVIPPPacketDecoding.h"

namespace {

bool isPasswordKey(std::string key)
{
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key == "job-password" || key == "document-password";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KVFuzzEnableLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string original(reinterpret_cast<const char*>(data), size);
    KVIPPValueSpans spans;
    KVIPPError spanned = -1;
    KVIPPError plain = -2;
    auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(original, true, spans, &spanned);
    auto plainPacket = KVIPPPacketDecoding::packetWithDataRepresentation(original, true, &plain);
    KV_FUZZ_REQUIRE(spanned == plain);
    KV_FUZZ_REQUIRE(*packet == *plainPacket);
    KV_FUZZ_REQUIRE(spans.decodedLength <= size);
    for (const auto& span : spans.values) {
        KV_FUZZ_REQUIRE(span.offset + span.length <= spans.decodedLength);
        KV_FUZZ_REQUIRE(span.index < span.valueCount);
        KV_FUZZ_REQUIRE(span.textLength == 0 || (span.textOffset >= span.offset &&
                                                 span.textOffset + span.textLength <= span.offset + span.length));
    }

    std::string message = original;
    const auto masking = KVControlFileMasking::maskSecrets(message);
    KV_FUZZ_REQUIRE(message.size() == original.size());
    KV_FUZZ_REQUIRE(masking.decodedLength == spans.decodedLength);
    if (!masking.intact)
        return 0;
    KVIPPValueSpans after;
    KVIPPError again = -1;
    KVIPPPacketDecoding::packetWithDataRepresentation(message, true, after, &again);
    KV_FUZZ_REQUIRE(again == spanned);
    KV_FUZZ_REQUIRE(after.values.size() == spans.values.size());
    for (size_t i = 0; i < after.values.size(); ++i) {
        const auto& span = after.values[i];
        KV_FUZZ_REQUIRE(span.offset == spans.values[i].offset && span.textOffset == spans.values[i].textOffset);
        if (isPasswordKey(span.key)) {
            KV_FUZZ_REQUIRE(std::all_of(message.begin() + static_cast<std::ptrdiff_t>(span.textOffset),
                                        message.begin() + static_cast<std::ptrdiff_t>(span.textOffset + span.textLength),
                                        [](char c) { return c == '*'; }));
        }
    }
    std::string twice = message;
    KV_FUZZ_REQUIRE(KVControlFileMasking::maskSecrets(twice).findings.empty());
    KV_FUZZ_REQUIRE(twice == message);
    return 0;
}
