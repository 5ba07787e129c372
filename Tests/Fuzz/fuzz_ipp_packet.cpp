// The IPP decoder over any bytes, as a request and as a reply. Whatever
// decodes without error must encode and decode again to an equal packet,
// but for what encoding leaves out on purpose: attributes with an empty name
// (a name-length of 0 marks another value of the attribute before), and a
// name with language too long to write back. Nor is a
// message that declares ISO-8859-1 compared: its texts are written back in
// UTF-8 under the charset it declared, as encoding always does.

#include <cstring>

#include "KVFuzzSupport.h"
#include "KVIPPPacketDecoding.h"
#include "KVIPPPacketEncoding.h"
#include "KVMutableIPPPacket.h"

namespace {

// The check that decoding makes once it has read the end tag.
bool opensWithTheRequiredAttributes(const KVIPPPacket& packet)
{
    auto it = packet.begin();
    const char* keys[] = {nullptr, "attributes-charset", "attributes-natural-language"};
    const int32_t tags[] = {0, kIPPTagCharset, kIPPTagNaturalLanguage};
    for (int i = 0; i < 3; ++i, ++it) {
        if (it == packet.end() || it->tag() != tags[i])
            return false;
        if (i > 0 && (it->group() != kIPPGroupOperation || it->key() != keys[i]))
            return false;
    }
    return true;
}

// A name with language whose parts each fit a length field but not one
// value together: the reader passes over the value's own length, the writer
// writes such a name empty.
bool holdsANameTooLongToWriteBack(const KVIPPPacket& packet)
{
    for (const KVIPPAttribute& attribute : packet) {
        for (const KVIPPValue& value : attribute.values()) {
            if (value.isNameWithLanguage()) {
                const KVIPPNameWithLanguage& n = value.nameWithLanguageValue();
                if (4 + n.name().value_or("").size() + n.language().value_or("").size() > 0x7FFF)
                    return true;
            } else if (value.isCollection() && value.collectionValue()
                       && holdsANameTooLongToWriteBack(*value.collectionValue())) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KVFuzzEnableLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (bool isReply : {false, true}) {
        KVIPPError error = -1;
        auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(std::span<const uint8_t>(data, size), isReply,
                                                                        &error);
        KV_FUZZ_REQUIRE(packet != nullptr);
        (void)packet->description();
        if (error != kIPPErrorNone || memmem(data, size, "iso-8859-1", 10) != nullptr
            || holdsANameTooLongToWriteBack(*packet))
            continue;
        auto encoded = KVIPPPacketEncoding::dataRepresentationWithPayload(*packet, true);
        KV_FUZZ_REQUIRE(encoded.has_value());
        KVIPPError again = -1;
        auto decoded = KVIPPPacketDecoding::packetWithDataRepresentation(*encoded, isReply, &again);
        // What was written: a message that ended early is accepted as it is,
        // so its first attribute may be one without a name, which is not.
        auto expected = packet->mutableCopy();
        expected->removeAttributesForKey("");
        if (!opensWithTheRequiredAttributes(*expected)) {
            KV_FUZZ_REQUIRE(again == kIPPErrorNonCompliantPacket);
            continue;
        }
        KV_FUZZ_REQUIRE(again == kIPPErrorNone);
        if (!(*decoded == *expected)) {
            std::fprintf(stderr, "decoded:\n%s\nencoded and decoded again:\n%s\n", expected->description().c_str(),
                         decoded->description().c_str());
            KVFuzzPropertyFailed("*decoded == *packet");
        }
    }
    return 0;
}
