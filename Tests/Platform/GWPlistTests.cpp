/*
 * Checks that a property list survives being written and read back, as XML, as binary and through
 * files. The tests build values with the factory calls, setObject and append, then compare what
 * fromData or fromFile returns with the value they started from. Dictionary equality ignores key
 * order, so the order is compared separately through keysOf. Input that can't be read must come
 * back as an empty optional, and the tests assert that a value is present before they look inside
 * it. Two builders supply shared input: everyKind gives a value of mixed kinds, and
 * binaryDictionaryOfUTF16 assembles a small binary list by hand.
 */
#include "GWPlist.h"
#include "KVTestFiles.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

GWPlist::Date unixSeconds(int64_t seconds)
{
    return GWPlist::Date(std::chrono::seconds(seconds));
}

// One value of every kind, nested, with keys set in a non-alphabetical order.
GWPlist everyKind()
{
    // "zeta" goes in before "alpha" so that a writer or reader that sorted keys would be caught in
    // a nested dictionary too.
    GWPlist inner = GWPlist::dictionary();
    inner.setObject("zeta", GWPlist::string("last letter"));
    inner.setObject("alpha", GWPlist::string("first letter"));

    GWPlist list = GWPlist::array();
    list.append(GWPlist::string("one"));
    list.append(GWPlist::integer(2));
    // This lands at index 2 of the list, where the round-trip test looks for it.
    list.append(inner);
    list.append(GWPlist::array());

    GWPlist root = GWPlist::dictionary();
    // The markup characters must be escaped in XML, and the \xc3\xa9 pairs are UTF-8 for an
    // accented e, so both escaping and encoding are exercised.
    root.setObject("Name", GWPlist::string("Kestrova <&> \"quoted\" \xc3\xa9t\xc3\xa9"));
    root.setObject("Empty", GWPlist::string(""));
    root.setObject("Negative", GWPlist::integer(-42));
    root.setObject("Large", GWPlist::integer(INT64_MAX));
    // INT64_MIN has no positive counterpart in 64 bits, so a reader that parsed the digits first
    // and negated afterwards would overflow here.
    root.setObject("Smallest", GWPlist::integer(INT64_MIN));
    // 0.1 has no exact binary form, so the written text needs enough digits to give back the very
    // same double.
    root.setObject("Ratio", GWPlist::real(0.1));
    root.setObject("Yes", GWPlist::boolean(true));
    root.setObject("No", GWPlist::boolean(false));
    root.setObject("When", GWPlist::date(unixSeconds(1589704200)));
    // One day after the Unix epoch, which is negative when counted from the start of 2001, the
    // reference point of property-list dates in binary form.
    root.setObject("Before2001", GWPlist::date(unixSeconds(86400)));
    // The bytes include a zero, a newline and values that are not valid UTF-8, so data handled as
    // text would come back changed.
    root.setObject("Blob", GWPlist::data({0x00, 0x01, 0xfe, 0xff, 0x0a}));
    root.setObject("NoBytes", GWPlist::data({}));
    root.setObject("List", list);
    root.setObject("EmptyDict", GWPlist::dictionary());
    return root;
}

std::vector<std::string> keysOf(const GWPlist& dict)
{
    std::vector<std::string> keys;
    for (const auto& entry : dict.entries()) {
        keys.push_back(entry.first);
    }
    return keys;
}

}  // namespace

TEST(GWPlist, XmlRoundTripKeepsEveryKindAndKeyOrder)
{
    GWPlist original = everyKind();
    std::string xml = original.xmlData();
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);

    std::optional<GWPlist> read = GWPlist::fromData(xml);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == original);
    // The equality above would pass with the keys in another order, so the order needs a check of
    // its own.
    EXPECT_EQ(keysOf(*read), keysOf(original));
    EXPECT_EQ(keysOf(read->objectForKey("List")->items()[2]), (std::vector<std::string>{"zeta", "alpha"}));

    EXPECT_EQ(read->objectForKey("Ratio")->realValue(), 0.1);
    EXPECT_EQ(read->objectForKey("Smallest")->integerValue(), INT64_MIN);
    EXPECT_EQ(read->objectForKey("Before2001")->dateValue(), unixSeconds(86400));
    EXPECT_EQ(read->objectForKey("NoBytes")->dataValue(), GWPlist::Bytes{});
}

