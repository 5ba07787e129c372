#pragma once

// An append-only buffer for the big-endian integers and length-prefixed
// fields of the IPP encoding.

#include <cstdint>
#include <string_view>
#include <vector>

class KVIPPWriteStream {
public:
    KVIPPWriteStream() = default;

    void writeUInt8(uint8_t value) { _data.push_back(value); }
    void writeUInt16(uint16_t value)
    {
        uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        _data.insert(_data.end(), bytes, bytes + 2);
    }
    void writeUInt32(uint32_t value)
    {
        uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        _data.insert(_data.end(), bytes, bytes + 4);
    }
    void writeData(const uint8_t* bytes, size_t length) { _data.insert(_data.end(), bytes, bytes + length); }
    void writeData(const std::vector<uint8_t>& bytes) { writeData(bytes.data(), bytes.size()); }

    // A two-octet length and the text's octets. Refuses (writes nothing and
    // returns false) a text that is not valid UTF-8 or longer than 32767
    // octets, which no reader could take back.
    bool writeLengthPrefixedString(std::string_view text);

    const std::vector<uint8_t>& data() const { return _data; }
    std::vector<uint8_t>&& takeData() { return std::move(_data); }
    void reserve(size_t capacity) { _data.reserve(capacity); }

private:
    std::vector<uint8_t> _data;
};

// True when the octets are well-formed UTF-8.
bool KVIPPIsValidUTF8(const char* bytes, size_t length);
