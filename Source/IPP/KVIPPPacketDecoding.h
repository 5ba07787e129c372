#pragma once

// Reading of IPP messages (RFC 8010 section 3, collections as in RFC 3382).
//
// Decoding a CUPS job control file and printing it:
//     KVIPPError error;
//     auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(bytes, true, &error);
//     std::string text = packet->sortedDescription();
// A packet whose decoding failed is still returned with what was read.

#include "KVIPPPacket.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where one decoded value lies in the octets of its message, so that a caller
// can overwrite it in place (a secret with asterisks, say) and keep a message
// that decodes as before.
struct KVIPPValueSpan {
    // Its attribute's key: inside a collection, the member's name.
    std::string key;
    // The tag it was decoded with, its attribute's first.
    int32_t tag = 0;
    // 0 in the message, one more for each collection around it.
    int depth = 0;
    // Its attribute, numbered from 0 in reading order (members included), its
    // place among that attribute's values and their number.
    size_t attribute = 0;
    size_t index = 0;
    size_t valueCount = 0;
    // The octets after its value-length. A collection's are its own value
    // (normally none); its members have spans of their own.
    size_t offset = 0;
    size_t length = 0;
    // The octets of its text or byte string: all of the value, but only the
    // text after the language for a text or name with language; none (length
    // 0) for numbers, dates and the other kinds.
    size_t textOffset = 0;
    size_t textLength = 0;
};

struct KVIPPValueSpans {
    // One for every value of the packet decoded, collection members
    // included, in the order they were read.
    std::vector<KVIPPValueSpan> values;
    // The octets before this offset are the header, group tags, attributes
    // whose values are all in `values`, and the end-of-attributes tag; what
    // follows is payload, or what could not be decoded.
    size_t decodedLength = 0;
};

class KVIPPPacketDecoding {
public:
    KVIPPPacketDecoding() = delete;

    // Decodes one message. Always returns a packet; the result code goes to
    // error when one is given.
    static std::shared_ptr<KVIPPPacket> packetWithDataRepresentation(std::span<const uint8_t> bytes, bool isReply,
                                                                     KVIPPError* error = nullptr);
    // The same for octets held in a string (a file read as text).
    static std::shared_ptr<KVIPPPacket> packetWithDataRepresentation(std::string_view bytes, bool isReply,
                                                                     KVIPPError* error = nullptr)
    {
        return packetWithDataRepresentation(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), isReply, error);
    }

    // The same decoding, also telling where each value lies in the octets.
    // The plain decoding above does none of this work.
    static std::shared_ptr<KVIPPPacket> packetWithDataRepresentation(std::span<const uint8_t> bytes, bool isReply,
                                                                     KVIPPValueSpans& spans,
                                                                     KVIPPError* error = nullptr);
    static std::shared_ptr<KVIPPPacket> packetWithDataRepresentation(std::string_view bytes, bool isReply,
                                                                     KVIPPValueSpans& spans,
                                                                     KVIPPError* error = nullptr)
    {
        return packetWithDataRepresentation(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), isReply, spans,
            error);
    }

private:
    // The tests' way to the count below (Tests/IPP/KVIPPTestBytes.h).
    friend struct KVIPPTesting;

    // How many refused inputs were dumped, masked, into a failure line.
    static uint64_t _refusedInputDumps();
};
