/*
 * Checks the string helpers against tables of byte strings: UTF-8 validity, trimming, case work
 * limited to ASCII, prefix and suffix matching, and decimal parsing. A loop runs the rows of a
 * table through the function under test and prints the input when a row fails. Text outside ASCII
 * is spelled in hex escapes, so the expected bytes do not depend on the encoding of the source.
 * The tests share no state and can run in any order.
 */
#include "GWStrings.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>

TEST(GWStrings, UTF8Validation)
{
    const struct {
        // A std::string and not a char pointer, so a row can hold a zero byte: the row built with
        // length 3 keeps a, NUL and b, where a pointer would end after the a.
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"\xc3\xa9t\xc3\xa9", true},                 // é
        {"\xe2\x82\xac", true},                      // €
        {"\xf0\x9f\x96\xa8", true},                  // U+1F5A8
        {"\xf4\x8f\xbf\xbf", true},                  // U+10FFFF
        {"\xed\x9f\xbf", true},                      // U+D7FF, just below the surrogates
        {std::string("a\0b", 3), true},
        {"\xc0\xaf", false},                          // overlong "/"
        {"\xe0\x80\xaf", false},                      // overlong "/"
        {"\xf0\x80\x80\xaf", false},                  // overlong "/"
        {"\xc1\xbf", false},                          // overlong
        {"\xe0\x9f\xbf", false},                      // overlong U+07FF
        {"\xed\xa0\x80", false},                      // U+D800 surrogate
        {"\xed\xbf\xbf", false},                      // U+DFFF surrogate
        {"\xf4\x90\x80\x80", false},                  // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},                              // lone continuation
        {"\xc3", false},                              // truncated
        {"\xe2\x82", false},                          // truncated
        {"\xc3\x28", false},                          // bad continuation
    };
    for (const auto& c : cases) {
        // PrintToString escapes unprintable bytes, so a failing row can be told apart in the test
        // log.
        EXPECT_EQ(GWIsValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(GWStrings, Trimming)
{
    // Each input has two expected results, because the first function must stop at a newline. In
    // "\n Laser\r\n" the ends are newlines, so plain trimming changes nothing, not even the space
    // behind the first newline.
    const struct {
        const char* input;
        const char* whitespace;
        const char* whitespaceAndNewlines;
    } cases[] = {
        {"  Laser \t", "Laser", "Laser"},
        {"\n Laser\r\n", "\n Laser\r\n", "Laser"},
        {"\xc2\xa0Laser\xe2\x80\xa8", "\xc2\xa0Laser\xe2\x80\xa8", "Laser"},  // NBSP, line separator
        {"\xe3\x80\x80 a b \xe2\x80\x83", "\xe3\x80\x80 a b \xe2\x80\x83", "a b"},
        {" \xc3\xa9 ", "\xc3\xa9", "\xc3\xa9"},
        {" \xff\xc2\xa0 ", "\xff\xc2\xa0", "\xff\xc2\xa0"},  // invalid UTF-8: ASCII only
        {"", "", ""},
        {" \t\n ", "\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GWTrimWhitespace(c.input), c.whitespace) << testing::PrintToString(c.input);
        EXPECT_EQ(GWTrimWhitespaceAndNewlines(c.input), c.whitespaceAndNewlines) << testing::PrintToString(c.input);
    }
}

TEST(GWStrings, CaseFoldingIsASCIIOnly)
{
    // The accented capital, bytes c3 89, must come through unchanged while the ASCII letters
    // around it are folded.
    EXPECT_EQ(GWASCIILowercase("KeSTROVA \xc3\x89t\xc3\xa9 42"), "kestrova \xc3\x89t\xc3\xa9 42");
    EXPECT_EQ(GWASCIIUppercase("kestrova \xc3\xa9t\xc3\xa9"), "KESTROVA \xc3\xa9T\xc3\xa9");

    // An empty needle counts as not contained, unlike std::string::find, which finds it at
    // position 0.
    const struct {
        const char* haystack;
        const char* needle;
        bool contains;
    } contains[] = {
        {"Dec 18 kestrovad[12]: started", "KESTROVA", true},
        {"mdnsresponder: ok", "mDNSResponder", true},
        {"Kestrova", "kestrova", true},
        {"Kestrov", "kestrova", false},
        {"anything", "", false},
        {"", "x", false},
        {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", false},  // no Unicode folding
    };
    for (const auto& c : contains) {
        EXPECT_EQ(GWCaseInsensitiveContains(c.haystack, c.needle), c.contains) << c.haystack << " / " << c.needle;
    }

    EXPECT_EQ(GWCaseInsensitiveCompare("abc", "ABC"), 0);
    EXPECT_LT(GWCaseInsensitiveCompare("abc", "ABD"), 0);
    // When one string is a prefix of the other, the longer one sorts last.
    EXPECT_GT(GWCaseInsensitiveCompare("abcd", "ABC"), 0);
    // Unfolded, Z (0x5a) would sort before a (0x61); folded to z (0x7a) it sorts after.
    EXPECT_GT(GWCaseInsensitiveCompare("Z", "a\xc3\xa9"), 0);  // folded before comparing
    // 0xc3 is 195 and z is 122. Read as signed char, 0xc3 would be -61 and the order would flip.
    EXPECT_GT(GWCaseInsensitiveCompare("\xc3\xa9", "z"), 0);  // bytes compare unsigned
    EXPECT_TRUE(GWCaseInsensitiveEquals("LOG", "log"));
    EXPECT_FALSE(GWCaseInsensitiveEquals("log", "logs"));
    EXPECT_TRUE(GWCaseInsensitiveHasSuffix("error_log.GZ", ".gz"));
    EXPECT_TRUE(GWCaseInsensitiveHasPrefix("KESTROVA.log", "kestrova"));
    // An empty prefix does not match, which differs from std::string::starts_with.
    EXPECT_FALSE(GWCaseInsensitiveHasPrefix("x", ""));
}

TEST(GWStrings, PrefixAndSuffixAreCaseSensitive)
{
    EXPECT_TRUE(GWHasPrefix("--gatherLogsNow", "--gatherLogs"));
    EXPECT_FALSE(GWHasPrefix("--gatherlogs", "--gatherLogs"));
    EXPECT_FALSE(GWHasPrefix("--gather", "--gatherLogs"));
    EXPECT_TRUE(GWHasSuffix("/tmp/diagzip", "zip"));
    EXPECT_FALSE(GWHasSuffix("/tmp/x.ZIP", "zip"));
    // Empty prefixes and suffixes are refused here too, so callers cannot use them to mean "match
    // everything".
    EXPECT_FALSE(GWHasPrefix("abc", ""));
    EXPECT_FALSE(GWHasSuffix("abc", ""));
}

TEST(GWStrings, DecimalValueReadsLeadingDigitsAndHoldsAtTheEndsOfTheType)
{
    constexpr int kIntMax = std::numeric_limits<int>::max();
    constexpr int kIntMin = std::numeric_limits<int>::min();
    constexpr int64_t kLongMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kLongMin = std::numeric_limits<int64_t>::min();
    // Each text is parsed at both widths. "2147483648" is one past the largest int, so the int
    // result stays at the maximum while the 64-bit result is exact. The last row overflows both
    // types, so the parser must notice overflow while it is still reading digits.
    const struct {
        const char* text;
        int asInt;
        int64_t asLong;
    } cases[] = {
        {"631", 631, 631},
        {" \t\n+42x", 42, 42},
        {"-17.5", -17, -17},
        {"007", 7, 7},
        {"", 0, 0},
        {"x1", 0, 0},
        {"-", 0, 0},
        {"\r1", 0, 0},  // only blanks, tabs and line feeds lead
        {"2147483647", kIntMax, 2147483647},
        {"2147483648", kIntMax, 2147483648},
        {"-2147483648", kIntMin, -2147483648LL},
        {"-2147483649", kIntMin, -2147483649LL},
        {"9223372036854775807", kIntMax, kLongMax},
        {"9223372036854775808", kIntMax, kLongMax},
        {"-9223372036854775808", kIntMin, kLongMin},
        {"-9223372036854775809", kIntMin, kLongMin},
        {"99999999999999999999999", kIntMax, kLongMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GWDecimalValue<int>(c.text), c.asInt) << testing::PrintToString(c.text);
        EXPECT_EQ(GWDecimalValue<int64_t>(c.text), c.asLong) << testing::PrintToString(c.text);
    }
}
