#pragma once

// Writing of request and reply packets as IPP messages (RFC 8010 section 3,
// collections as in RFC 3382). Texts are always written as UTF-8.

#include "KVIPPPacket.h"

#include <cstdint>
#include <optional>
#include <vector>

class KVIPPPacketEncoding {
public:
    KVIPPPacketEncoding() = delete;

    // The message octets, the payload after them when asked for; none for a
    // collection.
    static std::optional<std::vector<uint8_t>> dataRepresentationWithPayload(const KVIPPPacket& packet,
                                                                             bool withPayload);
};
