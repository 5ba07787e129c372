/*
 * Checks the IPP value layer directly, without encoded messages: name lookups, the small value
 * classes, the value type that wraps them, its list and the matching of values against tags. The
 * name and tag tests walk tables of cases, the others compare hand-made values. A changed name,
 * description or hash formula fails here first as a plain mismatch with a fixed expectation.
 */
#include "KVIPPPacket.h"
#include "KVIPPTypes.h"
#include "KVIPPValue.h"
#include "KVIPPValueList.h"
#include "KVMutableIPPPacket.h"

#include <gtest/gtest.h>

TEST(KVIPPNames, TablesAndFallbacks)
{
    struct Case {
        // The lookups share one signature, so a plain function pointer lets a single table drive
        // them.
        std::string (*function)(int32_t);
        // Unknown numbers come back as decimal text: 0x43 is 4 * 16 + 3 and gives "(67)". Tags and
        // groups put it in parentheses, the other lookups give it bare, as 0x0413 gives "1043".
        int32_t number;
        const char* name;
    } cases[] = {
        {KVIPPTagName, 0x43, "(67)"},
        {KVIPPTagName, 0x14, "(20)"},
        {KVIPPTagName, 0x4A, "(74)"},
        {KVIPPTagName, 0x37, "(55)"},
        {KVIPPTagName, 0x16, "delete-attr"},
        {KVIPPTagName, 0x17, "admin-defined"},
        {KVIPPTagName, 0x31, "date"},
        {KVIPPTagName, 0x46, "urischeme"},
        {KVIPPTagName, 0x49, "mime-type"},
        {KVIPPGroupName, 0, "none"},
        {KVIPPGroupName, 3, "(3)"},
        {KVIPPGroupName, 7, "event"},
        {KVIPPGroupName, 8, "(8)"},
        {KVIPPOperationName, 0x000F, "15"},
        {KVIPPOperationName, 0x000B, "Get-Printer-Attributes"},
        {KVIPPOperationName, 0x4002, "CUPS-Get-Printers"},
        {KVIPPOperationName, 0x400F, "CUPS-Get-PPD"},
        {KVIPPStatusName, 3, "3"},
        {KVIPPStatusName, 0x0413, "1043"},
        {KVIPPStatusName, -2, "-2"},
        {KVIPPStatusName, -1, "kIPPStatusInvalid"},
        {KVIPPStatusName, 0, "kIPPStatusOkay"},
        {KVIPPStatusName, 0x0508, "kIPPStatusErrorJobCanceled"},
        {KVIPPJobStateName, 4, "held"},
        {KVIPPJobStateName, 9, "completed"},
        {KVIPPJobStateName, 2, "2"},
        {KVIPPPrinterStateName, 5, "stopped"},
        {KVIPPPrinterStateName, 6, "6"},
        {KVIPPErrorName, 103, "kIPPErrorCharacterSetNotSupported"},
        {KVIPPErrorName, 500, "kIPPErrorNonZeroStatus"},
        {KVIPPErrorName, 7, "7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.function(c.number), c.name) << c.number;
}

TEST(KVIPPValueClasses, DescriptionsEqualityAndHashes)
{
    EXPECT_EQ(KVIPPResolution::resolutionWithX(300, 600, 3).description(), "300 x 600 dots per inch");
    EXPECT_EQ(KVIPPResolution(300, 600, 4).description(), "300 x 600 dots per cm");
    EXPECT_EQ(KVIPPResolution(300, 600, 5).description(), "300 x 600 dots per ?");
    EXPECT_EQ(KVIPPRange::rangeWithMin(-5, 7).description(), "-5 - 7");
    EXPECT_EQ(KVIPPNameWithLanguage::name(std::string("Bob"), std::string("en-us")).description(), "\"Bob\" (en-us)");

    EXPECT_EQ(KVIPPRange(1, 2), KVIPPRange(1, 2));
    EXPECT_NE(KVIPPRange(1, 2), KVIPPRange(2, 1));
    // The expected value is the sum of both ends and 1000: 1 + 2 + 1000. In the next check
    // INT32_MAX + 1000 wraps to INT32_MIN + 999.
    EXPECT_EQ(KVIPPRange(1, 2).hash(), 1003u);
    // The sum wraps in 32 bits and keeps its sign when widened.
    EXPECT_EQ(KVIPPRange(INT32_MAX, 0).hash(), static_cast<size_t>(int64_t(INT32_MIN) + 999));
    EXPECT_NE(KVIPPResolution(300, 600, 3), KVIPPResolution(600, 300, 3));
    // This is 300 + 600 + 3, so swapping x and y keeps the hash although the two values are
    // unequal.
    EXPECT_EQ(KVIPPResolution(300, 600, 3).hash(), 903u);

    KVIPPNameWithLanguage bothLanguagesAbsent(std::string("n"), std::nullopt);
    EXPECT_EQ(bothLanguagesAbsent, KVIPPNameWithLanguage(std::string("n"), std::nullopt));
    KVIPPNameWithLanguage noName(std::nullopt, std::string("en"));
    // An absent name makes the value unequal even to itself, whereas two absent languages, just
    // above, count as equal.
    EXPECT_FALSE(noName == noName);
    EXPECT_NE(KVIPPNameWithLanguage(std::string("n"), std::string("en")),
              KVIPPNameWithLanguage(std::string("n"), std::string("fr")));
}

TEST(KVIPPValue, KindsStayDistinct)
{
    EXPECT_NE(KVIPPValue::boolean(true), KVIPPValue::integer(1));
    EXPECT_NE(KVIPPValue::boolean(false), KVIPPValue::integer(0));
    EXPECT_NE(KVIPPValue::text("ab"), KVIPPValue::octets({'a', 'b'}));
    EXPECT_EQ(KVIPPValue::null(), KVIPPValue());
    EXPECT_TRUE(KVIPPValue::boolean(true).isBoolean());
    EXPECT_FALSE(KVIPPValue::boolean(true).isInteger());

    auto a = KVMutableIPPPacket::mutableCollection();
    a->addInteger(1, "x");
    auto b = KVMutableIPPPacket::mutableCollection();
    b->addInteger(1, "x");
    // a and b are separate objects, so this equality comes from their attributes and not from
    // identity.
    EXPECT_EQ(KVIPPValue::collection(a), KVIPPValue::collection(b));
    b->addInteger(2, "y");
    EXPECT_NE(KVIPPValue::collection(a), KVIPPValue::collection(b));
}

TEST(KVIPPValueList, AppendingOneOfItsOwnValuesWhileGrowing)
{
    // The first growth leaves the inline slot, the next ones a heap block.
    KVIPPValueList list{KVIPPValue::text("a value too long for a short string")};
    // The argument comes from the list that is growing, so push_back must secure the value before
    // the old storage goes. One value and four appends make the five expected.
    for (int i = 0; i < 4; ++i)
        list.push_back(list[0]);
    ASSERT_EQ(list.size(), 5u);
    for (const auto& value : list)
        EXPECT_EQ(value, KVIPPValue::text("a value too long for a short string"));
}

TEST(KVIPPValue, MatchesTag)
{
    auto collection = KVMutableIPPPacket::mutableCollection();
    auto request = KVMutableIPPPacket::mutableRequestWithOperation(2);
    struct Case {
        KVIPPValue value;
        // This list must be complete, since a tag left out is expected to be refused. Text, for
        // example, takes 0x42 but not 0x43.
        std::vector<int32_t> accepted;
    } cases[] = {
        {KVIPPValue::text("t"), {0x41, 0x42, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49}},
        {KVIPPValue::nameWithLanguage({std::string("n"), std::string("en")}), {0x35, 0x36}},
        {KVIPPValue::nameWithLanguage({std::string("n"), std::nullopt}), {}},
        {KVIPPValue::nameWithLanguage({std::nullopt, std::string("en")}), {}},
        {KVIPPValue::boolean(true), {0x22}},
        {KVIPPValue::integer(1), {0x21, 0x23}},
        {KVIPPValue::collection(collection), {0x34}},
        {KVIPPValue::collection(request), {}},
        {KVIPPValue::date(0), {0x31}},
        {KVIPPValue::octets({}), {0x30}},
        {KVIPPValue::range({1, 2}), {0x33}},
        {KVIPPValue::resolution({1, 2, 3}), {0x32}},
        {KVIPPValue::null(), {0x10, 0x11, 0x12, 0x13, 0x15, 0x16, 0x17}},
    };
    for (const auto& c : cases) {
        // Running through all 256 one-octet tags makes a match too many fail as surely as a
        // missing one.
        for (int32_t tag = 0; tag < 0x100; ++tag) {
            bool expected = std::find(c.accepted.begin(), c.accepted.end(), tag) != c.accepted.end();
            EXPECT_EQ(KVIPPValueMatchesTag(c.value, tag), expected)
                << "tag " << tag << " kind " << static_cast<int>(c.value.kind());
        }
    }
}
