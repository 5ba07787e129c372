/*
 * Pins down the text GWStringWithFormat builds from printf-style formats and C++ arguments. The
 * tests cover conversions that suit their arguments, %@ with values that describe themselves, and
 * formats that disagree with what they are given. Each test fills a table with results and
 * expected texts, then compares row by row.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "GWDescription.h"

namespace {

// Stands in for a caller's own class: a const description() is all it offers, and its text is
// expected from an object, a raw pointer and a shared_ptr alike.
struct Printer {
    std::string description() const { return "<Printer office>"; }
};

TEST(GWStringWithFormat, CConversionsOverCxxTypes)
{
    // A star takes its own argument ahead of the value: in the row with three of them, 4 and 7
    // give "   7", 3 and 7 give "7  ", and 1 and 2.25 give "2.2", an exact tie that rounds to the
    // even digit.
    struct {
        std::string got;
        const char* expected;
    } cases[] = {
        {GWStringWithFormat("%d %i %u", -5, 7, 42u), "-5 7 42"},
        {GWStringWithFormat("%ld %lu %lld %llu", -1L, 2UL, LLONG_MIN, ULLONG_MAX),
         "-1 2 -9223372036854775808 18446744073709551615"},
        {GWStringWithFormat("%zu", sizeof(int32_t)), "4"},
        {GWStringWithFormat("%x %X %lx %08lx %#x", 255, 255, 0xdeadbeefUL, 0x1fUL, 8), "ff FF deadbeef 0000001f 0x8"},
        {GWStringWithFormat("%x", -1), "ffffffff"},  // an int shows its own width
        {GWStringWithFormat("%5d|%-5d|%05d|%+d", 42, 42, 42, 42), "   42|42   |00042|+42"},
        {GWStringWithFormat("%c%c", 'o', 107), "ok"},
        {GWStringWithFormat("%s and %s", "text", std::string("string")), "text and string"},
        {GWStringWithFormat("[%6s|%-6s|%.2s]", "abc", "abc", "abcdef"), "[   abc|abc   |ab]"},
        {GWStringWithFormat("%f %.2f %g %e", 1.5, 3.14159, 0.0001, 12345.0), "1.500000 3.14 0.0001 1.234500e+04"},
        {GWStringWithFormat("%*d|%-*d|%.*f", 4, 7, 3, 7, 1, 2.25), "   7|7  |2.2"},
        {GWStringWithFormat("100%%"), "100%"},
        {GWStringWithFormat("%p", static_cast<const void*>(nullptr)), "0x0"},
        {GWStringWithFormat("%s", static_cast<const char*>(nullptr)), "(null)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
    EXPECT_EQ(GWStringWithFormat("%p", reinterpret_cast<const void*>(0x1234)), "0x1234");
}

TEST(GWStringWithFormat, DescriptionsThroughAt)
{
    auto printer = std::make_shared<Printer>();
    std::shared_ptr<Printer> none;
    std::optional<std::string> absent;
    // Six bytes show the grouping: four together, then the two left over.
    const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0xab, 0xcd};
    struct {
        std::string got;
        std::string expected;
    } cases[] = {
        {GWStringWithFormat("%@ %@ %@", std::string("s"), "c", 12), "s c 12"},
        {GWStringWithFormat("%@ %@ %@", 1.5, true, -3LL), "1.5 1 -3"},
        {GWStringWithFormat("%@", bytes), "<01020304 abcd>"},
        {GWStringWithFormat("%@", GWError::posix(2, "gone")), GWError::posix(2, "gone").description()},
        {GWStringWithFormat("%@ %@ %@", Printer{}, printer, none), "<Printer office> <Printer office> (null)"},
        {GWStringWithFormat("%@ %@", std::optional<std::string>("here"), absent), "here (null)"},
        {GWStringWithFormat("[%10@]", std::string("right")), "[     right]"},
        {GWStringWithFormat("%@", printer.get()), "<Printer office>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(GWStringWithFormat, MismatchesRenderSomethingSensible)
{
    // Where the two disagree, the argument's type mostly wins over the directive, so 2.5 under %d
    // stays "2.5"; %f does convert, turning 3 into "3.000000". %n uses up an argument and prints
    // nothing, which is why %d shows 6 and not 5. The width row folds a size check into a string
    // to fit the table.
    struct {
        std::string got;
        const char* expected;
    } cases[] = {
        {GWStringWithFormat("%d", std::string("text")), "text"},
        {GWStringWithFormat("%s", 42), "42"},
        {GWStringWithFormat("%f", 3), "3.000000"},
        {GWStringWithFormat("%d", 2.5), "2.5"},
        {GWStringWithFormat("%x", Printer{}), "<Printer office>"},
        {GWStringWithFormat("%d and %s"), "%d and %s"},      // missing arguments show the directive
        {GWStringWithFormat("%d %d", 1), "1 %d"},
        {GWStringWithFormat("%d", 1, 2, 3), "1"},            // extra arguments are ignored
        {GWStringWithFormat("%y %", 1), "%y %"},             // no such conversion
        {GWStringWithFormat("%n%d", 5, 6), "6"},             // %n never writes through
        {GWStringWithFormat("%99999d", 1).size() <= 4096 ? "capped" : "huge", "capped"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

}  // namespace
