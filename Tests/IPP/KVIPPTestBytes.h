/*
 * Builds raw message octets through chained calls: the appending calls add to one vector and
 * return the same object, so the order of calls is the order on the wire. Wider numbers are split
 * down to u8, high part first, which makes them big-endian. No call checks what it is given, so a
 * fixture may just as well be cut short or malformed. Beside the builder stand a gate to test-only
 * members and the printers for failure messages.
 */
#pragma once

// Builds IPP message octets for decoder and encoder fixtures.

#include "KVIPPPacket.h"
#include "KVIPPPacketDecoding.h"
#include "KVMutableIPPPacket.h"

#include <cstdint>
#include <ostream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// What only tests may reach of the codec's classes.
struct KVIPPTesting {
    static void setNextRequestId(int32_t next) { KVMutableIPPPacket::_setNextRequestId(next); }
    static uint64_t refusedInputDumps() { return KVIPPPacketDecoding::_refusedInputDumps(); }
};

class KVIPPTestBytes {
public:
    KVIPPTestBytes() = default;

    KVIPPTestBytes& u8(unsigned value)
    {
        // The cast keeps the low eight bits, and u16 relies on that: 0x0102 gives 0x01 from the
        // shift, then 0x02.
        _b.push_back(static_cast<uint8_t>(value));
        return *this;
    }
    KVIPPTestBytes& u16(unsigned value) { return u8(value >> 8).u8(value); }
    KVIPPTestBytes& u32(uint32_t value) { return u16(value >> 16).u16(value & 0xFFFF); }
    KVIPPTestBytes& raw(std::string_view text)
    {
        _b.insert(_b.end(), text.begin(), text.end());
        return *this;
    }
    KVIPPTestBytes& raw(std::initializer_list<unsigned> octets)
    {
        for (unsigned o : octets)
            u8(o);
        return *this;
    }
    KVIPPTestBytes& bytes(const std::vector<uint8_t>& octets)
    {
        _b.insert(_b.end(), octets.begin(), octets.end());
        return *this;
    }
    // A length-prefixed field.
    KVIPPTestBytes& field(std::string_view text) { return u16(static_cast<unsigned>(text.size())).raw(text); }

    // With the defaults the eight octets are 02 00 00 00 00 00 00 01.
    KVIPPTestBytes& header(unsigned major = 2, unsigned minor = 0, unsigned opcode = 0, uint32_t requestId = 1)
    {
        return u8(major).u8(minor).u16(opcode).u32(requestId);
    }
    // value-tag, name, value
    KVIPPTestBytes& attr(unsigned tag, std::string_view name, std::string_view value)
    {
        return u8(tag).field(name).field(value);
    }
    KVIPPTestBytes& integer(unsigned tag, std::string_view name, int32_t value)
    {
        // The length is fixed at 4, and the unsigned cast keeps the two's complement bits, so -1
        // becomes FF FF FF FF.
        return u8(tag).field(name).u16(4).u32(static_cast<uint32_t>(value));
    }
    // An additional value: tag, name-length 0, value.
    KVIPPTestBytes& more(unsigned tag, std::string_view value) { return u8(tag).u16(0).field(value); }
    // The operation group with the two attributes every message starts with.
    KVIPPTestBytes& required(std::string_view charset = "utf-8", std::string_view language = "en")
    {
        return u8(0x01).attr(0x47, "attributes-charset", charset).attr(0x48, "attributes-natural-language", language);
    }
    KVIPPTestBytes& end() { return u8(0x03); }

    const std::vector<uint8_t>& data() const { return _b; }
    // Lets a chain stand where a vector is expected; the reference lasts only as long as the
    // builder.
    operator const std::vector<uint8_t>&() const { return _b; }

private:
    std::vector<uint8_t> _b;
};

// Readable failure messages for packets and values.
inline void PrintTo(const KVIPPPacket& packet, std::ostream* os)
{
    *os << packet.description();
}
inline void PrintTo(const KVIPPValue& value, std::ostream* os)
{
    *os << value.description();
}
