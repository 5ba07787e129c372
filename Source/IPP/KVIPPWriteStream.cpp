#include "KVIPPWriteStream.h"

#include "GWStrings.h"

#include <algorithm>

bool KVIPPIsValidUTF8(const char* text, size_t length)
{
    // Most texts of a message are US-ASCII: pass over that a word at a time
    // and leave the rest to the platform's check.
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, text + i, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < length && !(static_cast<unsigned char>(text[i]) & 0x80))
        ++i;
    return i == length || GWIsValidUTF8(std::string_view(text + i, length - i));
}

bool KVIPPWriteStream::writeLengthPrefixedString(std::string_view text)
{
    if (text.size() > 0x7FFF || !KVIPPIsValidUTF8(text.data(), text.size()))
        return false;
    _writeTrustedString(text);
    return true;
}
