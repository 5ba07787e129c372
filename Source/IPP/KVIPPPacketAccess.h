/*
 * Stateless forwarders through which the decoder fills a packet and the encoder reads its entries
 * and writes octets into room the stream hands out.
 */
#pragma once

// The packet internals that the decoder and the encoder work on, and nothing
// else: only KVIPPPacketDecoding.cpp and KVIPPPacketEncoding.cpp include this.

#include "KVIPPPacket.h"
#include "KVIPPWriteStream.h"

class KVIPPPacketAccess {
public:
    using Entry = KVIPPPacket::Entry;

    // Decoding.
    static void setPacketType(KVIPPPacket& packet, KVIPPPacketType type) { packet._packetType = type; }
    // Affects only text and name values read afterwards, so the decoder calls it as soon as it has
    // attributes-charset.
    static void setTextAndNameEncoding(KVIPPPacket& packet, KVIPPTextEncoding encoding)
    {
        packet._textAndNameEncoding = encoding;
    }
    static void setCurrentGroup(KVIPPPacket& packet, int32_t group) { packet._currentGroup = group; }
    static int nestingDepth(const KVIPPPacket& packet) { return packet._nestingDepth; }
    // Set to the parent's depth plus one before members are read; a parent at 64 gets no further
    // level.
    static void setNestingDepth(KVIPPPacket& packet, int depth) { packet._nestingDepth = depth; }
    // A 320-octet message reserves 64 entries but 320 / 16 = 20 keys.
    static void reserve(KVIPPPacket& packet, size_t entries, size_t keys)
    {
        packet._attrs.reserve(entries);
        packet._index.reserve(keys);
    }
    static Entry addGroupSeparator(KVIPPPacket& packet, int32_t group) { return packet._addGroupSeparator(group); }
    static Entry addDecodedValues(KVIPPPacket& packet, KVIPPValueList&& values, std::string&& key, int32_t tag)
    {
        return packet._addDecodedValues(std::move(values), std::move(key), tag);
    }

    // Encoding.
    static const std::vector<Entry>& entries(const KVIPPPacket& packet) { return packet._attrs; }
    // The encoder adds 9 to this: 8 header octets and the end tag.
    static size_t entriesEncodedLength(const KVIPPPacket& packet) { return packet._entriesEncodedLength; }
    static bool isKnownEncodable(const KVIPPAttribute& attribute) { return attribute._isKnownEncodable(); }
    // Callers fill all n octets before using the stream again.
    static uint8_t* room(KVIPPWriteStream& stream, size_t n) { return stream._room(n); }
    static void writeTrustedString(KVIPPWriteStream& stream, std::string_view text)
    {
        stream._writeTrustedString(text);
    }
    static void copy(uint8_t* to, const uint8_t* from, size_t n) { KVIPPWriteStream::_copy(to, from, n); }
};
