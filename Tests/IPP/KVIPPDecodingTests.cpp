/*
 * Checks the IPP decoder against messages put together octet by octet with KVIPPTestBytes. Most
 * tests run such octets through decode() and look at the error code, the packet, or the octets the
 * encoder makes from it. The logging tests need a process-wide logger set up from known
 * preferences, so the parent test starts this program again with its own environment and the child
 * test does the checking. The span tests use the overload that also reports where each value lies,
 * and hold it against the plain decoding. One test stands apart and compares the calendar
 * arithmetic with the C library.
 */
#include "KVIPPPacket.h"
#include "KVIPPPacketDecoding.h"
#include "KVIPPPacketEncoding.h"
#include "KVIPPTestBytes.h"

#include "GWEnvironment.h"
#include "GWLogger.h"
#include "GWPlist.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>

namespace {

using B = KVIPPTestBytes;

// Swaps the argument order so that the reply flag, which few tests care about, can be left out. A
// null error pointer is accepted, as HeaderOnlyMessage shows.
std::shared_ptr<KVIPPPacket> decode(const std::vector<uint8_t>& bytes, KVIPPError* error, bool isReply = true)
{
    return KVIPPPacketDecoding::packetWithDataRepresentation(bytes, isReply, error);
}

}  // namespace

// Each row is a complete input with the one code it must give. Rows often come in pairs on both
// sides of a limit: version 0.0 is refused and 0.1 read, 3.255 is read and 4.0 refused, a length
// of 0x7fff is read and 0x8000 refused.
TEST(KVIPPDecoding, ResultCodes)
{
    // The codes separate three kinds of refusal. Octets that cannot be parsed are an invalid
    // packet; a parsable message whose first group does not start with the charset and then the
    // language is non-compliant; a version or charset outside the supported ones has its own code.
    // A header with nothing after it passes, while a header followed by the end tag lacks the
    // required attributes.
    struct Case {
        const char* name;
        // The builder converts to the vector by itself, so a row can stop anywhere. A message cut
        // after a value is invalid, yet one cut right after a group tag is accepted; both rows are
        // there to keep that difference.
        std::vector<uint8_t> bytes;
        // In a name with language the two inner lengths decide. The row with a name of 0x7fff
        // states 0x7fff for the whole value although its parts take 2 + 2 + 2 + 32767 = 32773
        // octets, and it is still read; an inner length of 0x8000 is refused.
        KVIPPError expected;
    } cases[] = {
        {"header only", B().header(), kIPPErrorNone},
        {"empty input", B(), kIPPErrorInvalidPacket},
        {"no minor version", B().u8(2), kIPPErrorInvalidPacket},
        {"short operation", B().u8(2).u8(0).u8(0), kIPPErrorInvalidPacket},
        {"short request-id", B().u8(2).u8(0).u16(0).u16(0).u8(0), kIPPErrorInvalidPacket},
        {"version 0.0", B().header(0, 0).required().end(), kIPPErrorVersionNotSupported},
        {"version 4.0", B().header(4, 0).required().end(), kIPPErrorVersionNotSupported},
        {"version 0.1", B().header(0, 1).required().end(), kIPPErrorNone},
        {"version 3.255", B().header(3, 255).required().end(), kIPPErrorNone},
        {"end tag alone", B().header().end(), kIPPErrorNonCompliantPacket},
        {"charset upper case", B().header().required("UTF-8").end(), kIPPErrorCharacterSetNotSupported},
        {"charset unknown", B().header().required("koi8-r").end(), kIPPErrorCharacterSetNotSupported},
        {"charset not text", B().header().u8(1).integer(0x21, "attributes-charset", 1).end(),
         kIPPErrorCharacterSetNotSupported},
        {"charset two values", B().header().u8(1).attr(0x47, "attributes-charset", "utf-8").more(0x47, "utf-8").end(),
         kIPPErrorInvalidPacket},
        {"required ones swapped",
         B().header().u8(1).attr(0x48, "attributes-natural-language", "en").attr(0x47, "attributes-charset", "utf-8").end(),
         kIPPErrorNonCompliantPacket},
        {"required ones in the job group", B().header().u8(2).attr(0x47, "attributes-charset", "utf-8")
                                               .attr(0x48, "attributes-natural-language", "en").end(),
         kIPPErrorNonCompliantPacket},
        {"no group before them",
         B().header().attr(0x47, "attributes-charset", "utf-8").attr(0x48, "attributes-natural-language", "en").end(),
         kIPPErrorNonCompliantPacket},
        {"charset with the wrong tag", B().header().u8(1).attr(0x41, "attributes-charset", "utf-8")
                                           .attr(0x48, "attributes-natural-language", "en").end(),
         kIPPErrorNonCompliantPacket},
        {"only the charset", B().header().u8(1).attr(0x47, "attributes-charset", "utf-8").end(),
         kIPPErrorNonCompliantPacket},
        {"ends after a value", B().header().required(), kIPPErrorInvalidPacket},
        {"ends after a group tag", B().header().required().u8(0x02), kIPPErrorNone},
        {"boolean octet 2", B().header().required().u8(0x22).field("b").u16(1).u8(2).end(), kIPPErrorInvalidPacket},
        {"boolean length 2", B().header().required().u8(0x22).field("b").u16(2).u16(1).end(), kIPPErrorInvalidPacket},
        {"integer length 2", B().header().required().u8(0x21).field("i").u16(2).u16(1).end(), kIPPErrorInvalidPacket},
        {"date of 10 octets", B().header().required().attr(0x31, "d", std::string(10, '\0')).end(),
         kIPPErrorInvalidPacket},
        // Instants whose UTC year the 16-bit field cannot hold: written back,
        // the year would wrap to another instant.
        {"date before year 0", B().header().required().attr(0x31, "d", std::string("\0\0\0\0\0\0\0\0+\2\0", 11)).end(),
         kIPPErrorInvalidPacket},
        {"date past year 65535",
         B().header().required().attr(0x31, "d", std::string("\xFF\xFF\x0C\x1F\x17\0\0\0-\1\0", 11)).end(),
         kIPPErrorInvalidPacket},
        {"resolution length 8", B().header().required().attr(0x32, "r", std::string(8, '\0')).end(),
         kIPPErrorInvalidPacket},
        {"range length 9", B().header().required().attr(0x33, "r", std::string(9, '\0')).end(), kIPPErrorInvalidPacket},
        {"tag 0x00", B().header().required().attr(0x00, "x", "").end(), kIPPErrorInvalidPacket},
        {"tag 0x08", B().header().required().attr(0x08, "x", "").end(), kIPPErrorInvalidPacket},
        {"tag 0x14", B().header().required().attr(0x14, "x", "").end(), kIPPErrorInvalidPacket},
        {"tag 0x43", B().header().required().attr(0x43, "x", "").end(), kIPPErrorInvalidPacket},
        {"negative value-length", B().header().required().u8(0x30).field("o").u16(0x8000).end(),
         kIPPErrorInvalidPacket},
        // A length field of 0x8000 or more is negative as RFC 8010 reads it,
        // for texts, names and keywords too, even with the octets all there.
        {"text value-length 0x8000",
         B().header().required().u8(0x41).field("t").u16(0x8000).raw(std::string(0x8000, 'a')).end(),
         kIPPErrorInvalidPacket},
        {"name value-length 0x8000",
         B().header().required().u8(0x42).field("n").u16(0x8000).raw(std::string(0x8000, 'a')).end(),
         kIPPErrorInvalidPacket},
        {"keyword value-length 0xffff",
         B().header().required().u8(0x44).field("k").u16(0xFFFF).raw(std::string(0xFFFF, 'a')).end(),
         kIPPErrorInvalidPacket},
        {"text value-length 0x7fff", B().header().required().u8(0x41).field("t").u16(0x7FFF)
                                         .raw(std::string(0x7FFF, 'a')).end(),
         kIPPErrorNone},
        {"octetString value-length 0x7fff",
         B().header().required().attr(0x30, "o", std::string(0x7FFF, '\xFF')).end(), kIPPErrorNone},
        {"octetString value-length 0x8000",
         B().header().required().attr(0x30, "o", std::string(0x8000, '\xFF')).end(), kIPPErrorInvalidPacket},
        {"name-with-language name of 0x7fff",
         B().header().required().u8(0x36).field("n").u16(0x7FFF).field("en").field(std::string(0x7FFF, 'a')).end(),
         kIPPErrorNone},
        {"name-with-language name of 0x8000",
         B().header().required().u8(0x36).field("n").u16(0x7FFF).field("en").field(std::string(0x8000, 'a')).end(),
         kIPPErrorInvalidPacket},
        {"name-with-language language of 0x8000",
         B().header().required().u8(0x36).field("n").u16(0x7FFF).field(std::string(0x8000, 'e')).field("a").end(),
         kIPPErrorInvalidPacket},
        // A name that cannot be read leaves its octets to be read as the
        // value: here a value-length of 0x6e6e, not the integer's 4.
        {"name-length 0x7fff", B().header().required().integer(0x21, std::string(0x7FFF, 'n'), 1).end(), kIPPErrorNone},
        {"name-length 0x8000", B().header().required().integer(0x21, std::string(0x8000, 'n'), 1).end(),
         kIPPErrorInvalidPacket},
        {"member name of 0x7fff",
         B().header().required().u8(0x34).field("c").u16(0).u8(0x4A).u16(0).field(std::string(0x7FFF, 'm'))
             .integer(0x21, "", 1).u8(0x37).u16(0).u16(0).end(),
         kIPPErrorNone},
        {"member name of 0x8000",
         B().header().required().u8(0x34).field("c").u16(0).u8(0x4A).u16(0).field(std::string(0x8000, 'm'))
             .integer(0x21, "", 1).u8(0x37).u16(0).u16(0).end(),
         kIPPErrorInvalidPacket},
        {"value past the end", B().header().required().u8(0x44).field("k").u16(10).raw("abc"), kIPPErrorInvalidPacket},
        {"integer with a range additional value",
         B().header().required().integer(0x21, "i", 1).u8(0x33).u16(0).u16(8).u32(1).u32(2).end(),
         kIPPErrorInvalidPacket},
        {"member with an empty name",
         B().header().required().u8(0x34).field("c").u16(0).u8(0x4A).u16(0).field("").integer(0x21, "", 1)
             .u8(0x37).u16(0).u16(0).end(),
         kIPPErrorInvalidPacket},
        {"collection without its end", B().header().required().u8(0x34).field("c").u16(0).u8(0x4A).u16(0).field("m")
                                           .integer(0x21, "", 1),
         kIPPErrorInvalidPacket},
        {"UTF-8 name that is not UTF-8", B().header().required().attr(0x42, "n", "\xE9").end(), kIPPErrorInvalidPacket},
        {"keyword that is not US-ASCII", B().header().required().attr(0x44, "k", "\xC3\xA9").end(),
         kIPPErrorInvalidPacket},
    };
    for (const auto& c : cases) {
        KVIPPError error = -1;
        // The packet is dropped on purpose; what a failed decoding leaves in it is the matter of
        // PayloadAndPartialPackets.
        decode(c.bytes, &error);
        EXPECT_EQ(error, c.expected) << c.name;
    }
}