TEST(GWPlist, ReadsBinaryPropertyList)
{
    // Written by an independent binary writer: keys in the order Name, Count,
    // Big, Ratio, On, Off, Blob, When, List.
    static const unsigned char kBinary[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
        0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x54, 0x4e, 0x61, 0x6d, 0x65, 0x55, 0x43, 0x6f, 0x75,
        0x6e, 0x74, 0x53, 0x42, 0x69, 0x67, 0x55, 0x52, 0x61, 0x74, 0x69, 0x6f, 0x52, 0x4f, 0x6e, 0x53, 0x4f, 0x66,
        0x66, 0x54, 0x42, 0x6c, 0x6f, 0x62, 0x54, 0x57, 0x68, 0x65, 0x6e, 0x54, 0x4c, 0x69, 0x73, 0x74, 0x58, 0x4b,
        0x65, 0x73, 0x74, 0x72, 0x6f, 0x76, 0x61, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xd6, 0x13, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x3f, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x08,
        0x43, 0x00, 0x01, 0xff, 0x33, 0x41, 0xc2, 0x38, 0x96, 0xc4, 0x00, 0x00, 0x00, 0xa3, 0x13, 0x14, 0x15, 0x51,
        0x61, 0x10, 0x01, 0xd1, 0x16, 0x17, 0x51, 0x6b, 0x51, 0x76, 0x08, 0x1b, 0x20, 0x26, 0x2a, 0x30, 0x33, 0x37,
        0x3c, 0x41, 0x46, 0x4f, 0x58, 0x61, 0x6a, 0x6b, 0x6c, 0x70, 0x79, 0x7d, 0x7f, 0x81, 0x84, 0x86, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88,
    };
    // The length is passed explicitly because the array holds zero bytes, at which a view made
    // from the pointer alone would end.
    std::optional<GWPlist> read = GWPlist::fromData(std::string_view(reinterpret_cast<const char*>(kBinary), sizeof kBinary));
    ASSERT_TRUE(read.has_value());

    GWPlist expected = GWPlist::dictionary();
    expected.setObject("Name", GWPlist::string("Kestrova"));
    expected.setObject("Count", GWPlist::integer(-42));
    expected.setObject("Big", GWPlist::integer(int64_t(1) << 40));
    expected.setObject("Ratio", GWPlist::real(0.25));
    expected.setObject("On", GWPlist::boolean(true));
    expected.setObject("Off", GWPlist::boolean(false));
    expected.setObject("Blob", GWPlist::data({0x00, 0x01, 0xff}));
    // Binary dates count seconds from the start of 2001, which is 978307200 in Unix time, so this
    // moment is 611397000 there and the reader has to add the difference.
    expected.setObject("When", GWPlist::date(unixSeconds(1589704200)));
    GWPlist list = GWPlist::array();
    list.append(GWPlist::string("a"));
    list.append(GWPlist::integer(1));
    GWPlist inner = GWPlist::dictionary();
    inner.setObject("k", GWPlist::string("v"));
    list.append(inner);
    expected.setObject("List", list);

    EXPECT_TRUE(*read == expected);
    EXPECT_EQ(keysOf(*read), keysOf(expected));
}

TEST(GWPlist, NonPropertyListBytesGiveNone)
{
    // In order: nothing at all, plain text, XML cut off before its closing tags, a dict left open
    // when plist closes, a binary header with too few bytes for a trailer, and a header followed
    // by 0xff bytes, whose trailer gives impossible sizes and offsets. The explicit 11 is 8 header
    // bytes plus 3, and keeps the NUL that would otherwise end the string.
    const std::string cases[] = {
        "",
        "hello world",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>",
        "<plist version=\"1.0\"><dict><key>a</key><integer>1</integer></plist>",
        std::string("bplist00\x00\x01\x02", 11),
        std::string("bplist00") + std::string(40, '\xff'),
    };
    for (const auto& bytes : cases) {
        EXPECT_FALSE(GWPlist::fromData(bytes).has_value()) << bytes;
    }
    EXPECT_FALSE(GWPlist::fromFile("/nonexistent/file.plist").has_value());
}

