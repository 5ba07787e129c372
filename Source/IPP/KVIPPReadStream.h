#pragma once

// A cursor over an immutable byte buffer: big-endian integers and the
// two-octet length-prefixed fields of the IPP encoding. Reads never go past
// the end of the buffer; a failed read leaves the offset where it began,
// except that the prefixed readers keep their length octets consumed.

#include "KVIPPTypes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KVIPPReadStream {
public:
    explicit KVIPPReadStream(std::shared_ptr<const std::vector<uint8_t>> data);
    // Reads a buffer the caller keeps alive for the stream's whole life.
    KVIPPReadStream(const uint8_t* bytes, size_t length);

    uint64_t offset() const { return _offset; }

    // Copies n octets to destination (or only skips them when it is null).
    bool read(void* destination, size_t length);
    // Out location left unchanged on failure.
    bool readUInt8(uint8_t* out);
    // Out location set to 0 on failure.
    bool readUInt16(uint16_t* out);
    bool readUInt32(uint32_t* out);

    std::optional<std::vector<uint8_t>> readUInt16PrefixedData();
    std::optional<std::string> readUInt16PrefixedStringWithEncoding(KVIPPTextEncoding encoding);

    void rewind(uint64_t count) { _offset -= count; }

    std::vector<uint8_t> remainingData() const;

private:
    std::shared_ptr<const std::vector<uint8_t>> _data;
    const uint8_t* _bytes = nullptr;
    size_t _length = 0;
    uint64_t _offset = 0;
};

// The text of the octets in the encoding, or none when they are not valid in
// it (US-ASCII: an octet of 0x80 or more; UTF-8: a malformed sequence).
std::optional<std::string> KVIPPDecodeText(const uint8_t* bytes, size_t length, KVIPPTextEncoding encoding);