TEST(KVIPPDecoding, HeaderOnlyMessage)
{
    KVIPPError error = -1;
    // The request-id has all bits set to show that it is kept as an unsigned number and not turned
    // into -1.
    auto p = decode(B().header(1, 1, 0x0406, 0xFFFFFFFF), &error);
    EXPECT_EQ(error, kIPPErrorNone);
    EXPECT_EQ(p->ippVersionMajor(), 1);
    EXPECT_EQ(p->ippVersionMinor(), 1);
    EXPECT_EQ(p->statusCode(), 0x0406);
    EXPECT_EQ(p->requestId(), 0xFFFFFFFFu);
    EXPECT_EQ(p->count(), 0u);
    // No octets after the header means no payload at all, which is not the same as an empty one.
    EXPECT_FALSE(p->payload().has_value());
    EXPECT_EQ(p->packetType(), KVIPPPacketTypeReply);
    // The octets do not say whether a message is a request or a reply, so the type follows from
    // the flag alone.
    EXPECT_EQ(decode(B().header(), nullptr, false)->packetType(), KVIPPPacketTypeRequest);
}

TEST(KVIPPDecoding, PayloadAndPartialPackets)
{
    KVIPPError error = -1;
    auto p = decode(B().header().required().end().raw("%!PS"), &error);
    EXPECT_EQ(error, kIPPErrorNone);
    EXPECT_EQ(p->payload(), (KVIPPOctets{'%', '!', 'P', 'S'}));
    // The group tag takes an entry of its own, so one separator and the two required attributes
    // make 3.
    EXPECT_EQ(p->count(), 3u);

    // A failure keeps the header and every attribute completed before it.
    p = decode(B().header(2, 0, 5, 9).required().integer(0x21, "copies", 2).u8(0x22).field("b").u16(1).u8(7).end(),
               &error);
    EXPECT_EQ(error, kIPPErrorInvalidPacket);
    EXPECT_EQ(p->requestId(), 9u);
    // The 3 entries from required() and "copies" make 4. The boolean with octet 7 failed before it
    // was complete and left no entry.
    EXPECT_EQ(p->count(), 4u);
    EXPECT_EQ(p->numberForKey("copies"), KVIPPValue::integer(2));
    // Decoding stopped before the end tag, so there is no place from which a payload could be
    // taken.
    EXPECT_FALSE(p->payload().has_value());

    // The message breaks off inside the operation code, after both version octets. What was read
    // by then is kept in the packet even here.
    p = decode(B().u8(1).u8(1).u8(0), &error);
    EXPECT_EQ(error, kIPPErrorInvalidPacket);
    EXPECT_EQ(p->ippVersionMajor(), 1);
    EXPECT_EQ(p->ippVersionMinor(), 1);
}

