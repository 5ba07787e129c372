#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "GWDataEncoding.h"

namespace {

std::string hex(const GWBytes& bytes)
{
    std::string text;
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string text(const GWBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(GWDataEncoding, Base64DecodesLeniently)
{
    struct Case {
        const char* input;
        std::string expected;
    } cases[] = {
        {"YWJj", "abc"}, {"YWI=", "ab"},  {"YWI", "ab"},   {"YQ==", "a"}, {"YQ", "a"},
        {"=", ""},       {"Y", ""},       {"YWJjZA==", "abcd"},
        {"AP8Q", std::string("\x00\xff\x10", 3)},
    };
    for (const auto& c : cases) {
        auto decoded = GWBase64Decode(c.input);
        ASSERT_TRUE(decoded) << c.input;
        EXPECT_EQ(text(*decoded), c.expected) << c.input;
    }
    EXPECT_FALSE(GWBase64Decode(""));
    // Characters outside the alphabet are not rejected.
    EXPECT_TRUE(GWBase64Decode("Y W="));
}

TEST(GWDataEncoding, MD5MatchesTheRFC1321Vectors)
{
    EXPECT_EQ(hex(GWDigestMD5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(GWDigestMD5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(GWDigestMD5("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(GWDataEncoding, UnscramblesStoredNames)
{
    EXPECT_EQ(GWUnscrambleString("WqdrdDUpdCw/Pi84MzY="), "libudev.so.1");
    EXPECT_EQ(GWUnscrambleString("WqcuPzQ="), "net");
    // Just the key and format bytes: an empty name.
    EXPECT_EQ(GWUnscrambleString("Wqc="), "");

    const char* rejected[] = {
        "",
        "Wg==",          // one byte
        "WqAuPzQ=",      // format nibble 0
        "WqguPzQ=",      // format nibble 8
    };
    for (const char* stored : rejected) {
        EXPECT_FALSE(GWUnscrambleString(stored)) << stored;
        EXPECT_EQ(GWUnscrambleCString(stored), nullptr) << stored;
    }

    const char* first = GWUnscrambleCString("WqcpKT8oPj47");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "address");
    EXPECT_EQ(GWUnscrambleCString(std::string("WqcpKT8oPj47").c_str()), first);
    EXPECT_EQ(GWUnscrambleCString(nullptr), nullptr);
}
