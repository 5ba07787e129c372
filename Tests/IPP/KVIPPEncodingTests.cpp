#include "KVIPPPacket.h"
#include "KVIPPPacketDecoding.h"
#include "KVIPPPacketEncoding.h"
#include "KVIPPTestBytes.h"
#include "KVMutableIPPPacket.h"

#include <gtest/gtest.h>

namespace {

using B = KVIPPTestBytes;

// Holds version 1.1, operation 0x000B and request id 1, then the 0x01 group tag and the two
// attributes a new request starts with. A whole message matches it only if its packet was the
// first one made after setNextRequestId(1).
const std::vector<uint8_t> kHeaderAndRequired =
    B().header(1, 1, 0x000B, 1).u8(0x01).attr(0x47, "attributes-charset", "utf-8")
        .attr(0x48, "attributes-natural-language", "en-us").data();

// Runs add on a fresh request and returns just the octets it caused. The prefix is cut off by
// length and not compared here, since RequestLayout checks its content. An attribute that the
// encoder drops leaves nothing behind, so such a case expects the empty B().
std::vector<uint8_t> encodedAttribute(const std::function<void(KVMutableIPPPacket&)>& add)
{
    KVIPPTesting::setNextRequestId(1);
    auto p = KVMutableIPPPacket::mutableRequestWithOperation(0x000B);
    add(*p);
    auto data = *KVIPPPacketEncoding::dataRepresentationWithPayload(*p, false);
    // Only what follows the required attributes, without the end tag.
    return std::vector<uint8_t>(data.begin() + static_cast<long>(kHeaderAndRequired.size()), data.end() - 1);
}

}  // namespace

TEST(KVIPPEncoding, RequestLayout)
{
    KVIPPTesting::setNextRequestId(1);
    auto p = KVMutableIPPPacket::mutableRequestWithOperation(0x000B);
    std::vector<uint8_t> expected = B().bytes(kHeaderAndRequired).end();
    EXPECT_EQ(*KVIPPPacketEncoding::dataRepresentationWithPayload(*p, false), expected);
    // Counts the layout by hand, 75 octets: 8 for the header, 1 for the group tag, then for each
    // attribute 1 tag and 2 length octets, the name (18 and 27), 2 length octets and the value (5
    // each), and 1 for the end tag.
    EXPECT_EQ(expected.size(), 8u + 1 + 3 + 18 + 2 + 5 + 3 + 27 + 2 + 5 + 1);

    // A payload is written only when the flag asks for it. It then follows the end tag directly,
    // with no length in front.
    p->setPayload(KVIPPOctets{'%', '!'});
    EXPECT_EQ(*KVIPPPacketEncoding::dataRepresentationWithPayload(*p, false), expected);
    EXPECT_EQ(*KVIPPPacketEncoding::dataRepresentationWithPayload(*p, true), B().bytes(expected).raw("%!").data());
    // A collection is not a message of its own, so the result is nullopt and not an empty vector.
    EXPECT_EQ(KVIPPPacketEncoding::dataRepresentationWithPayload(*KVMutableIPPPacket::mutableCollection(), true), std::nullopt);

    // Every separator is written, also for an empty group.
    p->addGroupSeparator(0x02);
    p->addGroupSeparator(0x04);
    EXPECT_EQ(*KVIPPPacketEncoding::dataRepresentationWithPayload(*p, false), B().bytes(kHeaderAndRequired).u8(0x02).u8(0x04).end().data());
}