TEST(KVIPPDecoding, ValuesOfEveryKind)
{
    // Each kind of value appears once, with numbers that would show a wrong sign, width or order:
    // negative integers, two different resolutions, a range that crosses zero, and octets with a
    // leading zero.
    auto bytes = B().header().required()
                     .u8(0x02)
                     .integer(0x21, "copies", -3)
                     .integer(0x23, "job-state", 4)
                     .u8(0x22).field("fit").u16(1).u8(1)
                     .attr(0x30, "blob", std::string("\0\1", 2))
                     .u8(0x32).field("res").u16(9).u32(300).u32(600).u8(3)
                     .u8(0x33).field("pages").u16(8).u32(static_cast<uint32_t>(-5)).u32(7)
                     .u8(0x36).field("job-name").u16(9).field("en").field("\xC3\xA9t\xC3\xA9")
                     .attr(0x41, "text", "t")
                     .attr(0x13, "none", "ignored")
                     .attr(0x44, "sides", "one-sided").more(0x42, "two").more(0x44, "three")
                     .end();
    KVIPPError error = -1;
    auto p = decode(bytes, &error);
    ASSERT_EQ(error, kIPPErrorNone);
    EXPECT_EQ(p->numberForKey("copies"), KVIPPValue::integer(-3));
    // numberForKey() also answers for a boolean and keeps its kind, so the result equals a boolean
    // value and not the integer 1.
    EXPECT_EQ(p->numberForKey("fit"), KVIPPValue::boolean(true));
    EXPECT_EQ(p->valueForKey("blob", 0x30), KVIPPValue::octets({0, 1}));
    EXPECT_EQ(p->valueForKey("res", 0x32), KVIPPValue::resolution({300, 600, 3}));
    EXPECT_EQ(p->valueForKey("pages", 0x33), KVIPPValue::range({-5, 7}));
    // For a name with language the string is the name alone, without its language.
    EXPECT_EQ(p->stringForKey("job-name"), "\xC3\xA9t\xC3\xA9");
    // The octets sent with this tag are skipped: the value is null although "ignored" was there to
    // be read.
    EXPECT_EQ(p->valueForKey("none", 0x13), KVIPPValue::null());
    // Additional values are decoded with the first value's tag.
    auto sides = p->attributeForKey("sides");
    ASSERT_TRUE(sides);
    EXPECT_EQ(sides->tag(), 0x44);
    // The second value came with tag 0x42 but is stored under the first one's 0x44. Mixing is
    // tolerated among text-like tags here, while ResultCodes expects an integer followed by a
    // range to be refused.
    EXPECT_EQ(p->stringsForKey("sides"), (std::vector<std::string>{"one-sided", "two", "three"}));
    // An attribute takes the group tag read last before it: 0x02 here, and 0x01 for the charset,
    // which required() wrote at the start.
    EXPECT_EQ(sides->group(), 0x02);
    EXPECT_EQ(p->attributeForKey("attributes-charset")->group(), 0x01);
}

TEST(KVIPPDecoding, DatesWithOffsets)
{
    // Builds the eleven octets of a date: local time, then the direction and distance from UTC.
    // The tenths are set to 7 while the expected instants are whole seconds, so the test also
    // shows that tenths are dropped.
    auto date = [](unsigned hour, char direction, unsigned offsetHours, unsigned offsetMinutes, unsigned month = 6) {
        return B().u16(2015).u8(month).u8(1).u8(hour).u8(0).u8(0).u8(7).u8(static_cast<uint8_t>(direction))
            .u8(offsetHours).u8(offsetMinutes).data();
    };
    // The offset is taken off the local time to get UTC: 12:00 at +2:00 is 10:00, and 8:00 at
    // -1:30 is 9:30, which is 1800 seconds before 10:00. With a direction that is neither sign,
    // the offset is zero and the time stands as it is.
    struct Case {
        std::vector<uint8_t> octets;
        // Fields out of range carry over. Year 1, month 0, day 0 at 1:00 and +1:00 is midnight UTC
        // on 30 November of year 0, a leap year, hence 334 days after its start. In the last row
        // 22:59:59 at -1:00 is 23:59:59 UTC, the last second of 65535; the ResultCodes row one
        // second later falls in 65536 and is refused.
        double instant;
    } cases[] = {
        {date(12, '+', 2, 0), 1433152800},  // 2015-06-01T10:00:00Z
        {date(8, '-', 1, 30), 1433152800 - 1800},
        {date(10, 'x', 0, 0), 1433152800},
        {date(10, '+', 0, 0, 13), 1451642400},  // month 13 rolls over to 2016-01-01
        // The first and last instants the year field can hold.
        {B().u16(0).u8(1).u8(1).u8(0).u8(0).u8(0).u8(0).u8('+').u8(0).u8(0).data(), -62167219200.0},
        {B().u16(1).u8(0).u8(0).u8(1).u8(0).u8(0).u8(0).u8('+').u8(1).u8(0).data(), -62167219200.0 + 334 * 86400.0},
        {B().u16(65535).u8(12).u8(31).u8(22).u8(59).u8(59).u8(0).u8('-').u8(1).u8(0).data(), 2005949145599.0},
    };
    for (const auto& c : cases) {
        KVIPPError error = -1;
        auto p = decode(B().header().required().u8(0x31).field("d").u16(11).bytes(c.octets).end(), &error);
        ASSERT_EQ(error, kIPPErrorNone);
        // valueForKey() wants the right tag too, so this also shows that the value was stored as a
        // date.
        EXPECT_EQ(p->valueForKey("d", 0x31), KVIPPValue::date(c.instant));
        // Written back in UTC, the same instant reads again.
        auto written = KVIPPPacketEncoding::dataRepresentationWithPayload(*p, true);
        ASSERT_TRUE(written);
        auto again = decode(*written, &error);
        ASSERT_EQ(error, kIPPErrorNone);
        // The octets may differ from the input, because another offset was used, so the instants
        // are compared and not the messages.
        EXPECT_EQ(again->valueForKey("d", 0x31), KVIPPValue::date(c.instant)) << c.instant;
    }
}

