#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Whether the bytes are well-formed UTF-8: shortest forms only, no UTF-16
// surrogate code points (U+D800..U+DFFF), nothing above U+10FFFF.
bool GWIsValidUTF8(std::string_view bytes);

// Removes blanks and tabs from both ends.
std::string GWTrimWhitespace(std::string_view text);
// Removes white space and line breaks from both ends: the ASCII ones (blank,
// tab, line feed, vertical tab, form feed, carriage return) and the Unicode
// ones (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Text that is not valid UTF-8 is trimmed of ASCII only.
std::string GWTrimWhitespaceAndNewlines(std::string_view text);

// Case mapping of the ASCII letters only; every other byte is kept.
std::string GWASCIILowercase(std::string_view text);
std::string GWASCIIUppercase(std::string_view text);

// Comparisons that fold ASCII letters: <0, 0 or >0 as for std::string_view::compare.
int GWCaseInsensitiveCompare(std::string_view a, std::string_view b);
bool GWCaseInsensitiveEquals(std::string_view a, std::string_view b);
// Whether needle occurs anywhere in haystack; an empty needle is never found,
// as with the platform's range search.
bool GWCaseInsensitiveContains(std::string_view haystack, std::string_view needle);
bool GWCaseInsensitiveHasPrefix(std::string_view text, std::string_view prefix);
bool GWCaseInsensitiveHasSuffix(std::string_view text, std::string_view suffix);

// Case-sensitive; an empty prefix or suffix is not a match, as with the
// platform's string tests.
bool GWHasPrefix(std::string_view text, std::string_view prefix);
bool GWHasSuffix(std::string_view text, std::string_view suffix);

// The texts one after another with the separator between each two.
std::string GWJoined(const std::vector<std::string>& texts, std::string_view separator);

// The decimal value of a text, the way the platform's number-of-a-text reads
// it: blanks, tabs and line feeds, a sign, then as many digits as follow; 0
// when there are none. A value beyond the range of Integer is held at its end
// (GWDecimalValue<int> for a port, GWDecimalValue<int64_t> for a version
// component). Inline, so that the address parser's port stays cheap.
template <class Integer>
inline Integer GWDecimalValue(std::string_view text)
{
    static_assert(std::is_signed_v<Integer>);
    using Magnitude = std::make_unsigned_t<Integer>;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The largest magnitude is the type's maximum, one more below zero; it
    // differs from the maximum in the last digit only.
    constexpr Magnitude kCutoff = static_cast<Magnitude>(std::numeric_limits<Integer>::max()) / 10;
    const Magnitude lastDigit = static_cast<Magnitude>(std::numeric_limits<Integer>::max()) % 10 + (negative ? 1 : 0);
    Magnitude value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const Magnitude digit = static_cast<Magnitude>(text[i] - '0');
        if (value > kCutoff || (value == kCutoff && digit > lastDigit)) {
            value = kCutoff * 10 + lastDigit;
            break;
        }
        value = value * 10 + digit;
    }
    return static_cast<Integer>(negative ? Magnitude(0) - value : value);
}
