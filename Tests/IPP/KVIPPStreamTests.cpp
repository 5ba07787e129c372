/*
 * Checks the octet streams beneath the packet code: big-endian integers, data and text with a
 * 16-bit length in front, and what a refused read or write leaves behind. The reading tests
 * compare the offset as well as the result, because a caller that goes on after a failure depends
 * on where the stream stands.
 */
#include "KVIPPReadStream.h"
#include "KVIPPWriteStream.h"

#include <gtest/gtest.h>

namespace {

// The bytes are moved into a shared_ptr, so they can outlive this function along with the returned
// stream.
KVIPPReadStream streamOver(std::vector<uint8_t> bytes)
{
    return KVIPPReadStream(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

}  // namespace

TEST(KVIPPReadStream, IntegersAreBigEndianAndFailedReadsStayPut)
{
    auto s = streamOver({0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0xAA, 0xBB, 0xCC});
    uint16_t u16 = 0;
    ASSERT_TRUE(s.readUInt16(&u16));
    EXPECT_EQ(u16, 258);
    uint32_t u32 = 7;
    ASSERT_TRUE(s.readUInt32(&u32));
    EXPECT_EQ(u32, 256u);

    // A failed 32-bit read sets the destination to 0, whereas the failed 8-bit read below leaves
    // its 42 alone. Neither moves the offset.
    u32 = 7;
    EXPECT_FALSE(s.readUInt32(&u32));  // three octets left
    EXPECT_EQ(u32, 0u);
    EXPECT_EQ(s.offset(), 6u);

    uint8_t u8 = 0;
    EXPECT_TRUE(s.read(nullptr, 2));  // a null destination skips
    ASSERT_TRUE(s.readUInt8(&u8));
    EXPECT_EQ(u8, 0xCC);
    EXPECT_TRUE(s.remainingData().empty());
    u8 = 42;
    EXPECT_FALSE(s.readUInt8(&u8));
    EXPECT_EQ(u8, 42);
    EXPECT_FALSE(s.read(nullptr, 1));
    EXPECT_EQ(s.offset(), 9u);
}

TEST(KVIPPReadStream, PrefixedData)
{
    // When the data cannot be delivered the length prefix is still consumed, so the offset is 2.
    // If the prefix itself is cut short, nothing is consumed.
    struct Case {
        std::vector<uint8_t> bytes;
        std::optional<std::vector<uint8_t>> result;
        uint64_t offsetAfter;
    } cases[] = {
        {{0x00, 0x00}, std::vector<uint8_t>{}, 2},
        {{0x80, 0x00}, std::nullopt, 2},
        {{0x00, 0x05, 1, 2, 3}, std::nullopt, 2},
        {{0x00, 0x02, 1, 2, 3}, std::vector<uint8_t>{1, 2}, 4},
        {{0x00}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto s = streamOver(c.bytes);
        EXPECT_EQ(s.readUInt16PrefixedData(), c.result);
        EXPECT_EQ(s.offset(), c.offsetAfter);
    }
}

TEST(KVIPPReadStream, PrefixedStringsInEachEncoding)
{
    // Text that is invalid in its encoding is skipped as a whole, so the next field can still be
    // read; with a bad length just the prefix is consumed. Latin-1 accepts any octet and gives
    // UTF-8, so 0xC3 0xA9 becomes two characters in four octets.
    struct Case {
        std::vector<uint8_t> bytes;
        KVIPPTextEncoding encoding;
        std::optional<std::string> result;
        uint64_t offsetAfter;
    } cases[] = {
        {{0x00, 0x02, 0xC3, 0xA9}, KVIPPTextEncoding::USASCII, std::nullopt, 4},
        {{0x00, 0x02, 0xC3, 0xA9}, KVIPPTextEncoding::UTF8, "\xC3\xA9", 4},
        {{0x00, 0x02, 0xC3, 0xA9}, KVIPPTextEncoding::ISOLatin1, "\xC3\x83\xC2\xA9", 4},
        {{0x00, 0x01, 0xE9}, KVIPPTextEncoding::UTF8, std::nullopt, 3},
        {{0x00, 0x01, 0xE9}, KVIPPTextEncoding::ISOLatin1, "\xC3\xA9", 3},
        {{0x00, 0x02, 0xC0, 0x80}, KVIPPTextEncoding::UTF8, std::nullopt, 4},  // overlong
        {{0x00, 0x03, 0xED, 0xA0, 0x80}, KVIPPTextEncoding::UTF8, std::nullopt, 5},  // surrogate
        {{0x00, 0x00}, KVIPPTextEncoding::USASCII, "", 2},
        {{0x80, 0x00, 'a'}, KVIPPTextEncoding::UTF8, std::nullopt, 2},
        {{0x00, 0x04, 'a', 'b'}, KVIPPTextEncoding::UTF8, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        auto s = streamOver(c.bytes);
        EXPECT_EQ(s.readUInt16PrefixedStringWithEncoding(c.encoding), c.result);
        EXPECT_EQ(s.offset(), c.offsetAfter);
    }
}

TEST(KVIPPWriteStream, LayoutsAndRefusals)
{
    KVIPPWriteStream s;
    s.writeUInt16(258);
    s.writeUInt32(0x01020304);
    s.writeUInt8(0xFF);
    EXPECT_TRUE(s.writeLengthPrefixedString("abc"));
    EXPECT_TRUE(s.writeLengthPrefixedString(""));
    EXPECT_TRUE(s.writeLengthPrefixedString("\xC3\xA9"));
    EXPECT_EQ(s.data(), (std::vector<uint8_t>{0x01, 0x02, 1, 2, 3, 4, 0xFF, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00,
                                              0x00, 0x02, 0xC3, 0xA9}));

    // A refused string writes nothing, not even its length, so the stream stays usable. The
    // longest accepted string has 32767 octets, which with the prefix makes 32769.
    KVIPPWriteStream refused;
    EXPECT_FALSE(refused.writeLengthPrefixedString("\xE9"));
    EXPECT_FALSE(refused.writeLengthPrefixedString(std::string(32768, 'a')));
    EXPECT_TRUE(refused.data().empty());
    EXPECT_TRUE(refused.writeLengthPrefixedString(std::string(32767, 'a')));
    EXPECT_EQ(refused.data().size(), 32769u);
}