TEST(KVIPPEncoding, ValueLayouts)
{
    struct Case {
        const char* name;
        std::function<void(KVMutableIPPPacket&)> add;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"keywords", [](auto& p) { p.addKeywords(std::vector<std::string>{"one", "two"}, "k"); },
         B().attr(0x44, "k", "one").u8(0x44).u16(0).field("two")},
        {"boolean", [](auto& p) { p.addBool(true, "b"); }, B().u8(0x22).field("b").u16(1).u8(1)},
        {"wide integer", [](auto& p) { p.addInteger(4294967301LL, "i"); }, B().integer(0x21, "i", 5)},
        {"enum", [](auto& p) { p.addEnum(-1, "e"); }, B().integer(0x23, "e", -1)},
        {"date", [](auto& p) { p.addValue(KVIPPValue::date(1433152800.9), "d", 0x31); },
         B().u8(0x31).field("d").raw({0x00, 0x0B, 0x07, 0xDF, 0x06, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x00})},
        {"name with language",
         [](auto& p) { p.addValue(KVIPPValue::nameWithLanguage({std::string("\xC3\xA9te"), std::string("en")}),
                                  "n", 0x36); },
         B().u8(0x36).field("n").u16(10).field("en").field("\xC3\xA9te")},
        {"resolution", [](auto& p) { p.addValue(KVIPPValue::resolution({300, 600, 3}), "r", 0x32); },
         B().u8(0x32).field("r").u16(9).u32(300).u32(600).u8(3)},
        {"range", [](auto& p) { p.addValue(KVIPPValue::range({-5, 7}), "r", 0x33); },
         B().u8(0x33).field("r").u16(8).u32(static_cast<uint32_t>(-5)).u32(7)},
        {"octets", [](auto& p) { p.addValue(KVIPPValue::octets({0, 1, 2}), "o", 0x30); },
         B().attr(0x30, "o", std::string("\0\1\2", 3))},
        {"out of band", [](auto& p) { p.addValue(KVIPPValue::null(), "x", 0x13); }, B().attr(0x13, "x", "")},
        {"collection",
         [](auto& p) {
             auto c = KVMutableIPPPacket::mutableCollection();
             c->addInteger(21000, "x-dimension");
             p.addValue(KVIPPValue::collection(c), "media-size", 0x34);
         },
         B().u8(0x34).field("media-size").u16(0).u8(0x4A).u16(0).field("x-dimension").u8(0x21).u16(0).u16(4)
             .u32(21000).u8(0x37).u16(0).u16(0)},
        {"nested collection with two values",
         [](auto& p) {
             auto inner = KVMutableIPPPacket::mutableCollection();
             inner->addKeywords(std::vector<std::string>{"a", "b"}, "k");
             auto outer = KVMutableIPPPacket::mutableCollection();
             outer->addValue(KVIPPValue::collection(inner), "in", 0x34);
             p.addValue(KVIPPValue::collection(outer), "out", 0x34);
         },
         B().u8(0x34).field("out").u16(0)
             .u8(0x4A).u16(0).field("in").u8(0x34).u16(0).u16(0)
             .u8(0x4A).u16(0).field("k").u8(0x44).u16(0).field("a").u8(0x44).u16(0).field("b")
             .u8(0x37).u16(0).u16(0)
             .u8(0x37).u16(0).u16(0)},
        // No RFC 8010 encoding exists for an attribute without values.
        {"no values", [](auto& p) { p.setAttribute(std::make_unique<KVIPPAttribute>("k", 0x44, 1).get(), "k"); },
         B()},
        // Texts that are not UTF-8 (or too long to read back) become empty
        // values; a name that cannot be written drops its attribute, since an
        // empty name would make its values part of the attribute before.
        {"text that is not UTF-8", [](auto& p) { p.addValue(KVIPPValue::text("a\xE9"), "t", 0x41); },
         B().attr(0x41, "t", "")},
        {"text of 0x7fff octets", [](auto& p) { p.addValue(KVIPPValue::text(std::string(0x7FFF, 'a')), "t", 0x41); },
         B().attr(0x41, "t", std::string(0x7FFF, 'a'))},
        {"text of 0x8000 octets", [](auto& p) { p.addValue(KVIPPValue::text(std::string(0x8000, 'a')), "t", 0x41); },
         B().attr(0x41, "t", "")},
        {"octets of 0x7fff", [](auto& p) { p.addValue(KVIPPValue::octets(KVIPPOctets(0x7FFF, 1)), "o", 0x30); },
         B().attr(0x30, "o", std::string(0x7FFF, '\1'))},
        {"octets of 0x8000", [](auto& p) { p.addValue(KVIPPValue::octets(KVIPPOctets(0x8000, 1)), "o", 0x30); },
         B().attr(0x30, "o", "")},
        // Its low 16 bits (4464) would look like a length.
        {"octets of 70000", [](auto& p) { p.addValue(KVIPPValue::octets(KVIPPOctets(70000, 1)), "o", 0x30); },
         B().attr(0x30, "o", "")},
        // A name with language is one value: 4 octets of lengths, the
        // language and the name must fit 0x7fff together.
        {"name with language of 0x7fff octets",
         [](auto& p) {
             p.addValue(KVIPPValue::nameWithLanguage({std::string(0x7FF9, 'n'), std::string("en")}), "n", 0x36);
         },
         B().u8(0x36).field("n").u16(0x7FFF).field("en").field(std::string(0x7FF9, 'n'))},
        {"name with language of 0x8000 octets",
         [](auto& p) {
             p.addValue(KVIPPValue::nameWithLanguage({std::string(0x7FFA, 'n'), std::string("en")}), "n", 0x36);
         },
         B().u8(0x36).field("n").u16(6).field("en").field("")},
        {"language of 0x7ffb octets",
         [](auto& p) {
             p.addValue(KVIPPValue::nameWithLanguage({std::string("x"), std::string(0x7FFB, 'l')}), "n", 0x35);
         },
         B().u8(0x35).field("n").u16(0x7FFF).field(std::string(0x7FFB, 'l')).field("")},
        {"language of 0x7ffc octets",
         [](auto& p) {
             p.addValue(KVIPPValue::nameWithLanguage({std::string("x"), std::string(0x7FFC, 'l')}), "n", 0x35);
         },
         B().u8(0x35).field("n").u16(4).field("").field("")},
        {"attribute and member names of 0x7fff and 0x8000 octets",
         [](auto& p) {
             p.addInteger(1, std::string(0x7FFF, 'k'));
             p.addInteger(2, std::string(0x8000, 'k'));
             auto c = KVMutableIPPPacket::mutableCollection();
             c->addInteger(3, std::string(0x7FFF, 'm'));
             c->addInteger(4, std::string(0x8000, 'm'));
             p.addValue(KVIPPValue::collection(c), "c", 0x34);
         },
         B().integer(0x21, std::string(0x7FFF, 'k'), 1)
             .u8(0x34).field("c").u16(0).u8(0x4A).u16(0).field(std::string(0x7FFF, 'm')).u8(0x21).u16(0).u16(4).u32(3)
             .u8(0x37).u16(0).u16(0)},
        {"name that is not UTF-8",
         [](auto& p) {
             p.addInteger(1, "bad\xFF");
             auto c = KVMutableIPPPacket::mutableCollection();
             c->addInteger(2, "also\xFF");
             c->addInteger(3, "ok");
             p.addValue(KVIPPValue::collection(c), "c", 0x34);
         },
         B().u8(0x34).field("c").u16(0).u8(0x4A).u16(0).field("ok").u8(0x21).u16(0).u16(4).u32(3)
             .u8(0x37).u16(0).u16(0)},
        // Nor does an attribute with an empty name: read back, its values
        // would be further values of the attribute before it.
        {"empty name",
         [](auto& p) {
             p.addInteger(1, "");
             p.addKeyword(std::string("k"), "");
             p.addValue(KVIPPValue::octets({1}), "", 0x30);
             p.addInteger(2, "ok");
         },
         B().integer(0x21, "ok", 2)},
        // A member without values or without a name has no readable
        // encoding either: readers would take the next header for its value,
        // or refuse the empty member name.
        {"members without values or names",
         [](auto& p) {
             auto c = KVMutableIPPPacket::mutableCollection();
             c->setAttribute(std::make_unique<KVIPPAttribute>("none", 0x44, 0).get(), "none");
             c->addInteger(1, "");
             c->addInteger(3, "ok");
             p.addValue(KVIPPValue::collection(c), "c", 0x34);
         },
         B().u8(0x34).field("c").u16(0).u8(0x4A).u16(0).field("ok").u8(0x21).u16(0).u16(4).u32(3)
             .u8(0x37).u16(0).u16(0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodedAttribute(c.add), c.expected) << c.name;
}

TEST(KVIPPEncoding, DecodedIsoLatinMessagesAreWrittenInUTF8)
{
    // The single Latin-1 octet 0xE9 comes out as the pair 0xC3 0xA9, so the value's length field
    // also grows from 1 to 2.
    auto bytes = B().header().required("iso-8859-1").attr(0x42, "job-name", "\xE9").end();
    // Starts with a value other than kIPPErrorNone, so the check below fails if the decoder does
    // not set it.
    KVIPPError error = -1;
    auto p = KVIPPPacketDecoding::packetWithDataRepresentation(bytes.data(), true, &error);
    ASSERT_EQ(error, kIPPErrorNone);
    EXPECT_EQ(*KVIPPPacketEncoding::dataRepresentationWithPayload(*p, true),
              B().header().required("iso-8859-1").attr(0x42, "job-name", "\xC3\xA9").end().data());
}

TEST(KVIPPEncoding, DecodingWhatWasEncodedGivesAnEqualPacket)
{
    auto media = KVMutableIPPPacket::mutableCollection();
    media->addInteger(21000, "x-dimension");
    media->addKeyword(std::string("stationery"), "media-type");
    auto p = KVMutableIPPPacket::mutableRequestWithOperation(0x0002);
    p->addValue(KVIPPValue::text("ipp://127.0.0.1/printers/p"), "printer-uri", 0x45);
    p->addGroupSeparator(0x02);
    p->addValue(KVIPPValue::nameWithLanguage({std::string("R\xC3\xA9sum\xC3\xA9"), std::string("fr")}), "job-name",
                0x36);
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // escape \x9F.
    p->addValue(KVIPPValue::text("Gr\xC3\xBC\xC3\x9F" "e"), "job-originating-user-name", 0x42);
    p->addKeywords(std::vector<std::string>{"one-sided", "two-sided-long-edge"}, "sides-supported");
    p->addEnum(4, "job-state");
    p->addInteger(-7, "copies");
    p->addBool(false, "fit");
    // Whole seconds are needed here: a fraction is not kept, as the date case above shows.
    p->addValue(KVIPPValue::date(1433152800), "date-time-at-creation", 0x31);
    p->addValue(KVIPPValue::octets({0, 255}), "opaque", 0x30);
    p->addValue(KVIPPValue::range({1, 9}), "page-ranges", 0x33);
    p->addValue(KVIPPValue::resolution({600, 600, 3}), "printer-resolution", 0x32);
    p->addValues({KVIPPValue::collection(media), KVIPPValue::collection(media)}, "media-col", 0x34);
    p->addValue(KVIPPValue::null(), "job-hold-until", 0x13);
    p->addGroupSeparator(0x04);
    p->addValue(KVIPPValue::text("ipp://127.0.0.1/printers/p"), "printer-uri-supported", 0x45);
    p->setPayload(KVIPPOctets{'%', 'P', 'D', 'F'});

    // The same octets are read as a request and as a reply. Both must equal p, since equality does
    // not look at the packet type.
    for (bool isReply : {false, true}) {
        KVIPPError error = -1;
        auto decoded = KVIPPPacketDecoding::packetWithDataRepresentation(*KVIPPPacketEncoding::dataRepresentationWithPayload(*p, true), isReply, &error);
        ASSERT_EQ(error, kIPPErrorNone);
        EXPECT_EQ(*decoded, *p);
        // The lines before the first quote name an operation or a status, depending on the packet
        // type. Comparing from the first quoted key leaves that difference out.
        EXPECT_EQ(decoded->sortedDescription().substr(decoded->sortedDescription().find('"')),
                  p->sortedDescription().substr(p->sortedDescription().find('"')));
    }
}