// Three messages follow. The first changes its charset on the way, the second has Latin-1 text
// inside a collection, and the third has octets its declared charset does not allow.
TEST(KVIPPDecoding, CharsetSwitchingAppliesToLaterTextsButNotInsideCollections)
{
    auto bytes = B().header().required()
                     .attr(0x42, "before", "\xC3\xA9")
                     .u8(0x02).attr(0x47, "attributes-charset", "iso-8859-1")
                     .attr(0x42, "after", "\xE9")
                     .u8(0x36).field("lang").u16(9).field("en").field("\xE9t\xE9")
                     .end();
    KVIPPError error = -1;
    auto p = decode(bytes, &error);
    ASSERT_EQ(error, kIPPErrorNone);
    EXPECT_EQ(p->stringForKey("before"), "\xC3\xA9");
    // The single octet E9 is read as Latin-1 because the charset attribute came before it, and is
    // handed out as UTF-8, like the two octets of "before".
    EXPECT_EQ(p->stringForKey("after"), "\xC3\xA9");
    EXPECT_EQ(p->stringForKey("lang"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(p->textAndNameEncoding(), KVIPPTextEncoding::ISOLatin1);
    // The packet remembers the charset in force at the end, but a copy starts again from UTF-8.
    // Code that encodes a copy must not expect the charset of the original.
    EXPECT_EQ(p->copy()->textAndNameEncoding(), KVIPPTextEncoding::UTF8);

    // Latin-1 is declared for the whole message, yet the member is read as UTF-8, where E9 alone
    // is not a character. The message is therefore invalid although the same octet was fine
    // outside a collection.
    auto collection = B().header().required("iso-8859-1")
                          .u8(0x34).field("c").u16(0)
                          .u8(0x4A).u16(0).field("m").attr(0x41, "", "\xE9")
                          .u8(0x37).u16(0).u16(0).end();
    decode(collection, &error);
    EXPECT_EQ(error, kIPPErrorInvalidPacket);

    auto usASCII = B().header().required("us-ascii").attr(0x41, "t", "\xC3\xA9").end();
    decode(usASCII, &error);
    EXPECT_EQ(error, kIPPErrorInvalidPacket);
}

// A name with octets beyond US-ASCII does not fail the message. At the top level the parent name
// is empty, so the attribute ends up under the empty key; inside a collection the member's name
// takes that place, which the log test relies on for masking.
TEST(KVIPPDecoding, UndecodableNamesTakeTheParentName)
{
    KVIPPError error = -1;
    auto p = decode(B().header().required().integer(0x21, "\xC3\xA9", 5).end(), &error);
    ASSERT_EQ(error, kIPPErrorNone);
    // The separator, the two required attributes and the one without a readable name: it was kept
    // as an attribute of its own and not joined to the language before it as a second value.
    ASSERT_EQ(p->count(), 4u);
    EXPECT_EQ(p->numberForKey(""), KVIPPValue::integer(5));
}

TEST(KVIPPDecoding, NestedCollections)
{
    // On the wire 0x34 opens a collection and 0x37 closes it. A member is two records: 0x4A
    // carries the member's name as its value, and the record after it has an empty name and
    // carries the value. An empty name outside that pairing means another value for the attribute
    // before, which is how the second media-col arrives.
    auto bytes = B().header().required().u8(0x02)
                     .u8(0x34).field("media-col").u16(0)
                     .u8(0x4A).u16(0).field("media-size")
                     .u8(0x34).u16(0).u16(0)
                     .u8(0x4A).u16(0).field("x-dimension").integer(0x21, "", 21000)
                     .u8(0x4A).u16(0).field("y-dimension").integer(0x21, "", 29700)
                     .u8(0x37).u16(0).u16(0)
                     .u8(0x4A).u16(0).field("media-type").attr(0x44, "", "stationery").more(0x44, "plain")
                     .u8(0x37).u16(0).u16(0)
                     // A second value of the collection attribute.
                     .u8(0x34).u16(0).u16(0)
                     .u8(0x4A).u16(0).field("media-type").attr(0x44, "", "photo")
                     .u8(0x37).u16(0).u16(0)
                     .integer(0x21, "copies", 1)
                     .end();
    KVIPPError error = -1;
    auto p = decode(bytes, &error);
    ASSERT_EQ(error, kIPPErrorNone);
    auto values = p->valuesForKey("media-col", 0x34);
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 2u);
    const auto& first = *values->at(0).collectionValue();
    EXPECT_EQ(first.packetType(), KVIPPPacketTypeCollection);
    // Two members, media-size and media-type. The x and y dimensions belong to the inner
    // collection and are not counted here.
    EXPECT_EQ(first.count(), 2u);
    EXPECT_EQ(first.stringsForKey("media-type"), (std::vector<std::string>{"stationery", "plain"}));
    auto size = first.valueForKey("media-size", 0x34);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->collectionValue()->numberForKey("y-dimension"), KVIPPValue::integer(29700));
    // Members belong to no group, so theirs is 0, even though the outer attribute stands in group
    // 0x02.
    EXPECT_EQ(size->collectionValue()->attributeForKey("x-dimension")->group(), 0);
    EXPECT_EQ(values->at(1).collectionValue()->stringForKey("media-type"), "photo");
    // Shows that the closing tags were matched up: the integer after the second collection is back
    // at the top level.
    EXPECT_EQ(p->numberForKey("copies"), KVIPPValue::integer(1));
}

