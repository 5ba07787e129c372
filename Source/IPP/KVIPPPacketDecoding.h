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
#include <string_view>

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

private:
    // The tests' way to the count below (Tests/IPP/KVIPPTestBytes.h).
    friend struct KVIPPTesting;

    // How many refused inputs were dumped, masked, into a failure line.
    static uint64_t _refusedInputDumps();
};
