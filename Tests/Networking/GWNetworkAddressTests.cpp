/*
 * Feeds texts and system socket addresses to GWNetworkAddress and compares its printed forms,
 * attributes, ordering and bound sockets with fixed expectations. Text parsing, classification,
 * net masks and refused sizes run from tables, so a new rule there is usually one more row. An
 * address keeps its socket storage apart from its validity, prefix and flags; isEqual sees the
 * storage alone, which is why many checks add the other values one by one. The socket tests bind
 * real descriptors on loopback and in a temporary folder, let the kernel choose free ports, and
 * read the chosen address back before they connect or send.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "GWNetworkAddress.h"
#include "GWNetworkAddressTesting.h"
#include "KVTestFiles.h"

namespace {

// The quotes keep an empty text apart from a missing one: "" prints as two quotes, nullopt as
// none. A new link-layer address does give an empty address text, so the difference matters.
std::string textOrNone(const std::optional<std::string>& text)
{
    return text ? "\"" + *text + "\"" : "none";
}

// Must build exactly the same form as textOrNone, since the two results are compared as strings.
// The null test comes first because std::string cannot be built from a null pointer.
std::string expected(const char* text)
{
    return text ? "\"" + std::string(text) + "\"" : "none";
}

// Every form of the text syntax, read and printed back. A null text form
// means "none". Port 631 is the default port of every case.
struct TextCase {
    const char* input;
    GWNetworkAddressType type;
    const char* address;
    // 0 for link-layer and local addresses and for failed texts, even though the default port 631
    // was passed in.
    int port;
    // The form with ":" before the port and brackets around IPv6. It leaves out prefix and flags.
    const char* string;
    // The form with "#" before the port and no brackets, followed by the prefix and flags when
    // they are set.
    const char* complete;
    // The defaults of this field and the next let a row stop after its complete text.
    uint32_t prefix = 0;
    uint32_t flags = 0;
};

const TextCase kTextCases[] = {
    // IPv4: ":" or "#" before the port, "/" before the prefix.
    {"10.0.0.1:80", GWNetworkAddressTypeIPv4, "10.0.0.1", 80, "10.0.0.1:80", "10.0.0.1#80"},
    {"10.0.0.1#80", GWNetworkAddressTypeIPv4, "10.0.0.1", 80, "10.0.0.1:80", "10.0.0.1#80"},
    {"10.0.0.1", GWNetworkAddressTypeIPv4, "10.0.0.1", 631, "10.0.0.1:631", "10.0.0.1#631"},
    {"10.1.2.3/24", GWNetworkAddressTypeIPv4, "10.1.2.3", 631, "10.1.2.3:631", "10.1.2.3#631/24", 24},
    {"10.1.2.3:80/24", GWNetworkAddressTypeIPv4, "10.1.2.3", 80, "10.1.2.3:80", "10.1.2.3#80/24", 24},
    {"01.2.3.4", GWNetworkAddressTypeIPv4, "1.2.3.4", 631, "1.2.3.4:631", "1.2.3.4#631"},
    // A repeated key keeps the later value.
    {"10.0.0.1:80#81", GWNetworkAddressTypeIPv4, "10.0.0.1", 81, "10.0.0.1:81", "10.0.0.1#81"},
    // Bracketed IPv6 takes its port after ":" too.
    {"[::1]:80", GWNetworkAddressTypeIPv6, "::1", 80, "[::1]:80", "::1#80"},
    {"[2001:db8::1]/64", GWNetworkAddressTypeIPv6, "2001:db8::1", 631, "[2001:db8::1]:631", "2001:db8::1#631/64", 64},
    // Unbracketed, ":" belongs to the address: the port needs "#".
    {"fe80::1:80", GWNetworkAddressTypeIPv6, "fe80::1:80", 631, "[fe80::1:80]:631", "fe80::1:80#631"},
    {"fe80::1#80", GWNetworkAddressTypeIPv6, "fe80::1", 80, "[fe80::1]:80", "fe80::1#80"},
    {"2001:db8::5#80/64$128", GWNetworkAddressTypeIPv6, "2001:db8::5", 80, "[2001:db8::5]:80",
     "2001:db8::5#80/64$128", 64, 128},
    {"1:2:3", GWNetworkAddressTypeIPv6, "1:2:3::", 631, "[1:2:3::]:631", "1:2:3::#631"},
    {"beef:631", GWNetworkAddressTypeIPv6, "beef:631::", 631, "[beef:631::]:631", "beef:631::#631"},
    {"::", GWNetworkAddressTypeIPv6, "::", 631, "[::]:631", "::#631"},
    // Printing: the leftmost of the longest zero runs is compressed, a single
    // zero group never, digits in lower case.
    {"2001:DB8:0:0:1:0:0:1", GWNetworkAddressTypeIPv6, "2001:db8::1:0:0:1", 631, "[2001:db8::1:0:0:1]:631",
     "2001:db8::1:0:0:1#631"},
    {"1:0:0:2:0:0:0:3", GWNetworkAddressTypeIPv6, "1:0:0:2::3", 631, "[1:0:0:2::3]:631", "1:0:0:2::3#631"},
    {"1:0:2:3:4:5:6:7", GWNetworkAddressTypeIPv6, "1:0:2:3:4:5:6:7", 631, "[1:0:2:3:4:5:6:7]:631",
     "1:0:2:3:4:5:6:7#631"},
    {"0001:0:0:0:0:0:0:0", GWNetworkAddressTypeIPv6, "1::", 631, "[1::]:631", "1::#631"},
    {"0:0:0:0:0:0:0:1", GWNetworkAddressTypeIPv6, "::1", 631, "[::1]:631", "::1#631"},
    {"1:2:3:4::5:6:7:8", GWNetworkAddressTypeIPv6, "1:2:3:4:5:6:7:8", 631, "[1:2:3:4:5:6:7:8]:631",
     "1:2:3:4:5:6:7:8#631"},
    // IPv4-mapped IPv6 prints as IPv4, without brackets.
    {"::ffff:a01:203#80", GWNetworkAddressTypeIPv6, "10.1.2.3", 80, "10.1.2.3:80", "10.1.2.3#80"},
    {"::a01:203", GWNetworkAddressTypeIPv6, "::a01:203", 631, "[::a01:203]:631", "::a01:203#631"},
    // Six fields without "::" are link-layer; the rest of the text is ignored.
    {"00:11:22:AA:bb:cc", GWNetworkAddressTypeLink, "00:11:22:aa:bb:cc", 0, "00:11:22:aa:bb:cc",
     "00:11:22:aa:bb:cc"},
    {"1:2:3:4:5:6#80", GWNetworkAddressTypeLink, "01:02:03:04:05:06", 0, "01:02:03:04:05:06", "01:02:03:04:05:06"},
    // A text beginning with "/" is a local path, whole.
    {"/tmp/kv.sock:80", GWNetworkAddressTypeLocal, "/tmp/kv.sock:80", 0, "/tmp/kv.sock:80", "/tmp/kv.sock:80"},
    // Texts that do not parse.
    {"", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"printhost", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"1.2.3", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"1.2.3.256", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"1.2.3.4.5", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"1.2.3.1234", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"::ffff:1.2.3.4", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"1:2:3:4:5:6:7:8:9", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"::1:2:3:4:5:6:7:8", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"1:2:3:4:5::6:7:8:9", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"1::2::3", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"1:::2", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"12345::1", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"cafe", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"[::1", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"[::g]:80", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"001:2:3:4:5:6", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"1:2:3:4:5:", GWNetworkAddressTypeNone, nullptr, 0, nullptr, nullptr},
    {"/", GWNetworkAddressTypeLocal, "/", 0, "/", "/"},
};

TEST(GWNetworkAddress, ReadsAndPrintsEveryFormOfTheTextSyntax)
{
    for (const TextCase& c : kTextCases) {
        // The rows share the same check lines, so a failure could not be matched to its row
        // without the input in the trace.
        SCOPED_TRACE(c.input);
        GWNetworkAddress address = GWNetworkAddress::addressWithString(c.input, 631);
        // Validity and type are checked apart because they are separate: an address constructed
        // directly with type None is valid.
        EXPECT_EQ(address.isValid(), c.type != GWNetworkAddressTypeNone);
        EXPECT_EQ(address.type(), c.type);
        EXPECT_EQ(textOrNone(address.addressString()), expected(c.address));
        EXPECT_EQ(address.port(), c.port);
        EXPECT_EQ(textOrNone(address.string()), expected(c.string));
        // Unlike string(), description() always has a text to give here: a failed address yields
        // the literal "(null)".
        EXPECT_EQ(address.description(), c.string ? c.string : "(null)");
        EXPECT_EQ(textOrNone(address.completeString()), expected(c.complete));
        EXPECT_EQ(address.prefix(), c.prefix);
        EXPECT_EQ(address.addressFlags(), c.flags);
        if (c.type != GWNetworkAddressTypeNone && !address.isIPv4EmbeddedWithinIPv6Address()) {
            // The complete text reads back as the same address.
            GWNetworkAddress again = GWNetworkAddress::addressWithString(*address.completeString());
            // No default port is passed to the second reading, so the port can only come from the
            // complete text itself.
            EXPECT_TRUE(again.isEqual(address)) << *address.completeString();
            // Prefix and flags lie outside what isEqual compares, so losing them in the round trip
            // would go unnoticed without these two checks.
            EXPECT_EQ(again.prefix(), address.prefix());
            EXPECT_EQ(again.addressFlags(), address.addressFlags());
        } else if (c.type == GWNetworkAddressTypeNone) {
            // The attributes of a failed text are not zero, so they mean something only after
            // isValid has been asked.
            EXPECT_EQ(address.attributes(), 0x7u);
            EXPECT_EQ(address.addressFamily(), 0);
        }
    }
}

// Bare numeric addresses are read by a shortcut; every text must give the
// address the complete syntax gives, storage, length, validity and all,
// whether the shortcut takes it or leaves it.
TEST(GWNetworkAddress, ReadsBareNumericAddressesAsTheCompleteSyntaxDoes)
{
    // The texts sit on both sides of the shortcut's limits: octets of 255 and 256, three and four
    // fields, stray dots and colons at either end, a trailing letter, a written port, and six
    // fields, which are link-layer unless "::" is present.
    const char* const texts[] = {
        "198.51.100.20", "0.0.0.0", "255.255.255.255", "01.2.3.4", "1.2.3", "1.2.3.256", "1.2.3.4.", ".1.2.3.4",
        "1..2.3", "1.2.3.4a", "1.2.3.4:80", "2001:db8::8a2e:370:7334", "::", "::1", "1::", "1:2:3",
        "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7", "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6",
        "1:2:3:4:5:6::", "1:2:3:4:5:6:7", "ABCD:ef01::", "12345::", ":1::", "1::2:", ":::", "1:::2", "1::2::3",
        "cafe", "0", "", "fe80::1:80",
    };
    for (const char* text : texts) {
        // The default port ends up in the storage. With 631 a reader that forgot to store it would
        // differ from the other; with 0 it would not show.
        for (int defaultPort : {0, 631}) {
            SCOPED_TRACE(std::string(text) + " default port " + std::to_string(defaultPort));
            GWNetworkAddress quick = GWNetworkAddress::addressWithString(text, defaultPort);
            GWNetworkAddress complete = GWNetworkAddressTesting::addressWithCompleteString(text, defaultPort);
            // Equal storage does not prove equal length or validity, so those are compared
            // separately below.
            EXPECT_TRUE(quick.isEqual(complete));
            EXPECT_EQ(quick.socklen(), complete.socklen());
            EXPECT_EQ(quick.isValid(), complete.isValid());
            EXPECT_EQ(quick.type(), complete.type());
            EXPECT_EQ(quick.port(), complete.port());
        }
    }
}

TEST(GWNetworkAddress, CarriesAnInterfaceScopeByName)
{
    // The loopback interface exists in every network namespace.
    const uint32_t lo = if_nametoindex("lo");
    // if_nametoindex returns 0 when it finds nothing, which is also the value for "no scope". With
    // 0 the checks below could not tell a scope from its absence.
    ASSERT_NE(lo, 0u);
    GWNetworkAddress address = GWNetworkAddress::addressWithString("fe80::1%lo#631");
    ASSERT_TRUE(address.isValid());
    EXPECT_EQ(address.interfaceIndex(), lo);
    EXPECT_EQ(address.port(), 631);
    // The three forms differ on purpose: the scoped and complete forms carry %lo, while string()
    // drops it and adds brackets.
    EXPECT_EQ(address.scopedString(), "fe80::1%lo#631");
    EXPECT_EQ(address.string(), "[fe80::1]:631");
    EXPECT_EQ(address.completeString(), "fe80::1%lo#631");

    // After the closing bracket come the scope, the port and the prefix. The complete form has no
    // brackets, so the ":" before the port turns into "#".
    GWNetworkAddress bracketed = GWNetworkAddress::addressWithString("[fe80::1]%lo:631/64");
    EXPECT_EQ(bracketed.interfaceIndex(), lo);
    EXPECT_EQ(bracketed.completeString(), "fe80::1%lo#631/64");

    // An unknown interface gives no scope; the address stays valid.
    GWNetworkAddress unknown = GWNetworkAddress::addressWithString("fe80::1%no-such-if9#631");
    EXPECT_TRUE(unknown.isValid());
    EXPECT_EQ(unknown.interfaceIndex(), 0u);
    EXPECT_EQ(unknown.scopedString(), "fe80::1#631");

    // Scope and flags belong to IPv6 only.
    GWNetworkAddress v4 = GWNetworkAddress::addressWithString("10.0.0.1%lo$128");
    // Both suffixes were written in the text, and both getters still give 0.
    EXPECT_EQ(v4.interfaceIndex(), 0u);
    EXPECT_EQ(v4.addressFlags(), 0u);

    GWNetworkAddress named = GWNetworkAddress::addressWithString("fe80::2");
    // A missing name is accepted and means index 0; a given name is looked up and stored as its
    // index.
    named.setInterfaceName(std::nullopt);
    EXPECT_EQ(named.interfaceIndex(), 0u);
    named.setInterfaceName(std::string("lo"));
    EXPECT_EQ(named.interfaceIndex(), lo);
    EXPECT_EQ(GWNetworkAddress::interfaceIndexToName(lo), "lo");
    // Index 0 belongs to no interface, so the name is absent and not an empty text.
    EXPECT_EQ(GWNetworkAddress::interfaceIndexToName(0), std::nullopt);
}

TEST(GWNetworkAddress, ClassifiesAddresses)
{
    constexpr uint32_t LL = GWNetworkAddressAttributeLinkLocal, P = GWNetworkAddressAttributePrivate,
                       L = GWNetworkAddressAttributeLoopback, M = GWNetworkAddressAttributeMulticast,
                       U = GWNetworkAddressAttributeUnspecified;
    const struct {
        const char* address;
        uint32_t attributes;
    } cases[] = {
        {"192.168.1.1", P},
        {"10.255.0.1", P},
        {"172.16.0.1", P},
        {"172.31.255.255", P},
        {"172.32.0.1", 0},
        {"169.254.3.4", LL | P},
        {"127.0.0.1", L | LL | P},
        {"127.255.0.9", L | LL | P},
        {"239.1.1.1", M},
        {"224.0.0.251", M},
        {"255.255.255.255", M},
        {"0.0.0.0", U},
        {"198.51.100.20", 0},
        {"::ffff:a00:1", P},       // IPv4-mapped: judged as 10.0.0.1
        {"::ffff:7f00:1", L | LL | P},
        {"ff02::1", M | LL},
        {"ff01::1", M | LL},
        {"ff05::1", M},
        {"fe80::1", LL},
        {"fec0::1", LL},  // the /9 test
        {"::1", L | LL},
        {"::", U},
        {"2001:db8::1", 0},
        {"fc00::1", 0},  // unique-local IPv6 is never "private"
        {"00:11:22:aa:bb:cc", LL | P | L},
        {"/tmp/s", LL | P | L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        GWNetworkAddress address = GWNetworkAddress::addressWithString(c.address);
        // An ASSERT leaves the whole test, so rows after an invalid text are not run.
        ASSERT_TRUE(address.isValid());
        EXPECT_EQ(address.attributes(), c.attributes);
        EXPECT_EQ(address.isLinkLocal(), (c.attributes & LL) != 0);
        EXPECT_EQ(address.isPrivate(), (c.attributes & P) != 0);
        EXPECT_EQ(address.isLoopback(), (c.attributes & L) != 0);
        EXPECT_EQ(address.isMulticast(), (c.attributes & M) != 0);
    }
}

TEST(GWNetworkAddress, TreatsIPv4MappedIPv6AsIPv4)
{
    // The last two groups hold the IPv4 address: 0a01 and 0203 are the bytes 10, 1, 2 and 3. They
    // follow five zero groups and ffff.
    GWNetworkAddress mapped = GWNetworkAddress::addressWithString("::ffff:a01:203");
    EXPECT_TRUE(mapped.isIPv4EmbeddedWithinIPv6Address());
    // The storage stays IPv6; only the effective type, read below, reports IPv4.
    EXPECT_EQ(mapped.type(), GWNetworkAddressTypeIPv6);
    EXPECT_EQ(mapped.addressString(), "10.1.2.3");
    // Sixteen bytes are enough for either family. For an effective IPv4 address only the first
    // four are looked at.
    uint8_t bytes[16] = {};
    EXPECT_EQ(mapped.effectiveTypeAndIPAddressBytes(bytes), GWNetworkAddressTypeIPv4);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{10, 1, 2, 3}));
    // Equal as addresses, not as socket addresses.
    GWNetworkAddress plain = GWNetworkAddress::addressWithString("10.1.2.3");
    EXPECT_TRUE(mapped.isEqualAddressOnly(plain));
    EXPECT_FALSE(mapped.isEqual(plain));

    // Near misses, in order: ffff is absent, ffff is off by one, a group before ffff is not zero,
    // and the address is IPv4 already.
    for (const char* text : {"::a01:203", "::fffe:a01:203", "0:0:0:0:1:ffff:a01:203", "10.1.2.3"}) {
        EXPECT_FALSE(GWNetworkAddress::addressWithString(text).isIPv4EmbeddedWithinIPv6Address()) << text;
    }
    uint8_t v6[16] = {};
    EXPECT_EQ(GWNetworkAddress::addressWithString("2001:db8::7").effectiveTypeAndIPAddressBytes(v6),
              GWNetworkAddressTypeIPv6);
    // The bytes come in network order, so the group 2001 starts with 0x20 and the final group 7
    // ends in byte 15.
    EXPECT_EQ(v6[0], 0x20);
    EXPECT_EQ(v6[15], 7);
    EXPECT_EQ(GWNetworkAddress().effectiveTypeAndIPAddressBytes(v6), GWNetworkAddressTypeNone);
}

TEST(GWNetworkAddress, ComparesAndOrders)
{
    // No default port is given, so a text without a port keeps port 0, which the scoped and
    // complete forms do not print.
    auto a = [](const char* text) { return GWNetworkAddress::addressWithString(text); };
    // Storage byte for byte: prefix, flags and validity do not count.
    EXPECT_TRUE(a("10.0.0.1/24").isEqual(a("10.0.0.1/8")));
    // The flag is stored beside the socket address, so an address with $128 still equals the same
    // one without it.
    EXPECT_TRUE(a("2001:db8::1$128").isEqual(a("2001:db8::1")));
    EXPECT_TRUE(a("10.0.0.1") == a("10.0.0.1"));
    EXPECT_FALSE(a("10.0.0.1:80").isEqual(a("10.0.0.1:81")));
    EXPECT_FALSE(a("10.0.0.1").isEqual(std::nullopt));
    EXPECT_TRUE(a("10.0.0.1").isEqual(std::optional<GWNetworkAddress>(a("10.0.0.1"))));
    EXPECT_TRUE(a("10.0.0.1:80").isEqualIgnoringPort(a("10.0.0.1:81")));
    EXPECT_TRUE(a("10.0.0.1:80").isEqualAddressOnly(a("10.0.0.1:81")));
    // The scope is part of the IPv6 storage. Ignoring the port still compares it, and only the
    // address-only comparison leaves it out.
    EXPECT_FALSE(a("fe80::1%lo").isEqualIgnoringPort(a("fe80::1")));
    EXPECT_TRUE(a("fe80::1%lo").isEqualAddressOnly(a("fe80::1")));
    EXPECT_FALSE(a("10.0.0.1").isEqualAddressOnly(a("10.0.0.2")));
    // These two unequal addresses share a hash, so equal hashes say nothing about equality;
    // isEqual has to decide.
    EXPECT_EQ(a("10.0.0.1").hash(), a("fe80::1").hash());

    // Ordering is that of the scoped texts, byte by byte.
    EXPECT_EQ(a("10.0.0.10").compare(a("10.0.0.2")), -1);
    EXPECT_EQ(a("10.0.0.2").compare(a("10.0.0.10")), 1);
    EXPECT_EQ(a("10.0.0.2:80").compare(a("10.0.0.2:80")), 0);
    // One text is the beginning of the other, and the shorter one comes first.
    EXPECT_EQ(a("10.0.0.2").compare(a("10.0.0.2#80")), -1);
    // The byte of ":" is greater than that of "1", so ::1 comes after 10.0.0.1.
    EXPECT_EQ(a("::1").compare(a("10.0.0.1")), 1);
    // An address without text never orders after another.
    EXPECT_EQ(a("10.0.0.1").compare(a("nonsense")), -1);
    // The result is not mirrored when one side has no text: -1 in one direction, 0 in the other.
    EXPECT_EQ(a("nonsense").compare(a("10.0.0.1")), 0);

    // Copies keep storage, validity, prefix and flags.
    GWNetworkAddress original = a("2001:db8::1#80/64$128");
    GWNetworkAddress copy = original;
    EXPECT_TRUE(copy.isEqual(original));
    EXPECT_TRUE(copy.isValid());
    EXPECT_EQ(copy.prefix(), 64u);
    EXPECT_EQ(copy.addressFlags(), 128u);
    // The flag value 128 is what makes an address temporary here; an address without flags is not.
    EXPECT_TRUE(copy.isTemporary());
    EXPECT_FALSE(a("10.0.0.1").isTemporary());
}

TEST(GWNetworkAddress, SetsThePrefixFromANetMask)
{
    const struct {
        // The mask is in host byte order, and the prefix is its number of leading one bits.
        // Counting stops at the first zero, so 0xff00ff00 gives 8 and not 16, and 0x7fffffff gives
        // 0.
        uint32_t mask;
        uint32_t prefix;
    } cases[] = {{0xffffff00, 24}, {0, 0}, {0xff00ff00, 8}, {0xffffffff, 32}, {0x80000000, 1}, {0x7fffffff, 0}};
    for (const auto& c : cases) {
        // Starting from /16 proves that the mask replaces the old prefix: a mask of 0 must bring
        // 16 down to 0.
        GWNetworkAddress address = GWNetworkAddress::addressWithString("10.1.2.3/16");
        address.setNetMask(c.mask);
        EXPECT_EQ(address.prefix(), c.prefix) << std::hex << c.mask;
    }
    GWNetworkAddress v6 = GWNetworkAddress::addressWithString("2001:db8::1/64");
    EXPECT_EQ(v6.prefix(), 64u);
    v6.setPrefix(48);
    EXPECT_EQ(v6.completeString(), "2001:db8::1/48");
    // Link-layer and local addresses print no prefix.
    GWNetworkAddress link = GWNetworkAddress::addressWithString("00:11:22:aa:bb:cc");
    link.setPrefix(24);
    // The prefix was set without complaint, yet the text stays as it was.
    EXPECT_EQ(link.completeString(), "00:11:22:aa:bb:cc");
}

TEST(GWNetworkAddress, CopiesSystemSocketAddresses)
{
    struct sockaddr_in in = {};
    in.sin_family = AF_INET;
    // Port and address are held in network byte order, as the kernel wants them; 0x0a000001 is
    // 10.0.0.1.
    in.sin_port = htons(631);
    in.sin_addr.s_addr = htonl(0x0a000001);
    GWNetworkAddress v4 = GWNetworkAddress::addressWithSockAddr(reinterpret_cast<struct sockaddr*>(&in), sizeof(in));
    EXPECT_TRUE(v4.isValid());
    EXPECT_TRUE(v4.isEqual(GWNetworkAddress::addressWithString("10.0.0.1:631")));
    EXPECT_EQ(v4.socklen(), sizeof(in));
    EXPECT_EQ(v4.sockaddr_in().sin_port, htons(631));
    // Without a size the length follows from the family, so the result has to match the copy made
    // with the exact size.
    EXPECT_TRUE(GWNetworkAddress::addressWithSockAddr(reinterpret_cast<struct sockaddr*>(&in)).isEqual(v4));
    std::vector<uint8_t> data(reinterpret_cast<uint8_t*>(&in), reinterpret_cast<uint8_t*>(&in) + sizeof(in));
    EXPECT_TRUE(GWNetworkAddress::addressWithSockAddrData(data).isEqual(v4));

    struct sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(80);
    // The scope index is copied as a number and not looked up, so no interface with index 7 has to
    // exist.
    in6.sin6_scope_id = 7;
    inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
    // A size of 0 also means that the length comes from the family.
    GWNetworkAddress v6 = GWNetworkAddress::addressWithSockAddr(reinterpret_cast<struct sockaddr*>(&in6), 0);
    EXPECT_TRUE(v6.isValid());
    EXPECT_EQ(v6.addressString(), "fe80::1");
    EXPECT_EQ(v6.interfaceIndex(), 7u);
    EXPECT_EQ(v6.port(), 80);

    struct sockaddr_ll ll = {};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = 3;
    // The address field is longer than a hardware address, so this length tells how many of its
    // bytes count.
    ll.sll_halen = 6;
    // The length is explicit because the first byte is zero, where a string copy would stop.
    std::memcpy(ll.sll_addr, "\x00\x11\x22\xaa\xbb\xcc", 6);
    GWNetworkAddress link = GWNetworkAddress::addressWithSockAddr(reinterpret_cast<struct sockaddr*>(&ll));
    EXPECT_EQ(link.type(), GWNetworkAddressTypeLink);
    EXPECT_EQ(link.addressString(), "00:11:22:aa:bb:cc");
    EXPECT_EQ(link.interfaceIndex(), 3u);
    link.setInterfaceIndex(70000);  // the whole index fits this platform's field
    EXPECT_EQ(link.interfaceIndex(), 70000u);
    EXPECT_EQ(link.sockaddr_ll().sll_ifindex, 70000);
    // A link-layer address has no port, so setting one has no effect and port() stays 0.
    link.setPort(80);
    EXPECT_EQ(link.port(), 0);

    // A local path counts up to its zero byte however long the given size.
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    std::strcpy(un.sun_path, "/tmp/kv.sock");
    GWNetworkAddress local = GWNetworkAddress::addressWithSockAddr(reinterpret_cast<struct sockaddr*>(&un), sizeof(un));
    EXPECT_TRUE(local.isEqual(GWNetworkAddress::addressWithString("/tmp/kv.sock")));
    // The 13 is the twelve characters of /tmp/kv.sock and the zero byte, although the whole
    // structure was passed in.
    EXPECT_EQ(local.socklen(), offsetof(struct sockaddr_un, sun_path) + 13);
    // A file path cannot serve as a host name in an HTTP header, so a local address gives
    // "localhost".
    EXPECT_EQ(local.httpHostString(), "localhost");

    // Sizes and families that do not fit give an invalid address of type None.
    struct sockaddr other = {};
    other.sa_family = AF_NETLINK;
    // An IPv4 socket address has exactly 16 bytes, so 15 and 17 both fail, and 1 byte cannot even
    // hold the family. An IPv6 one needs 28, not 16. For the netlink family size 0 does not help,
    // as no length is known for it.
    const struct {
        const void* bytes;
        int64_t size;
    } refused[] = {
        {nullptr, 16}, {&in, 15}, {&in, 17}, {&in, 1}, {&in6, 16}, {&other, sizeof(other)}, {&other, 0}, {&un, 257},
    };
    for (const auto& r : refused) {
        GWNetworkAddress address = GWNetworkAddress::addressWithSockAddr(static_cast<const struct sockaddr*>(r.bytes), r.size);
        EXPECT_FALSE(address.isValid()) << r.size;
        EXPECT_EQ(address.type(), GWNetworkAddressTypeNone);
        // Length 0 shows that a refused address does not keep the size it was given.
        EXPECT_EQ(address.socklen(), 0u);
    }
    EXPECT_FALSE(GWNetworkAddress::addressWithSockAddrData({}).isValid());
}

TEST(GWNetworkAddress, SetsTheAddressValueByType)
{
    // An address made from a type alone starts out valid, with a value of all zeros.
    GWNetworkAddress v4(GWNetworkAddressTypeIPv4);
    EXPECT_TRUE(v4.isValid());
    EXPECT_EQ(v4.addressString(), "0.0.0.0");
    // IPv4 takes exactly four bytes. The public setter returns no outcome; a refused value shows
    // as lost validity, and the next good value restores it.
    v4.setAddressBytes(std::vector<uint8_t>{1, 2, 3});
    EXPECT_FALSE(v4.isValid());
    v4.setAddressBytes(std::vector<uint8_t>{192, 168, 1, 2});
    EXPECT_TRUE(v4.isValid());
    EXPECT_EQ(v4.string(), "192.168.1.2");
    v4.setAddressBytes(std::nullopt);
    EXPECT_FALSE(v4.isValid());
    v4.setAddressString("10.9.8.7");
    EXPECT_TRUE(v4.isValid());
    EXPECT_EQ(v4.addressBytes(), (std::vector<uint8_t>{10, 9, 8, 7}));
    v4.setAddressString("::1");  // the text of another type
    EXPECT_FALSE(v4.isValid());

    GWNetworkAddress none(GWNetworkAddressTypeNone);
    // Type None is a valid state when asked for by name. It has no bytes and refuses a text that
    // an IPv4 address would take.
    EXPECT_TRUE(none.isValid());
    EXPECT_EQ(none.type(), GWNetworkAddressTypeNone);
    EXPECT_EQ(none.addressBytes(), std::nullopt);
    EXPECT_FALSE(GWNetworkAddressTesting::setAddressString(none, "10.0.0.1"));

    GWNetworkAddress link(GWNetworkAddressTypeLink);
    // The text is present but empty as long as no hardware bytes are set.
    EXPECT_EQ(link.addressString(), "");
    // The test-only setter returns the outcome directly. Link-layer takes six bytes, so five are
    // refused.
    EXPECT_FALSE(GWNetworkAddressTesting::setAddressBytes(link, std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(GWNetworkAddressTesting::setAddressBytes(link, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(link.addressString(), "01:02:03:04:05:06");

    // A local path and its zero byte take at most the platform's path field
    // less one byte.
    const size_t field = sizeof(((struct sockaddr_un*)nullptr)->sun_path);
    GWNetworkAddress local(GWNetworkAddressTypeLocal);
    // With Linux's path field of 108 bytes this is "/" and 105 letters, 106 characters in all. The
    // zero byte makes 107, one less than the field, so one more letter is too many.
    std::string longest = "/" + std::string(field - 3, 'a');
    EXPECT_TRUE(GWNetworkAddressTesting::setAddressString(local, longest));
    EXPECT_EQ(local.addressString(), longest);
    EXPECT_FALSE(GWNetworkAddressTesting::setAddressString(local, longest + "a"));
    EXPECT_FALSE(GWNetworkAddressTesting::setAddressString(local, ""));
    // Not UTF-8; a zero byte inside; "/é" with no zero byte.
    EXPECT_FALSE(GWNetworkAddressTesting::setAddressBytes(local, std::vector<uint8_t>{'/', 0xff, 0}));
    EXPECT_FALSE(GWNetworkAddressTesting::setAddressBytes(local, std::vector<uint8_t>{'/', 'a', 0, 'b', 0}));
    // The closing zero byte may be missing from the bytes; it does not become part of the text
    // either way.
    EXPECT_TRUE(GWNetworkAddressTesting::setAddressBytes(local, std::vector<uint8_t>{'/', 0xc3, 0xa9}));
    EXPECT_EQ(local.addressString(), "/\xc3\xa9");
    EXPECT_EQ(GWNetworkAddress::addressWithString(longest).type(), GWNetworkAddressTypeLocal);
    // Parsing a path that is too long gives type None, not an invalid address of type Local.
    EXPECT_EQ(GWNetworkAddress::addressWithString(longest + "a").type(), GWNetworkAddressTypeNone);
}

TEST(GWNetworkAddressDeathTest, RefusesTheViewOfAnotherType)
{
    GWNetworkAddress v4 = GWNetworkAddress::addressWithString("10.0.0.1");
    // EXPECT_DEATH runs the cast in a child process and matches its error output against a
    // pattern, so the closing parenthesis of the message has to be escaped. The message also names
    // the source file.
    EXPECT_DEATH(v4.sockaddr_in6(), "cast to sockaddr_in6 not possible\\), Source/Networking/GWNetworkAddress");
    EXPECT_DEATH(v4.sockaddr_un(), "cast to sockaddr_un not possible");
    EXPECT_DEATH(v4.sockaddr_ll(), "cast to sockaddr_ll not possible");
    // An address of no type has no view to give either.
    EXPECT_DEATH(GWNetworkAddress().sockaddr_in(), "cast to sockaddr_in not possible");
}

// ---- bound sockets ------------------------------------------------------------------------

struct Descriptor {
    // Owned by this object and closed with it, so a Descriptor should not be copied: both copies
    // would close the same number. A negative value stands for a failed call and is left alone.
    int fd;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

TEST(GWNetworkAddress, BindsAStreamSocketOnLoopback)
{
    // The text has no port, so port 0 goes to the kernel, which picks a free one. Flags of 0 ask
    // for a stream socket.
    Descriptor listener(GWNetworkAddress::addressWithString("127.0.0.1").createBoundSocketWithFlags(0));
    ASSERT_GE(listener.fd, 0);
    // The address that was bound still says port 0; only the socket knows the port the kernel
    // chose.
    std::optional<GWNetworkAddress> bound = GWNetworkAddress::localAddressForSocket(listener.fd);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->addressString(), "127.0.0.1");
    ASSERT_NE(bound->port(), 0);
    EXPECT_FALSE(GWNetworkAddress::peerAddressForSocket(listener.fd)) << "a listener has no peer";
    int type = 0;
    socklen_t length = sizeof(type);
    ASSERT_EQ(getsockopt(listener.fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    // The bound socket is not listening yet, and a connection before this call would be refused.
    ASSERT_EQ(listen(listener.fd, 1), 0);

    Descriptor client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client.fd, bound->sockaddr(), bound->socklen()), 0);
    // The connection is already complete and queued at this point, so accept returns without a
    // wait.
    Descriptor accepted(accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(accepted.fd, 0);
    std::optional<GWNetworkAddress> peer = GWNetworkAddress::peerAddressForSocket(client.fd);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->isEqual(*bound));
    // The two ends have to mirror each other: the accepted socket's peer is the client's own
    // address.
    EXPECT_TRUE(GWNetworkAddress::peerAddressForSocket(accepted.fd)
                    ->isEqual(*GWNetworkAddress::localAddressForSocket(client.fd)));
    EXPECT_FALSE(GWNetworkAddress::localAddressForSocket(-1));
}

TEST(GWNetworkAddress, BindsADatagramSocketOnIPv6LoopbackOnly)
{
    Descriptor socket6(GWNetworkAddress::addressWithString("::1").createBoundSocketWithFlags(
        GWSocketFlagDatagram | GWSocketFlagIPv6Only));
    // errno is read straight after the failed call, before anything can change it. Only a missing
    // IPv6 loopback skips the test; another error fails at the ASSERT below.
    if (socket6.fd < 0 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_GE(socket6.fd, 0);
    int value = 0;
    socklen_t length = sizeof(value);
    ASSERT_EQ(getsockopt(socket6.fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, &length), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(getsockopt(socket6.fd, SOL_SOCKET, SO_TYPE, &value, &length), 0);
    EXPECT_EQ(value, SOCK_DGRAM);
    std::optional<GWNetworkAddress> bound = GWNetworkAddress::localAddressForSocket(socket6.fd);
    ASSERT_TRUE(bound);
    // The port is the kernel's choice, so the expected text is built from it.
    EXPECT_EQ(bound->string(), "[::1]:" + std::to_string(bound->port()));
    // The socket sends to its own address. The datagram waits in its queue, and one socket is
    // enough for the whole exchange.
    ASSERT_EQ(sendto(socket6.fd, "ping", 4, MSG_NOSIGNAL, bound->sockaddr(), bound->socklen()), 4);
    // Four bytes arrive without a closing zero; the zeroed buffer supplies it for the string
    // comparison.
    char buffer[8] = {};
    EXPECT_EQ(recv(socket6.fd, buffer, sizeof(buffer), 0), 4);
    EXPECT_STREQ(buffer, "ping");
}

TEST(GWNetworkAddress, SharesAPortOnlyWhenAskedTo)
{
    // A socket of ours that holds the port and allows sharing it.
    Descriptor holder(socket(AF_INET, SOCK_DGRAM, 0));
    const int one = 1;
    // Has to be set before the bind. The kernel shares a port only if every socket on it asked for
    // that, the first one included.
    ASSERT_EQ(setsockopt(holder.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)), 0);
    GWNetworkAddress any = GWNetworkAddress::addressWithString("127.0.0.1");
    ASSERT_EQ(bind(holder.fd, any.sockaddr(), any.socklen()), 0);
    // Carries the port actually chosen, so the two attempts below compete for that very port.
    GWNetworkAddress held = *GWNetworkAddress::localAddressForSocket(holder.fd);

    // Fails because this socket does not ask to share, even though the holder allows it.
    Descriptor refused(held.createBoundSocketWithFlags(GWSocketFlagDatagram));
    EXPECT_LT(refused.fd, 0);
    Descriptor shared(held.createBoundSocketWithFlags(GWSocketFlagDatagram | GWSocketFlagReusePort));
    EXPECT_GE(shared.fd, 0);
}

TEST(GWNetworkAddress, BindsALocalSocketInAFolderItMakes)
{
    KVTemporaryFolder tmp("gwaddr-");
    // Neither run nor run/sub exists yet, so the bind works only if the folders are made first.
    const std::string path = tmp / "run/sub/kv.sock";
    GWNetworkAddress address = GWNetworkAddress::addressWithString(path);
    ASSERT_TRUE(address.isValid());
    {
        // The inner block closes this socket, but closing does not remove its file. That leaves
        // the path occupied for the second bind.
        Descriptor first(address.createBoundSocketWithFlags(0));
        ASSERT_GE(first.fd, 0);
    }
    // A socket left at the path is replaced.
    Descriptor listener(address.createBoundSocketWithFlags(0));
    ASSERT_GE(listener.fd, 0);
    struct stat status;
    // lstat looks at the path itself and would not follow a symbolic link to a socket elsewhere.
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // All permission bits are set, whatever the umask of the process, because connecting to a
    // local socket needs write permission on its file.
    EXPECT_EQ(status.st_mode & 0777, 0777u);
    std::optional<GWNetworkAddress> bound = GWNetworkAddress::localAddressForSocket(listener.fd);
    ASSERT_TRUE(bound);
    EXPECT_TRUE(bound->isEqual(address));
    ASSERT_EQ(listen(listener.fd, 1), 0);
    Descriptor client(socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(connect(client.fd, address.sockaddr(), address.socklen()), 0);

    // Anything else at the path stays, and the bind fails.
    const std::string file = tmp.write("file", "keep");
    // The file at the path is an ordinary one. Reading it back afterwards shows that it was
    // neither removed nor emptied.
    EXPECT_LT(GWNetworkAddress::addressWithString(file).createBoundSocketWithFlags(0), 0);
    EXPECT_EQ(KVReadFile(file), "keep");
}

TEST(GWNetworkAddress, BindsNoLinkLayerOrInvalidAddress)
{
    // A link-layer address is valid, yet there is no socket to bind for it; the caller gets -1,
    // the same as for an address of no type.
    EXPECT_EQ(GWNetworkAddress::addressWithString("00:11:22:aa:bb:cc").createBoundSocketWithFlags(0), -1);
    EXPECT_EQ(GWNetworkAddress().createBoundSocketWithFlags(0), -1);
    // An address this machine does not have.
    EXPECT_EQ(GWNetworkAddress::addressWithString("198.51.100.99").createBoundSocketWithFlags(0), -1);
}

}  // namespace
