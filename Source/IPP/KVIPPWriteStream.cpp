#include "KVIPPWriteStream.h"

#include "GWStrings.h"

#include <algorithm>

size_t KVIPPASCIIPrefixLength(const uint8_t* bytes, size_t length)
{
    // A word at a time while no octet has its high bit set.
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < length && !(bytes[i] & 0x80))
        ++i;
    return i;
}

bool KVIPPIsValidUTF8(const char* text, size_t length)
{
    // Most texts of a message are US-ASCII: pass over that quickly and leave
    // the rest to the platform's check.
    size_t i = KVIPPASCIIPrefixLength(reinterpret_cast<const uint8_t*>(text), length);
    return i == length || GWIsValidUTF8(std::string_view(text + i, length - i));
}

bool KVIPPIsEncodableString(std::string_view text)
{
    return text.size() <= 0x7FFF && KVIPPIsValidUTF8(text.data(), text.size());
}

bool KVIPPWriteStream::writeLengthPrefixedString(std::string_view text)
{
    if (!KVIPPIsEncodableString(text))
        return false;
    _writeTrustedString(text);
    return true;
}