TEST(GWPlist, NestingIsReadTo512LevelsAndNoDeeper)
{
    // Arrays nested `levels` deep, the innermost holding the integer 7: the
    // integer stands `levels` below the top.
    auto nested = [](int levels) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
        for (int i = 0; i < levels; ++i) {
            xml += "<array>";
        }
        xml += "<integer>7</integer>";
        for (int i = 0; i < levels; ++i) {
            xml += "</array>";
        }
        return xml + "</plist>\n";
    };
    // One below the limit, the limit itself and one above, so a bound that is off by one in either
    // direction fails.
    for (int levels : {511, 512, 513}) {
        auto plist = GWPlist::fromData(nested(levels));
        if (levels > 512) {
            EXPECT_FALSE(plist) << levels;
            // There is no value to walk into for 513 levels, so the descent below is skipped.
            continue;
        }
        ASSERT_TRUE(plist) << levels;
        const GWPlist* level = &*plist;
        // The checks on kind and count stop the walk at an unexpected shape, so front() is not
        // called on an empty array; the comparison with 7 then reports the failure.
        for (int i = 0; i < levels && level->isArray() && level->count() == 1; ++i) {
            level = &level->items().front();
        }
        EXPECT_EQ(level->integerValue(), 7) << levels;
    }
}

// A binary list of one dictionary entry whose key and value are the given
// UTF-16 strings (big-endian code units).
std::string binaryDictionaryOfUTF16(const std::u16string& key, const std::u16string& value)
{
    std::string bytes = "bplist00";
    std::vector<size_t> offsets;
    // Object 0, the dictionary, starts at offset 8, right after the header.
    offsets.push_back(bytes.size());
    // A dictionary marker with a count of one, then the one-byte references to its key, object 1,
    // and its value, object 2.
    bytes += "\xd1\x01\x02";
    for (const std::u16string* text : {&key, &value}) {
        offsets.push_back(bytes.size());
        // The low four bits carry the length in code units, so two units give 0x62. This holds for
        // at most 14 units, since 15 in those bits means that a separate length follows.
        bytes.push_back(static_cast<char>(0x60 | text->size()));
        for (char16_t unit : *text) {
            bytes.push_back(static_cast<char>(unit >> 8));
            bytes.push_back(static_cast<char>(unit & 0xff));
        }
    }
    const size_t table = bytes.size();
    for (size_t offset : offsets) {
        // Each offset takes a single byte, so the objects must end below 256. With a key of two
        // units and a value of one, the offsets are 8, 11 and 16, and the table itself starts at
        // 19.
        bytes.push_back(static_cast<char>(offset));
    }
    // The trailer's counts and offsets are eight-byte big-endian numbers, so setting the last byte
    // of each is enough for small values. The index of the top object stays zero, which is the
    // dictionary.
    std::string trailer(32, '\0');
    trailer[6] = 1;   // offset size
    trailer[7] = 1;   // object reference size
    trailer[15] = 3;  // objects
    trailer[31] = static_cast<char>(table);
    return bytes + trailer;
}