TEST(KVIPPDecoding, CollectionsNestToTheLimitAndNoDeeper)
{
    // A collection attribute nested `depth` levels deep, the innermost one
    // holding the integer x.
    auto nested = [](int depth) {
        B bytes;
        // This is level 1. The loop below opens depth - 1 more, so nested(1) has a single
        // collection with x directly in it.
        bytes.header().required().u8(0x34).field("c").u16(0);
        for (int i = 1; i < depth; ++i)
            bytes.u8(0x4A).u16(0).field("m").u8(0x34).u16(0).u16(0);
        bytes.u8(0x4A).u16(0).field("x").integer(0x21, "", 7);
        // One closing tag for each level. Without exactly depth of them the message would fail for
        // a missing end and not for its depth.
        for (int i = 0; i < depth; ++i)
            bytes.u8(0x37).u16(0).u16(0);
        return bytes.end().data();
    };
    // Level 64 is the last one read. The deepest row takes 16 octets for each further level, 11 to
    // open and 5 to close, about 1.6 million in all. It passes only if the decoder counts levels
    // on the way down and gives up at the limit.
    struct Case {
        int depth;
        KVIPPError expected;
    } cases[] = {
        {63, kIPPErrorNone},
        {64, kIPPErrorNone},
        {65, kIPPErrorInvalidPacket},
        // Deep enough to exhaust the stack, were it followed.
        {100000, kIPPErrorInvalidPacket},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = nested(c.depth);
        KVIPPError error = -1;
        auto p = decode(bytes, &error);
        ASSERT_EQ(error, c.expected) << c.depth;
        // A refused message has no complete collection to walk into.
        if (error != kIPPErrorNone)
            continue;
        auto level = p->valueForKey("c", 0x34);
        // The outer collection is level 1, so depth - 1 steps reach the innermost. A missing level
        // ends the loop early, and the assertion below then reports it before anything is
        // dereferenced.
        for (int i = 1; i < c.depth && level; ++i)
            level = level->collectionValue()->valueForKey("m", 0x34);
        ASSERT_TRUE(level) << c.depth;
        EXPECT_EQ(level->collectionValue()->numberForKey("x"), KVIPPValue::integer(7)) << c.depth;
        EXPECT_EQ(KVIPPPacketEncoding::dataRepresentationWithPayload(*p, true), bytes) << c.depth;
    }
}

// 0x7FFF is the greatest length a signed 16-bit field can hold. Each row puts one such length into
// a different place, and the encoder has to give back the same octets.
TEST(KVIPPDecoding, ValuesOfTheLongestLengthsReadWholeAndWriteBackUnchanged)
{
    std::string octets(0x7FFF, '\0');
    // Seven and 256 share no factor, so each run of 256 octets holds all octet values once, zero
    // and the high ones included. A cut or a conversion as text would change the result.
    for (size_t i = 0; i < octets.size(); ++i)
        octets[i] = static_cast<char>(i * 7);
    const std::string longest(0x7FFF, 'a');
    // The last row shares the limit between its parts: two lengths of 2 octets, "en" and a name of
    // 0x7FF9 = 32761 octets make 6 + 32761 = 32767, exactly 0x7FFF.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"octetString", B().header().required().attr(0x30, "o", octets).end()},
        {"text", B().header().required().attr(0x41, "t", longest).end()},
        {"keyword", B().header().required().attr(0x44, "k", longest).end()},
        {"name", B().header().required().integer(0x21, longest, 1).end()},
        {"member name", B().header().required().u8(0x34).field("c").u16(0).u8(0x4A).u16(0).field(longest)
                            .integer(0x21, "", 1).u8(0x37).u16(0).u16(0).end()},
        {"name with language", B().header().required().u8(0x36).field("n").u16(0x7FFF).field("en")
                                   .field(std::string(0x7FF9, 'a')).end()},
    };
    for (const auto& c : cases) {
        KVIPPError error = -1;
        auto p = decode(c.bytes, &error);
        ASSERT_EQ(error, kIPPErrorNone) << c.name;
        EXPECT_EQ(KVIPPPacketEncoding::dataRepresentationWithPayload(*p, true), c.bytes) << c.name;
    }
    // The rows above compare octets with octets, so an error made alike in reading and writing
    // would not show. Here one value is also compared with the string it was made from.
    KVIPPError error = -1;
    EXPECT_EQ(decode(cases[0].bytes, &error)->valueForKey("o", 0x30),
              KVIPPValue::octets(KVIPPOctets(octets.begin(), octets.end())));
}

TEST(KVIPPDecoding, NameWithLanguageTooLongTogetherWritesBackReadable)
{
    // Each string fits its own length, so the message reads; together they
    // do not fit one value, so the name is written empty, and what follows
    // it still reads.
    auto bytes = B().header().required().u8(0x36).field("n").u16(0x7FFF).field("en")
                     .field(std::string(0x7FFF, 'a')).integer(0x21, "copies", 2).end();
    KVIPPError error = -1;
    auto p = decode(bytes, &error);
    ASSERT_EQ(error, kIPPErrorNone);
    // The parts need 2 + 2 + 2 + 32767 = 32773 octets, six more than a value can hold. With the
    // name left empty the value shrinks to 6, which is the length expected below.
    auto written = KVIPPPacketEncoding::dataRepresentationWithPayload(*p, true);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, B().header().required().u8(0x36).field("n").u16(6).field("en").field("")
                            .integer(0x21, "copies", 2).end().data());
}

TEST(KVIPPCivilTime, AgreesWithTheCLibrary)
{
    // Every 9999 seconds plus a prime stride over 1900 to 2100.
    for (int64_t s = -2208988800LL; s < 4102444800LL; s += 86400LL * 37 + 9999) {
        // The step is 37 days and 9999 seconds, 3206799 in all, so both the date and the time of
        // day move at each turn. About 1970 samples cover the two centuries, including the
        // negative seconds before 1970.
        time_t t = static_cast<time_t>(s);
        struct tm fields {};
        gmtime_r(&t, &fields);
        KVIPPCivilTime c = KVIPPCivilTimeFromSeconds(s);
        // struct tm counts years from 1900 and months from 0, while the civil time uses the plain
        // year and months from 1.
        ASSERT_EQ(c.year, fields.tm_year + 1900) << s;
        ASSERT_EQ(c.month, fields.tm_mon + 1) << s;
        ASSERT_EQ(c.day, fields.tm_mday) << s;
        ASSERT_EQ(c.hour, fields.tm_hour) << s;
        ASSERT_EQ(c.minute, fields.tm_min) << s;
        ASSERT_EQ(c.second, fields.tm_sec) << s;
    }
    // Fields out of range carry over as timegm carries them.
    for (int month : {0, 1, 12, 13, 25, 255})
        for (int day : {0, 1, 31, 32, 255})
            for (int hour : {0, 23, 24, 255}) {
                // Must be made anew at each turn, because timegm() writes the normalized date back
                // into it.
                struct tm fields {};
                fields.tm_year = 2015 - 1900;
                fields.tm_mon = month - 1;
                fields.tm_mday = day;
                fields.tm_hour = hour;
                // 61 minutes and 255 seconds come to 3915 seconds, so each combination also
                // carries 1:05:15 into the hour. Month 0 with day 0 means 30 November 2014.
                fields.tm_min = 61;
                fields.tm_sec = 255;
                ASSERT_EQ(KVIPPSecondsFromCivilTime(2015, month, day, hour, 61, 255), timegm(&fields))
                    << month << "/" << day << " " << hour;
            }
}


