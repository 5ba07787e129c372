#include "GWStrings.h"

#include <cstdint>

namespace {

char lower(char c)
{
    // Bytes of a multi-byte sequence lie above 'Z', or below 'A' where char is signed, so UTF-8
    // text passes through intact.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isASCIISpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isUnicodeSpace(uint32_t cp)
{
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes one code point at the start of bytes; its length, or 0 when the
// bytes there are not a well-formed sequence.
size_t decode(std::string_view bytes, uint32_t* codePoint)
{
    if (bytes.empty()) {
        return 0;
    }
    auto b0 = static_cast<uint8_t>(bytes[0]);
    if (b0 < 0x80) {
        *codePoint = b0;
        return 1;
    }
    size_t length;
    uint32_t cp;
    // The smallest code point that needs this length; a smaller result means an overlong encoding.
    uint32_t minimum;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return 0;  // continuation byte, C0/C1 overlong lead, or F5..FF
    }
    if (bytes.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        auto b = static_cast<uint8_t>(bytes[i]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 80 A8 starts as 2, becomes 0x80, then 0x2028.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Lead bytes alone don't rule these out: E0 80 80 gives 0, ED A0 80 gives 0xD800 and F4 90 80
    // 80 gives 0x110000.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    *codePoint = cp;
    return length;
}

// Length of the white space or line break at the start (forward) or end
// (backward) of text; 0 when there is none.
size_t leadingSpace(std::string_view text, bool unicode)
{
    if (text.empty()) {
        return 0;
    }
    if (isASCIISpace(text.front())) {
        return 1;
    }
    uint32_t cp = 0;
    size_t length = unicode ? decode(text, &cp) : 0;
    // A length of 0 means malformed bytes, and 1 an ASCII character that the test above has
    // already turned down.
    return (length > 1 && isUnicodeSpace(cp)) ? length : 0;
}

size_t trailingSpace(std::string_view text, bool unicode)
{
    if (text.empty()) {
        return 0;
    }
    if (isASCIISpace(text.back())) {
        return 1;
    }
    if (!unicode) {
        return 0;
    }
    // A multi-byte sequence starts at most 3 bytes before the last one.
    for (size_t length = 2; length <= 4 && length <= text.size(); ++length) {
        uint32_t cp = 0;
        // The sequence must fill the whole tail. For E2 80 A8 the two-byte tail starts with a
        // continuation byte and fails, then the three-byte tail matches.
        if (decode(text.substr(text.size() - length), &cp) == length) {
            return isUnicodeSpace(cp) ? length : 0;
        }
    }
    return 0;
}

}  // namespace

bool GWIsValidUTF8(std::string_view bytes)
{
    while (!bytes.empty()) {
        uint32_t cp = 0;
        size_t length = decode(bytes, &cp);
        if (length == 0) {
            return false;
        }
        bytes.remove_prefix(length);
    }
    return true;
}

std::string GWTrimWhitespace(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string GWTrimWhitespaceAndNewlines(std::string_view text)
{
    // Checked once for the whole text; the loops below remove complete characters, so the rest
    // stays valid.
    bool unicode = GWIsValidUTF8(text);
    while (size_t n = leadingSpace(text, unicode)) {
        text.remove_prefix(n);
    }
    while (size_t n = trailingSpace(text, unicode)) {
        text.remove_suffix(n);
    }
    return std::string(text);
}

std::string GWASCIILowercase(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        c = lower(c);
    }
    return result;
}

std::string GWASCIIUppercase(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        c = upper(c);
    }
    return result;
}

int GWCaseInsensitiveCompare(std::string_view a, std::string_view b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
        auto ca = static_cast<unsigned char>(lower(a[i]));
        auto cb = static_cast<unsigned char>(lower(b[i]));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    // The shared part is equal, so the shorter text sorts first: "ab" before "ABC".
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool GWCaseInsensitiveEquals(std::string_view a, std::string_view b)
{
    // The size test spares the byte loop for texts that cannot be equal.
    return a.size() == b.size() && GWCaseInsensitiveCompare(a, b) == 0;
}

bool GWCaseInsensitiveContains(std::string_view haystack, std::string_view needle)
{
    if (needle.empty() || needle.size() > haystack.size()) {
        return false;
    }
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (GWCaseInsensitiveEquals(haystack.substr(i, needle.size()), needle)) {
            return true;
        }
    }
    return false;
}

bool GWCaseInsensitiveHasPrefix(std::string_view text, std::string_view prefix)
{
    return !prefix.empty() && text.size() >= prefix.size() && GWCaseInsensitiveEquals(text.substr(0, prefix.size()), prefix);
}

bool GWCaseInsensitiveHasSuffix(std::string_view text, std::string_view suffix)
{
    return !suffix.empty() && text.size() >= suffix.size() &&
           GWCaseInsensitiveEquals(text.substr(text.size() - suffix.size()), suffix);
}

bool GWHasPrefix(std::string_view text, std::string_view prefix)
{
    // starts_with accepts an empty prefix, hence the separate test.
    return !prefix.empty() && text.starts_with(prefix);
}

bool GWHasSuffix(std::string_view text, std::string_view suffix)
{
    return !suffix.empty() && text.ends_with(suffix);
}

std::string GWJoined(const std::vector<std::string>& texts, std::string_view separator)
{
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += texts[i];
    }
    return joined;
}