TEST(GWPlist, TextsWithANulInsideGiveNone)
{
    // Each of these once made the property-list library abort the process.
    struct {
        const char* name;
        // A std::string, filled from literals with the s suffix or from the builder, keeps the
        // embedded NULs that a plain C string would be cut at.
        std::string bytes;
    } cases[] = {
        {"XML string", "<plist><dict><key>a</key><string>b\0c</string></dict></plist>"s},
        {"XML string in an array",
         "<plist><array><string>ok</string><string>\0</string></array></plist>"s},
        {"binary key", binaryDictionaryOfUTF16(std::u16string(u"k\0", 2), u"v")},
        {"binary string", binaryDictionaryOfUTF16(u"k", std::u16string(u"v\0w", 3))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(GWPlist::fromData(c.bytes).has_value());
    }
    // The same shapes without the NUL read as usual.
    std::optional<GWPlist> plain = GWPlist::fromData(binaryDictionaryOfUTF16(u"k\u00e9", u"v\u2014w"));
    ASSERT_TRUE(plain.has_value());
    // The key goes in as the UTF-16 unit 00E9 and is looked up by its UTF-8 bytes c3 a9, so this
    // also checks the conversion. The null check protects the dereference that follows.
    ASSERT_NE(plain->objectForKey("k\xc3\xa9"), nullptr);
    EXPECT_EQ(plain->objectForKey("k\xc3\xa9")->stringValue(), "v\xe2\x80\x94w");

    // A file shaped so is no value to its reader either.
    KVTemporaryFolder folder("gwplist-");
    const std::string path = folder.path() + "/prefs.plist";
    // Entry 2 is the binary list with a NUL in its key.
    KVWriteFile(path, cases[2].bytes);
    EXPECT_FALSE(GWPlist::fromFile(path).has_value());
}

TEST(GWPlist, DictionaryEditingAndEquality)
{
    GWPlist dict = GWPlist::dictionary();
    dict.setObject("b", GWPlist::integer(1));
    dict.setObject("a", GWPlist::integer(2));
    dict.setObject("b", GWPlist::integer(3));  // replaced in place, keeps its position
    EXPECT_EQ(keysOf(dict), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(dict.objectForKey("b")->integerValue(), 3);
    EXPECT_EQ(dict.objectForKey("missing"), nullptr);
    EXPECT_EQ(dict.count(), 2u);

    GWPlist sameOtherOrder = GWPlist::dictionary();
    sameOtherOrder.setObject("a", GWPlist::integer(2));
    sameOtherOrder.setObject("b", GWPlist::integer(3));
    EXPECT_TRUE(dict == sameOtherOrder);

    // The text "2" and the integer 2 differ in kind, so the dictionaries stop being equal.
    sameOtherOrder.setObject("a", GWPlist::string("2"));
    EXPECT_FALSE(dict == sameOtherOrder);

    dict.removeObjectForKey("b");
    EXPECT_EQ(keysOf(dict), (std::vector<std::string>{"a"}));

    // Typed reads of the wrong kind give none rather than a conversion.
    GWPlist number = GWPlist::integer(7);
    EXPECT_FALSE(number.stringValue().has_value());
    EXPECT_FALSE(number.realValue().has_value());
    EXPECT_EQ(number.objectForKey("a"), nullptr);
    EXPECT_EQ(number.count(), 0u);
    EXPECT_TRUE(number.entries().empty());
    EXPECT_FALSE(GWPlist::integer(1) == GWPlist::boolean(true));
}

TEST(GWPlist, WriteToFileReplacesAtomicallyAndKeepsMode)
{
    KVTemporaryFolder dir("gwplist-");
    const std::string path = dir.path() + "/prefs.plist";

    // The first pass creates the file and the second overwrites it. The flag is stored in the
    // value too, so a second write that left the old content in place would be noticed.
    for (bool atomically : {true, false}) {
        GWPlist value = everyKind();
        value.setObject("atomically", GWPlist::boolean(atomically));
        ASSERT_TRUE(value.writeToFile(path, atomically));
        std::optional<GWPlist> read = GWPlist::fromFile(path);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read == value);
    }

    // A replacement that swaps in a new file would give the target that file's mode, so a
    // distinctive mode is set first and must still be there after the write.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(GWPlist::string("replaced").writeToFile(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(GWPlist::fromFile(path)->stringValue(), "replaced");

    // No temporary file is left behind next to the target.
    EXPECT_EQ(KVFileNamesIn(dir.path()), std::vector<std::string>{"prefs.plist"});

    // Missing parent folders are not created; the write reports failure.
    EXPECT_FALSE(everyKind().writeToFile(dir.path() + "/missing/folder/x.plist"));
    // A default-constructed value can't be written, even though the path itself is usable.
    EXPECT_FALSE(GWPlist().writeToFile(path));
}
