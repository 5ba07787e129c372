/*
 * Pins the texts GWByteCountFormatter writes for byte counts and the counts it reads back from
 * texts. Writing can use steps of 1024 or 1000; reading uses steps of 1000.
 */
#include <gtest/gtest.h>

#include "GWByteCountFormatter.h"

namespace {

TEST(GWByteCountFormatter, Texts)
{
    // A unit is left only when the count exceeds one step of the next: 1024 stays in bytes and
    // 1025 becomes 1 KB. KB is rounded to a whole number, MB and above keep one decimal: 1572864 /
    // 1048576 = 1.5.
    struct {
        uint64_t count;
        bool decimal;
        const char* text;
    } cases[] = {
        {0, false, "0 bytes"},
        {1024, false, "1024 bytes"},
        {1025, false, "1 KB"},
        {1536, false, "2 KB"},  // an exact half rounds to even
        {2560, false, "2 KB"},
        {1048576, false, "1024 KB"},
        {1572864, false, "1.5 MB"},
        {8ULL << 30, false, "8.0 GB"},
        {UINT64_MAX, false, "16.0 EB"},
        {1000, true, "1000 bytes"},
        {1500, true, "2 KB"},
        {2500000, true, "2.5 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(GWByteCountFormatter::stringFromByteCount(c.count, c.decimal), c.text);
    }
    // The static function defaults to steps of 1024; steps of 1000 would give 1.6 MB.
    EXPECT_EQ(GWByteCountFormatter::stringFromByteCount(1572864), "1.5 MB");
}

TEST(GWByteCountFormatter, ObjectValues)
{
    GWByteCountFormatter formatter;
    // A formatter object defaults to steps of 1000: 1500 is 1.5 and rounds to 2 KB, where 1500 /
    // 1024 would give 1 KB.
    EXPECT_EQ(formatter.stringForObjectValue(GWPlist::integer(1500)), "2 KB");
    // A string is no number here, even when it holds digits.
    EXPECT_EQ(formatter.stringForObjectValue(GWPlist::string("1500")), std::nullopt);
    auto attributed = formatter.attributedStringForObjectValue(GWPlist::integer(2000000), GWPlist::dictionary());
    ASSERT_TRUE(attributed);
    EXPECT_EQ(attributed->string, "2.0 MB");
}

TEST(GWByteCountFormatter, ReadsTexts)
{
    struct {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"10 KB", true, 10000},
        {"5 mb", true, 5000000},
        {"3 GB", true, 3000000000ULL},
        {"2 TB", true, 2000000000000ULL},
        {"1 PB", true, 1000000000000000ULL},
        {"1 EB", true, 1000000000000000000ULL},
        {"42", true, 42},
        {"10 bytes", true, 10},  // the e and t of "bytes" name no unit
        {"1 byte", true, 1},
        {"1024 Bytes", true, 1024},
        {"7 kbytes", true, 7000},
        {" 10 KB", false, 0},
        {"KB", false, 0},
        {"", false, 0},
    };
    GWByteCountFormatter formatter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting values that no case expects, so a write on a refused text shows up. The error
        // text stays as it was even on failure; the return value is the signal.
        uint64_t value = 12345;
        std::string error = "untouched";
        EXPECT_EQ(formatter.getObjectValue(&value, c.text, &error), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 12345u);
        EXPECT_EQ(error, "untouched");
    }
}

}  // namespace
