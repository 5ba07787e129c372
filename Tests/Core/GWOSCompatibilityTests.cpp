/*
 * Runs a table of searches through GWRangeOfData and checks that a match is reported by its offset
 * in the whole data, not in the range, and that a miss gives kGWNotFound with length 0.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "GWOSCompatibility.h"

TEST(GWRangeOfData, FindsTheFirstMatchInsideTheRange)
{
    const std::string data = "abcXYZabcXYZ";
    struct Case {
        std::optional<std::string_view> data;
        std::string_view needle;
        // A start and a length, not an end: {4, 8} covers bytes 4 to 11, so the "XYZ" at 3 is
        // passed over and the one at 9 is found.
        GWRange range;
        int64_t location;
        int64_t length;
    } cases[] = {
        {data, "XYZ", {0, 12}, 3, 3},
        {data, "XYZ", {4, 8}, 9, 3},
        {data, "XYZ", {0, 6}, 3, 3},     // ends on the range's last byte
        {data, "XYZ", {0, 5}, kGWNotFound, 0},
        {data, "XYZ", {3, 2}, kGWNotFound, 0},  // range shorter than the needle
        {data, "Z", {6, 6}, 11, 1},
        {data, "z", {0, 12}, kGWNotFound, 0},   // no case folding
        {data, "abc", {0, 0}, kGWNotFound, 0},
        {data, "abc", {10, 3}, kGWNotFound, 0},  // past the end
        {data, "", {0, 12}, kGWNotFound, 0},
        {std::string_view(), "a", {0, 0}, kGWNotFound, 0},
        {std::nullopt, "a", {0, 0}, kGWNotFound, 0},
        {std::string_view("a\0b\0c", 5), std::string_view("\0c", 2), {0, 5}, 3, 2},
    };
    for (const auto& c : cases) {
        GWRange found = GWRangeOfData(c.data, c.needle, c.range);
        EXPECT_EQ(found.location, c.location) << c.needle << " in " << c.range.location << "+" << c.range.length;
        EXPECT_EQ(found.length, c.length) << c.needle;
    }
    // Absent data is an ordinary miss in the table above, but an absent needle must throw.
    EXPECT_THROW(GWRangeOfData(data, std::nullopt, {0, 12}), std::invalid_argument);
}