namespace {

// The failure lines are checked in a fresh run of this test program whose
// preferences turn logging on (level 1), so that the process-wide logger
// is set up by that run alone.
constexpr const char* kLogChildVariable = "KVIPP_LOG_CHILD";

// Stops at the end of the stream or at an error, whichever comes first. On the parent's blocking
// pipe it therefore waits until the child has closed its end; on the child's non-blocking pipe it
// returns what is there and stops as soon as the pipe is drained.
std::string readAll(int fd)
{
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

}  // namespace

// Prepares a throwaway home directory with preferences, runs the child test in it and passes if
// the child does. The child's whole output becomes the failure message, since its own assertions
// are not seen by this process.
TEST(KVIPPDecodingLog, FailureLinesNameTheStepAndShowTheInput)
{
    if (getenv(kLogChildVariable))
        GTEST_SKIP() << "runs in the parent only";
    // mkdtemp() replaces the X's in place, so this has to be an array that can be written to and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kvipp-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string root = pattern;
    std::filesystem::create_directories(root + "/config");
    GWPlist prefs = GWPlist::dictionary();
    prefs.setObject("GWLogLevel", GWPlist::integer(1));
    // The file bears the suite identifier that the child passes to GWEnvironment::setSuiteName().
    // If one of the two changes, the other has to follow, or the child will not log.
    ASSERT_TRUE(prefs.writeToFile(root + "/config/com.kestrova.ipp-tests.plist"));

    std::string filter = "--gtest_filter=KVIPPDecodingLogChild.*";
    // Resolved here and not in the child: the link names whichever process looks at it, and this
    // one is the test program.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // This list is the child's entire environment. Nothing of the caller's own settings gets
    // through, and all files land below the temporary root.
    std::vector<std::string> env = {std::string(kLogChildVariable) + "=1", "XDG_CONFIG_HOME=" + root + "/config",
                                    "XDG_STATE_HOME=" + root + "/state", "HOME=" + root, "TZ=UTC"};
    // Holds pointers into the strings of env, so env must stay unchanged until the child is
    // started. posix_spawn() finds the end of the list by its null pointer.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and errors of the child go into the same pipe, so messages from either end up in the
    // text shown on failure.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's own writing end has to go first. As long as it is open the pipe has a writer,
    // and readAll() would wait for an end that does not come.
    close(out[1]);
    // Reading comes before waiting: a child with more output than the pipe holds would block in
    // its write, while the parent blocked in waitpid().
    std::string output = readAll(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::filesystem::remove_all(root);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // The exit status alone is not enough, because a run in which the test was skipped or the
    // filter matched nothing also ends with 0. This line shows that one test really ran and
    // passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Feeds refused messages to the decoder one at a time and reads what the logger wrote for each
// through a pipe. Run directly, without the variable set by the parent, it is skipped, so an
// ordinary run leaves the process-wide logger alone.
TEST(KVIPPDecodingLogChild, Lines)
{
    if (!getenv(kLogChildVariable))
        GTEST_SKIP() << "runs in the child of KVIPPDecodingLog only";
    // The names are set before the first use of the logger below, so that it can find the
    // preferences the parent wrote for this suite.
    GWEnvironment::setSuiteName(std::string("Kestrova"), std::string("com.kestrova.ipp-tests"));
    GWEnvironment::setAppName(std::string("IPPTests"), std::string("com.kestrova.ipp-tests.app"));
    int fds[2];
    // The reading end must not block, or readAll() would hang on the rows that expect no line.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    GWLogger& logger = GWLogger::instance();
    logger.preventLogToFile();
    logger.setLogToFile(false);
    logger.addOutputFileDescriptor(fds[1]);
    // Confirms that the preferences were found. With logging off, the rows that expect silence
    // would pass without proving anything.
    ASSERT_TRUE(logger.loggingEnabled());
    // Throws away what the logger may have written so far, so that the first row starts with an
    // empty pipe.
    readAll(fds[0]);

    // The number after the error name tells the step that failed. Steps 1 to 4 follow the header:
    // major version, minor version, operation and request-id. A second charset value gives 5 and
    // an unreadable value 6. The dump shows the input in hex, four octets to a block.
    struct Case {
        // Masking replaces octets one for one and leaves the lengths alone, so the dump can still
        // be read as a message: "bob" has length 0003 followed by 2a2a2a. In the device URI only
        // the password part is covered, and user and host stay visible.
        std::vector<uint8_t> bytes;
        // Searched for as a part of the text, so it may stop early, as the row for step 5 does.
        // The rows without a line fail for a version, a missing attribute or a charset: such
        // messages are readable, and refusing them is not logged as an invalid packet.
        const char* line;  // none: no line at all
    } cases[] = {
        {B(), "returning kIPPErrorInvalidPacket<1> for <>"},
        {B().u8(2), "returning kIPPErrorInvalidPacket<2> for <02>"},
        {B().u8(2).u8(0).u8(0), "returning kIPPErrorInvalidPacket<3> for <020000>"},
        {B().u8(2).u8(0).u16(5).u16(0).u8(1), "returning kIPPErrorInvalidPacket<4> for <02000005 000001>"},
        {B().header().u8(1).attr(0x47, "attributes-charset", "utf-8").more(0x47, "utf-8").end(),
         "returning kIPPErrorInvalidPacket<5> for <02000000 00000001 01470012"},
        {B().header().u8(1).u8(0x22).field("b").u16(1).u8(2).end(),
         "returning kIPPErrorInvalidPacket<6> for <02000000 00000001 01220001 62000102 03>"},
        // Secrets never reach the line: passwords, auth-info and URI
        // passwords show as asterisks (2a), also inside collections.
        {B().header().u8(1).attr(0x30, "job-password", "pw").attr(0x41, "auth-info", "bob").more(0x41, "pw")
             .attr(0x45, "device-uri", "smb://u:pw@h")
             .u8(0x34).field("c").u16(0).u8(0x4A).u16(0).field("document-password").attr(0x41, "", "pw")
             .u8(0x37).u16(0).u16(0)
             .u8(0x22).field("b").u16(1).u8(2).end(),
         "returning kIPPErrorInvalidPacket<6> for <02000000 00000001 0130000c 6a6f622d 70617373 776f7264 00022a2a "
         "41000961 7574682d 696e666f 00032a2a 2a410000 00022a2a 45000a64 65766963 652d7572 69000c73 6d623a2f "
         "2f753a2a 2a406834 00016300 004a0000 0011646f 63756d65 6e742d70 61737377 6f726441 00000002 2a2a3700 "
         "00000022 00016200 010203>"},
        // A member value whose own name cannot be read or decoded belongs to
        // the member: it is masked under the member's name.
        {B().header().u8(1).u8(0x34).field("c").u16(0)
             .u8(0x4A).u16(0).field("job-password").attr(0x41, "\x80", "pw")
             .u8(0x4A).u16(0).field("auth-info").u8(0x41).u16(0x8000).field("pw")
             .u8(0x37).u16(0).u16(0)
             .u8(0x22).field("b").u16(1).u8(2).end(),
         "returning kIPPErrorInvalidPacket<6> for <02000000 00000001 01340001 6300004a 0000000c 6a6f622d 70617373 "
         "776f7264 41000180 00022a2a 4a000000 09617574 682d696e 666f4180 0000022a 2a370000 00002200 01620001 0203>"},
        {B().header(4, 0), nullptr},
        {B().header().end(), nullptr},
        {B().header().required("koi8-r").end(), nullptr},
        {B().header().required().end(), nullptr},
    };
    for (const auto& c : cases) {
        KVIPPError error = -1;
        KVIPPPacketDecoding::packetWithDataRepresentation(c.bytes, true, &error);
        // Empties the pipe after each message, so the text belongs to this row alone.
        std::string text = readAll(fds[0]);
        if (c.line) {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
            // One line (the first may follow the logger's banner).
            EXPECT_EQ(text.find("kIPPErrorInvalidPacket<"), text.rfind("kIPPErrorInvalidPacket<")) << text;
            // The first line break after the match must be the last character, so the entry is
            // neither broken over several lines nor followed by another.
            EXPECT_EQ(text.substr(text.find(c.line)).find('\n'), text.substr(text.find(c.line)).size() - 1) << text;
        } else {
            EXPECT_EQ(text, "") << KVIPPErrorName(error);
        }
    }

    // Below the error level the refused input is not even dumped.
    const std::vector<uint8_t> refused = B().header().u8(1).u8(0x22).field("b").u16(1).u8(2).end();
    // The counter runs on through the whole process and the rows above have raised it, so the
    // checks below compare with this value.
    const uint64_t dumps = KVIPPTesting::refusedInputDumps();
    logger.setLogLevel(kGWLogLevelOff);
    KVIPPError error = -1;
    KVIPPPacketDecoding::packetWithDataRepresentation(refused, true, &error);
    EXPECT_EQ(error, kIPPErrorInvalidPacket);
    // The pipe would be empty too if the dump were built and then thrown away. The counter shows
    // that it was not built.
    EXPECT_EQ(KVIPPTesting::refusedInputDumps(), dumps);
    EXPECT_EQ(readAll(fds[0]), "");
    logger.setLogLevel(kGWLogLevelError);
    KVIPPPacketDecoding::packetWithDataRepresentation(refused, true, &error);
    // The same input with the level back on adds one dump, which proves that the counter works and
    // that the silence before came from the level.
    EXPECT_EQ(KVIPPTesting::refusedInputDumps(), dumps + 1);
    EXPECT_NE(readAll(fds[0]).find("kIPPErrorInvalidPacket<6>"), std::string::npos);
    logger.removeOutputFileDescriptor(fds[1]);
}

namespace {

// The range must lie within the octets; nothing is checked here. The string is built from
// iterators, so zero octets are kept and can be compared.
std::string octetsAt(const std::vector<uint8_t>& bytes, size_t offset, size_t length)
{
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

}  // namespace

TEST(KVIPPDecodingSpans, EveryValueOfThePacketIsFoundWhereItsOctetsLie)
{
    // The length is given because the string contains zeros. 07 df is 2015, 0c is 12 o'clock, and
    // the last three octets say +2:00.
    const std::string date("\x07\xdf\x06\x01\x0c\x00\x00\x00+\x02\x00", 11);
    const std::vector<uint8_t> bytes = B().header().required().u8(0x02)
                     .integer(0x21, "copies", 2)
                     .attr(0x45, "printer-uri", "ipp://alice:pw@host/printers/Q")
                     .u8(0x36).field("job-name").field(std::string("\0\x02" "en\0\x06" "Report", 12))
                     .attr(0x41, "auth-info", "bob").more(0x41, "hunter2")
                     .attr(0x30, "job-password", std::string("s3\0cret", 7))
                     .u8(0x22).field("job-hold").u16(1).u8(1)
                     .attr(0x31, "time-at-creation", date)
                     .u8(0x13).field("job-sheets").u16(0)
                     .u8(0x34).field("media-col").field("")
                     .u8(0x4A).u16(0).field("media-type").attr(0x44, "", "stationery")
                     .u8(0x4A).u16(0).field("media-size")
                     .u8(0x34).u16(0).u16(0)
                     .u8(0x4A).u16(0).field("x-dimension").integer(0x21, "", 21000)
                     .u8(0x37).u16(0).u16(0)
                     .u8(0x37).u16(0).u16(0)
                     .end().raw("%!PS").data();
    // One row for each value in the order of the message, so an attribute with two values has two
    // rows with the same attribute number.
    struct Expected {
        const char* key;
        int32_t tag;
        int depth;
        // Attributes are numbered through the whole message from 0, members included: media-col is
        // 10 and its first member 11. Group tags get no number here, unlike in the packet's
        // count(), where they are entries.
        size_t attribute, index, valueCount;
        std::string value;  // the octets after its value-length
        // Empty for kinds that hold no text. For a name with language it covers the name without
        // the language, and octet strings count as text, because a password may come in one.
        std::string text;   // the octets of its text
    } expected[] = {
        {"attributes-charset", 0x47, 0, 0, 0, 1, "utf-8", "utf-8"},
        {"attributes-natural-language", 0x48, 0, 1, 0, 1, "en", "en"},
        {"copies", 0x21, 0, 2, 0, 1, std::string("\0\0\0\x02", 4), ""},
        {"printer-uri", 0x45, 0, 3, 0, 1, "ipp://alice:pw@host/printers/Q", "ipp://alice:pw@host/printers/Q"},
        {"job-name", 0x36, 0, 4, 0, 1, std::string("\0\x02" "en\0\x06" "Report", 12), "Report"},
        {"auth-info", 0x41, 0, 5, 0, 2, "bob", "bob"},
        {"auth-info", 0x41, 0, 5, 1, 2, "hunter2", "hunter2"},
        {"job-password", 0x30, 0, 6, 0, 1, std::string("s3\0cret", 7), std::string("s3\0cret", 7)},
        {"job-hold", 0x22, 0, 7, 0, 1, "\x01", ""},
        {"time-at-creation", 0x31, 0, 8, 0, 1, date, ""},
        {"job-sheets", 0x13, 0, 9, 0, 1, "", ""},
        // A collection's own value comes before its members'.
        {"media-col", 0x34, 0, 10, 0, 1, "", ""},
        {"media-type", 0x44, 1, 11, 0, 1, "stationery", "stationery"},
        {"media-size", 0x34, 1, 12, 0, 1, "", ""},
        {"x-dimension", 0x21, 2, 13, 0, 1, std::string("\0\0\x52\x08", 4), ""},
    };

    KVIPPValueSpans spans;
    KVIPPError error = -1;
    auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(bytes, true, spans, &error);
    ASSERT_EQ(error, kIPPErrorNone);
    // The same packet as the plain decoding makes.
    EXPECT_EQ(*packet, *decode(bytes, &error));
    // The four octets "%!PS" are the payload. The decoded length ends with the end tag in front of
    // them.
    EXPECT_EQ(spans.decodedLength, bytes.size() - 4);
    ASSERT_EQ(spans.values.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        const auto& s = spans.values[i];
        SCOPED_TRACE(std::string(e.key) + " #" + std::to_string(e.index));
        EXPECT_EQ(s.key, e.key);
        EXPECT_EQ(s.tag, e.tag);
        EXPECT_EQ(s.depth, e.depth);
        EXPECT_EQ(s.attribute, e.attribute);
        EXPECT_EQ(s.index, e.index);
        EXPECT_EQ(s.valueCount, e.valueCount);
        EXPECT_EQ(octetsAt(bytes, s.offset, s.length), e.value);
        // The value-length in front of the value is its own.
        ASSERT_GE(s.offset, 2u);
        // The length is stored with the high octet first. For job-name it is 2 + 2 + 2 + 6 = 12,
        // the inner lengths included, and it must sit directly before the offset.
        EXPECT_EQ((bytes[s.offset - 2] << 8 | bytes[s.offset - 1]), static_cast<int>(e.value.size()));
        EXPECT_EQ(octetsAt(bytes, s.textOffset, s.textLength), e.text);
    }

    // Overwritten where the spans say, every text but the charset and the
    // language becomes asterisks and the message still decodes into the same
    // attributes.
    std::vector<uint8_t> masked = bytes;
    for (const auto& s : spans.values) {
        // The first two attributes are left out because the decoder checks them: with asterisks in
        // place of the charset the message would be refused.
        if (s.attribute >= 2)
            std::fill_n(masked.begin() + static_cast<std::ptrdiff_t>(s.textOffset), s.textLength, '*');
    }
    KVIPPValueSpans again;
    auto maskedPacket = KVIPPPacketDecoding::packetWithDataRepresentation(masked, true, again, &error);
    ASSERT_EQ(error, kIPPErrorNone);
    ASSERT_EQ(again.values.size(), spans.values.size());
    for (size_t i = 0; i < spans.values.size(); ++i) {
        EXPECT_EQ(again.values[i].key, spans.values[i].key);
        // Overwriting changed no length, so everything stays where it was. That is what makes it
        // possible to mask a message in place by its spans.
        EXPECT_EQ(again.values[i].textOffset, spans.values[i].textOffset);
    }
    // The URI has 30 characters, and the mask keeps that number.
    EXPECT_EQ(maskedPacket->stringForKey("printer-uri"), std::string(30, '*'));
    EXPECT_EQ(maskedPacket->stringsForKey("auth-info"), (std::vector<std::string>{"***", "*******"}));
    EXPECT_EQ(maskedPacket->stringForKey("job-name"), std::string(6, '*'));
    EXPECT_EQ(maskedPacket->count(), packet->count());
}

// Spans are reported for completed attributes only, and decodedLength is where the last completed
// piece ended. A caller may rely on values before that point; octets after it have no span,
// whatever they contain.
TEST(KVIPPDecodingSpans, ValuesPastWhereDecodingStoppedHaveNone)
{
    auto good = B().integer(0x21, "copies", 2);
    const size_t header = 8;
    // Measured from the builder and not written as a number, so the expected lengths follow if the
    // required attributes change. The group tag in front of them is included.
    const size_t required = B().required().data().size();
    const size_t copies = good.data().size();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> keys;  // of the spans, in order
        // For the first three rows this is the header, the required attributes, the group tag and
        // "copies": 8 + 63 + 1 + 15 = 87. The piece that fails adds nothing, even if some of its
        // values or members were read. A refused charset is different: its attribute was complete,
        // so it has a span and counts.
        size_t decodedLength;
    } cases[] = {
        {"a value that fails ends its attribute and the decoding",
         B().header().required().u8(0x02).bytes(good).u8(0x22).field("job-hold").u16(1).u8(2).end(),
         {"attributes-charset", "attributes-natural-language", "copies"}, header + required + 1 + copies},
        {"an additional value that fails takes the first one with it",
         B().header().required().u8(0x02).bytes(good).attr(0x41, "auth-info", "bob").u8(0x41).u16(0).u16(9).raw("pw")
             .end(),
         {"attributes-charset", "attributes-natural-language", "copies"}, header + required + 1 + copies},
        {"a collection whose member fails leaves no span of its members",
         B().header().required().u8(0x02).bytes(good).u8(0x34).field("media-col").u16(0)
             .u8(0x4A).u16(0).field("media-type").attr(0x44, "", "stationery")
             .u8(0x4A).u16(0).field("").attr(0x44, "", "plain")
             .u8(0x37).u16(0).u16(0).end(),
         {"attributes-charset", "attributes-natural-language", "copies"}, header + required + 1 + copies},
        {"a version it does not read", B().header(4, 0).required().end(), {}, header},
        {"a charset it does not read",
         B().header().required("koi8-r").u8(0x02).bytes(good).end(), {"attributes-charset"},
         header + 1 + B().attr(0x47, "attributes-charset", "koi8-r").data().size()},
        {"a message cut after a group tag", B().header().required().u8(0x02),
         {"attributes-charset", "attributes-natural-language"}, header + required + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVIPPValueSpans spans;
        // The spans start with leftovers, as if used before. The decoder has to clear them itself,
        // also when it stops at the version without reading any value.
        spans.decodedLength = 12345;
        spans.values.resize(3);
        KVIPPError spanned = -1;
        // The two start values differ, so if neither call set its error the comparison below would
        // fail.
        KVIPPError plain = -2;
        auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(c.bytes, true, spans, &spanned);
        // Asking for spans must not change the result: the partial packet and the error are the
        // same as from the plain decoding.
        EXPECT_EQ(*packet, *decode(c.bytes, &plain));
        EXPECT_EQ(spanned, plain);
        std::vector<std::string> keys;
        for (const auto& s : spans.values) {
            keys.push_back(s.key);
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(spans.decodedLength, c.decodedLength);
    }
}
