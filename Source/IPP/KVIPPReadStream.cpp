/*
 * Walks an octet buffer with one offset, which each reader checks against the length before
 * touching memory, so a truncated message shows up as a failed read. The prefixed readers take a
 * two-octet length and then that many octets. Text goes on to KVIPPDecodeText, which gives UTF-8
 * for each of the encodings.
 */
#include "KVIPPReadStream.h"

#include "KVIPPWriteStream.h"

#include <cstring>
#include <iconv.h>

// Sharing ownership keeps _bytes valid for the stream's life. Null data leaves the length at 0.
KVIPPReadStream::KVIPPReadStream(std::shared_ptr<const std::vector<uint8_t>> data) : _data(std::move(data))
{
    if (_data) {
        _bytes = _data->data();
        _length = _data->size();
    }
}

KVIPPReadStream::KVIPPReadStream(const uint8_t* bytes, size_t length) : _bytes(bytes), _length(bytes ? length : 0)
{
}

bool KVIPPReadStream::read(void* destination, size_t length)
{
    // The first test keeps the subtraction from wrapping, and comparing with the difference avoids
    // a sum of offset and length that could overflow.
    if (_offset > _length || length > _length - _offset)
        return false;
    if (destination && length)
        std::memcpy(destination, _bytes + _offset, length);
    _offset += length;
    return true;
}

bool KVIPPReadStream::readUInt8(uint8_t* out)
{
    if (_offset >= _length)
        return false;
    uint8_t value = _bytes[_offset++];
    if (out)
        *out = value;
    return true;
}

bool KVIPPReadStream::readUInt16(uint16_t* out)
{
    if (_offset > _length || _length - _offset < 2) {
        if (out)
            *out = 0;
        return false;
    }
    const uint8_t* p = _bytes + _offset;
    _offset += 2;
    // The first octet is the high one: 0x01 0x02 reads as 258.
    if (out)
        *out = static_cast<uint16_t>((p[0] << 8) | p[1]);
    return true;
}

bool KVIPPReadStream::readUInt32(uint32_t* out)
{
    if (_offset > _length || _length - _offset < 4) {
        if (out)
            *out = 0;
        return false;
    }
    const uint8_t* p = _bytes + _offset;
    _offset += 4;
    // The octets are widened to unsigned before shifting, since a top octet of 0x80 or more would
    // reach the sign bit of an int.
    if (out)
        *out = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16)
            | (static_cast<uint32_t>(p[2]) << 8) | p[3];
    return true;
}

std::optional<std::vector<uint8_t>> KVIPPReadStream::readUInt16PrefixedData()
{
    uint16_t length = 0;
    if (!readUInt16(&length))
        return std::nullopt;
    // A zero length is a present but empty value, distinct from the none of a failed read.
    if (length == 0)
        return std::vector<uint8_t>();
    // The value-length is signed on the wire: 0x8000 and above are negative.
    if (length >= 0x8000)
        return std::nullopt;
    if (_offset > _length || length > _length - _offset)
        return std::nullopt;
    std::vector<uint8_t> result(_bytes + _offset, _bytes + _offset + length);
    _offset += length;
    return result;
}

std::optional<std::string> KVIPPReadStream::readUInt16PrefixedStringWithEncoding(KVIPPTextEncoding encoding)
{
    uint16_t length = 0;
    if (!readUInt16(&length))
        return std::nullopt;
    if (length >= 0x8000)
        return std::nullopt;
    if (_offset > _length || length > _length - _offset)
        return std::nullopt;
    const uint8_t* start = _bytes + _offset;
    // The offset moves on before decoding, so text that is invalid in its encoding is still
    // consumed and the next field can be read.
    _offset += length;
    return KVIPPDecodeText(start, length, encoding);
}

std::vector<uint8_t> KVIPPReadStream::remainingData() const
{
    if (_offset >= _length)
        return {};
    return std::vector<uint8_t>(_bytes + _offset, _bytes + _length);
}

namespace {

// ISO-8859-1 through the C library's converter; one descriptor per thread,
// since a descriptor carries conversion state.
std::optional<std::string> latin1ToUTF8(const uint8_t* bytes, size_t length)
{
    struct Converter {
        iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
        ~Converter()
        {
            if (cd != reinterpret_cast<iconv_t>(-1))
                iconv_close(cd);
        }
    };
    thread_local Converter converter;
    if (converter.cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // Resets the conversion state, which an earlier failed call on this thread may have left
    // behind.
    iconv(converter.cd, nullptr, nullptr, nullptr, nullptr);
    // A Latin-1 octet becomes at most two in UTF-8 (0xE9 becomes 0xC3 0xA9), so twice the length
    // always suffices.
    std::string result(length * 2, '\0');
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    size_t inLeft = length;
    char* out = result.data();
    size_t outLeft = result.size();
    if (iconv(converter.cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1))
        return std::nullopt;
    // Cuts the unused tail: four octets with one accented letter reserve 8, fill 5 and leave 3.
    result.resize(result.size() - outLeft);
    return result;
}

}  // namespace

std::optional<std::string> KVIPPDecodeText(const uint8_t* bytes, size_t length, KVIPPTextEncoding encoding)
{
    if (length == 0)
        return std::string();
    // Every encoding agrees on US-ASCII, the common case.
    if (KVIPPASCIIPrefixLength(bytes, length) == length)
        return std::string(reinterpret_cast<const char*>(bytes), length);
    switch (encoding) {
    // Text that reaches the switch holds an octet outside US-ASCII.
    case KVIPPTextEncoding::USASCII: return std::nullopt;
    case KVIPPTextEncoding::UTF8:
        if (!KVIPPIsValidUTF8(reinterpret_cast<const char*>(bytes), length))
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(bytes), length);
    case KVIPPTextEncoding::ISOLatin1: return latin1ToUTF8(bytes, length);
    }
    return std::nullopt;
}
