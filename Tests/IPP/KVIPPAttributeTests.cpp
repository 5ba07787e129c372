#include "KVIPPAttribute.h"
#include "KVIPPPacket.h"
#include "KVMutableIPPPacket.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace {

std::string line(const std::string& key, int32_t tag, std::vector<KVIPPValue> values)
{
    return KVIPPAttribute(key, tag, 0x02, KVIPPValueList(std::move(values))).description();
}

class KVIPPAttributeDescription : public ::testing::Test {
protected:
    // Local times are shown in the machine's zone: pin one without
    // daylight saving and with a half-hour offset.
    void SetUp() override
    {
        const char* old = getenv("TZ");
        _oldTZ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", "XST-5:30", 1);
        tzset();
    }
    void TearDown() override
    {
        if (_oldTZ)
            setenv("TZ", _oldTZ->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> _oldTZ;
};

}  // namespace

TEST_F(KVIPPAttributeDescription, Lines)
{
    using V = KVIPPValue;
    struct Case {
        std::string key;
        int32_t tag;
        std::vector<KVIPPValue> values;
        std::string expected;
    } cases[] = {
        {"job-state", 0x23, {V::integer(5)}, R"(    "job-state" (enum):  5 [processing])"},
        {"job-state", 0x21, {V::integer(5)}, R"(    "job-state" (integer):  5)"},
        {"printer-state", 0x23, {V::integer(3)}, R"(    "printer-state" (enum):  3 [idle])"},
        {"printer-state", 0x23, {V::integer(9)}, R"(    "printer-state" (enum):  9 [9])"},
        {"media-left-margin", 0x21, {V::integer(2159)}, R"(    "media-left-margin" (integer):  2159 [21.59 mm; 0.85 inches])"},
        {"x-dimension", 0x21, {V::integer(21000)}, R"(    "x-dimension" (integer):  21000 [210.00 mm; 8.27 inches])"},
        {"x-dimension", 0x23, {V::integer(21000)}, R"(    "x-dimension" (enum):  21000)"},
        {"time-at-creation", 0x21, {V::integer(0)}, R"(    "time-at-creation" (integer):  0 [1970-01-01 05:30:00 +0530])"},
        {"time-at-creation", 0x23, {V::integer(0)}, R"(    "time-at-creation" (enum):  0)"},
        {"auth-info", 0x41, {V::text("alice"), V::text("secret")}, R"(    "auth-info" (text):  [ "alice", ****** ])"},
        {"auth-info", 0x41, {V::text("alice"), V::text("WORKGROUP"), V::text("pw")},
         R"(    "auth-info" (text):  [ "alice", "WORKGROUP", ** ])"},
        {"auth-info", 0x41, {V::text("secret")}, R"(    "auth-info" (text):  "******")"},
        {"job-password", 0x30, {V::octets({1, 2, 3, 4, 5, 6, 7, 8})}, R"(    "job-password" (octet-string):  "********")"},
        {"document-password", 0x41, {V::text("ab"), V::text("\xC3\xA9")},
         R"(    "document-password" (text):  [ "**", "*" ])"},
        {"job-uri", 0x45, {V::text("ipp://host/jobs/1")}, R"(    "job-uri" (uri):  "ipp://host/jobs/1")"},
        {"device-uri", 0x45, {V::text("smb://bob@host/share")}, R"(    "device-uri" (uri):  "smb://bob:@host/share")"},
        {"device-uri", 0x45, {V::text("smb://bob:secret@host/share")}, R"(    "device-uri" (uri):  "smb://bob:******@host/share")"},
        {"device-uri", 0x41, {V::text("smb://bob:secret@host/share")}, R"(    "device-uri" (text):  "smb://bob:secret@host/share")"},
        {"page-ranges", 0x33, {V::range({1, 5})}, R"(    "page-ranges" (range):  1 - 5)"},
        {"fit", 0x22, {V::boolean(true), V::boolean(false)}, R"(    "fit" (boolean):  [ YES, NO ])"},
        {"copies", 0x21, {V::integer(1)}, R"(    "copies" (integer):  1)"},
        {"job-name", 0x36, {V::nameWithLanguage({std::string("Doc"), std::string("en")})},
         R"(    "job-name" (name-lang):  "Doc" (en))"},
        {"data", 0x30, {V::octets({'H', 'e', 'l', 'l', 'o'})}, R"(    "data" (octet-string):  <48656c6c 6f>)"},
        {"data", 0x30, {V::octets({})}, R"(    "data" (octet-string):  <>)"},
        {"unknown", 0x12, {V::null()}, R"(    "unknown" (unknown-value):  <null>)"},
        {"created", 0x31, {V::date(1433152800)}, R"(    "created" (date):  2015-06-01 10:00:00 +0000)"},
        {"created", 0x31, {V::date(-30610310400.0)}, R"(    "created" (date):  0999-12-31 00:00:00 +0000)"},
        {"empty", 0x44, {}, R"(    "empty" (keyword):  [  ])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line(c.key, c.tag, c.values), c.expected);

    EXPECT_EQ(KVIPPAttribute(std::nullopt, 0, 0x02).description(), "--------- job ---------");
    EXPECT_EQ(KVIPPAttribute(std::nullopt, 0, 0x03).description(), "--------- (3) ---------");
}

TEST_F(KVIPPAttributeDescription, CollectionValuesKeepTheirMemberIndent)
{
    auto media = KVMutableIPPPacket::mutableCollection();
    media->addInteger(21000, "x-dimension");
    media->addKeyword(std::string("iso_a4_210x297mm"), "media-size-name");
    EXPECT_EQ(line("media-col", 0x34, {KVIPPValue::collection(media)}),
              "    \"media-col\" (collection):  {\n"
              "    \"x-dimension\" (integer):  21000 [210.00 mm; 8.27 inches]\n"
              "    \"media-size-name\" (keyword):  \"iso_a4_210x297mm\"\n"
              "}");
}

TEST(KVIPPAttribute, EqualityCoversTagGroupKeyAndValues)
{
    KVIPPAttribute a("k", 0x21, 2, {KVIPPValue::integer(1)});
    EXPECT_EQ(a, KVIPPAttribute("k", 0x21, 2, {KVIPPValue::integer(1)}));
    EXPECT_NE(a, KVIPPAttribute("k", 0x23, 2, {KVIPPValue::integer(1)}));
    EXPECT_NE(a, KVIPPAttribute("k", 0x21, 4, {KVIPPValue::integer(1)}));
    EXPECT_NE(a, KVIPPAttribute("j", 0x21, 2, {KVIPPValue::integer(1)}));
    EXPECT_NE(a, KVIPPAttribute(std::nullopt, 0x21, 2, {KVIPPValue::integer(1)}));
    EXPECT_NE(a, KVIPPAttribute("k", 0x21, 2, {KVIPPValue::integer(1), KVIPPValue::integer(1)}));
    EXPECT_EQ(KVIPPAttribute(std::nullopt, 0, 1), KVIPPAttribute(std::nullopt, 0, 1));
    EXPECT_EQ(KVIPPAttribute().hash(), 0u);
    EXPECT_FALSE(KVIPPAttribute().singleValue().has_value());
}

TEST(KVURLStringMaskingPassword, NeverLeavesPasswordCharacters)
{
    struct Case {
        const char* uri;
        const char* masked;
    } cases[] = {
        {"ipp://printer.local/ipp/print", "ipp://printer.local/ipp/print"},
        {"not a uri", "not a uri"},
        {"smb://bob:secret@server/share", "smb://bob:******@server/share"},
        {"smb://bob@server/share", "smb://bob:@server/share"},
        {"SMB://Bob:pw@Server:445/share?x=1#f", "SMB://Bob:**@Server:445/share?x=1#f"},
        // The host name also inside the user name.
        {"ipp://host:hostpw@host/printers/a", "ipp://host:******@host/printers/a"},
        // An unescaped at-sign inside the password still belongs to it.
        {"smb://bob:p@ss@server/share", "smb://bob:****@server/share"},
        // An escaped colon separates the password as clients split it.
        {"smb://bob%3Asecret@server/share", "smb://bob:******@server/share"},
        {"smb://bob:s%40cret@server", "smb://bob:********@server"},
        {"smb://:pw@server", "smb://:**@server"},
        {"smb://@server/share", "smb://@server/share"},
        {"ipp://host/printers/a@b", "ipp://host/printers/a@b"},
        {"socket://10.0.0.1:9100", "socket://10.0.0.1:9100"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KVURLStringMaskingPassword(c.uri), c.masked) << c.uri;
}

TEST(KVMaskedString, CountsUTF16UnitsOrOctets)
{
    EXPECT_EQ(KVMaskedString(KVIPPValue::text("\xF0\x9F\x98\x80x")).textValue(), "***");
    EXPECT_EQ(KVMaskedString(KVIPPValue::octets({0, 0, 0})).textValue(), "***");
    EXPECT_EQ(KVMaskedString(KVIPPValue::text("")).textValue(), "");
}
