#pragma once

// An append-only buffer for the big-endian integers and length-prefixed
// fields of the IPP encoding.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

class KVIPPPacketAccess;

class KVIPPWriteStream {
public:
    KVIPPWriteStream() = default;

    void writeUInt8(uint8_t value) { *_room(1) = value; }
    void writeUInt16(uint16_t value)
    {
        uint8_t* p = _room(2);
        p[0] = static_cast<uint8_t>(value >> 8);
        p[1] = static_cast<uint8_t>(value);
    }
    void writeUInt32(uint32_t value)
    {
        uint8_t* p = _room(4);
        p[0] = static_cast<uint8_t>(value >> 24);
        p[1] = static_cast<uint8_t>(value >> 16);
        p[2] = static_cast<uint8_t>(value >> 8);
        p[3] = static_cast<uint8_t>(value);
    }
    void writeData(const uint8_t* bytes, size_t length)
    {
        if (length)
            _copy(_room(length), bytes, length);
    }
    void writeData(const std::vector<uint8_t>& bytes) { writeData(bytes.data(), bytes.size()); }

    // A two-octet length and the text's octets. Refuses (writes nothing and
    // returns false) a text that is not valid UTF-8 or longer than 32767
    // octets, which no reader could take back.
    bool writeLengthPrefixedString(std::string_view text);
    // The octets written so far (the stream's own buffer).
    const std::vector<uint8_t>& data() const
    {
        _data.resize(_length);
        return _data;
    }
    std::vector<uint8_t> takeData()
    {
        _data.resize(_length);
        _length = 0;
        return std::move(_data);
    }
    void reserve(size_t capacity)
    {
        if (capacity > _data.size())
            _data.resize(capacity);
    }

private:
    friend class KVIPPPacketAccess;

    // The same for a text already known to be valid UTF-8 of at most 32767 octets.
    void _writeTrustedString(std::string_view text)
    {
        uint8_t* p = _room(2 + text.size());
        p[0] = static_cast<uint8_t>(text.size() >> 8);
        p[1] = static_cast<uint8_t>(text.size());
        _copy(p + 2, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

    // Room for n more octets at the end, for writers that fill it themselves.
    uint8_t* _room(size_t n)
    {
        if (_data.size() - _length < n)
            _data.resize(std::max(_data.size() * 2, _length + n + 256));
        uint8_t* p = _data.data() + _length;
        _length += n;
        return p;
    }

    // Names and texts are short: fixed-size overlapping copies beat a call
    // into the C library for them.
    static void _copy(uint8_t* to, const uint8_t* from, size_t n)
    {
        if (n >= 8 && n <= 16) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n > 16 && n <= 32) {
            std::memcpy(to, from, 16);
            std::memcpy(to + n - 16, from + n - 16, 16);
        } else if (n > 32 && n <= 64) {
            std::memcpy(to, from, 32);
            std::memcpy(to + n - 32, from + n - 32, 32);
        } else if (n > 64) {
            std::memcpy(to, from, n);
        } else {
            for (size_t i = 0; i < n; ++i)
                to[i] = from[i];
        }
    }

    // The vector's size is the capacity in use and _length the part written.
    mutable std::vector<uint8_t> _data;
    size_t _length = 0;
};

// How many of the leading octets are US-ASCII.
size_t KVIPPASCIIPrefixLength(const uint8_t* bytes, size_t length);

// True when the octets are well-formed UTF-8.
bool KVIPPIsValidUTF8(const char* bytes, size_t length);

// True when the text can be written with a two-octet length: well-formed
// UTF-8 of at most 32767 octets.
bool KVIPPIsEncodableString(std::string_view text);
