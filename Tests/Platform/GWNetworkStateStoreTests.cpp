#include "GWNetworkStateStore.h"
#include "KVTestFiles.h"

#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

GWPlist strings(std::initializer_list<const char*> items)
{
    GWPlist array = GWPlist::array();
    for (const char* item : items) {
        array.append(GWPlist::string(item));
    }
    return array;
}

TEST(GWNetworkStateStore, ResolvConfGivesServersAndTheLastSearchList)
{
    // Server lines add up, while a later search line replaces the earlier one, so old.example is
    // gone. Remarks, leading blanks and tabs are skipped; the case and closing dot of a domain
    // stay as written.
    GWPlist dns = GWNetworkStateStore::dnsFromResolvConf("# generated\n"
                                                         "nameserver 198.51.100.53\n"
                                                         "search old.example\n"
                                                         ";nameserver 192.0.2.99\n"
                                                         "  nameserver\t2001:db8::53  # second\n"
                                                         "options ndots:2\n"
                                                         "search Diag.Kestrova.Example. other.example # why\n");
    ASSERT_NE(dns.objectForKey("ServerAddresses"), nullptr);
    EXPECT_EQ(*dns.objectForKey("ServerAddresses"), strings({"198.51.100.53", "2001:db8::53"}));
    ASSERT_NE(dns.objectForKey("SearchDomains"), nullptr);
    EXPECT_EQ(*dns.objectForKey("SearchDomains"), strings({"Diag.Kestrova.Example.", "other.example"}));

    // search and domain set the same list, and the last of them counts.
    GWPlist domainOnly = GWNetworkStateStore::dnsFromResolvConf("search a.example b.example\ndomain c.example\n");
    EXPECT_EQ(domainOnly.objectForKey("ServerAddresses"), nullptr);
    EXPECT_EQ(*domainOnly.objectForKey("SearchDomains"), strings({"c.example"}));

    EXPECT_TRUE(GWNetworkStateStore::dnsFromResolvConf("# nothing\noptions edns0\n").isNone());
}

TEST(GWNetworkStateStore, ResolvConfPassesOverNameserversThatAreNoAddress)
{
    // The resolver ignores these lines, so the report must not test them as servers.
    GWPlist dns = GWNetworkStateStore::dnsFromResolvConf("nameserver localhost\n"
                                                         "nameserver 192.0.2.1.5\n"
                                                         "nameserver 127.1\n"
                                                         "nameserver fe80::1%wlan0\n"
                                                         "nameserver 2001:db8::g\n"
                                                         "nameserver ::1\n");
    ASSERT_NE(dns.objectForKey("ServerAddresses"), nullptr);
    EXPECT_EQ(*dns.objectForKey("ServerAddresses"), strings({"127.1", "fe80::1%wlan0", "::1"}));
    EXPECT_TRUE(GWNetworkStateStore::dnsFromResolvConf("nameserver router.lan\n").isNone());
    EXPECT_TRUE(GWNetworkStateStore::dnsFromResolvConf(std::string("nameserver 127.0.0.53\0x\n", 24)).isNone());
}

TEST(GWNetworkStateStore, OnlyTheStubAloneMeansResolvedsOwnServers)
{
    const struct {
        const char* text;
        bool stubOnly;
    } cases[] = {
        {"nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n", true},
        {"nameserver 127.0.0.53\nnameserver 127.0.0.53\n", true},
        {"nameserver 127.0.0.53\nnameserver 192.0.2.1\n", false},
        {"nameserver 127.0.0.53x\nnameserver 127.0.0.53\n", true},
        {"search lan\n", false},
        {"nameserver 127.0.0.1\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GWNetworkStateStore::isResolvedStubOnly(GWNetworkStateStore::dnsFromResolvConf(c.text)), c.stubOnly)
            << c.text;
    }
}

TEST(GWNetworkStateStore, RouteTableGivesTheDefaultRouteWithTheLowestMetric)
{
    const std::string heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    auto route = [](const char* interface, const char* destination, const char* gateway, const char* flags,
                    const char* metric, const char* mask) {
        return std::string(interface) + "\t" + destination + "\t" + gateway + "\t" + flags + "\t0\t0\t" + metric +
               "\t" + mask + "\t0\t0\t0\n";
    };
    GWPlist ipv4 = GWNetworkStateStore::globalIPv4FromRouteTable(
        heading + route("eth0", "0000A8C0", "00000000", "0001", "0", "00FFFFFF") +
        route("wlan0", "00000000", "0100000A", "0003", "600", "00000000") +
        route("down0", "00000000", "01000000", "0002", "1", "00000000") +
        route("eth0", "00000000", "0100A8C0", "0003", "100", "00000000") +
        route("eth1", "00000000", "0101A8C0", "0003", "100", "00000000"));
    ASSERT_NE(ipv4.objectForKey("PrimaryInterface"), nullptr);
    EXPECT_EQ(ipv4.objectForKey("PrimaryInterface")->stringValue(), "eth0");
    EXPECT_EQ(ipv4.objectForKey("PrimaryService")->stringValue(), "eth0");
    ASSERT_NE(ipv4.objectForKey("Router"), nullptr);
    EXPECT_EQ(ipv4.objectForKey("Router")->stringValue(), "192.168.0.1");

    // A point-to-point default route has no router; a metric above the
    // signed range prints negative and is the highest.
    GWPlist direct = GWNetworkStateStore::globalIPv4FromRouteTable(
        heading + route("tun0", "00000000", "0100080A", "0003", "-1", "00000000") +
        route("ppp0", "00000000", "00000000", "0001", "50", "00000000"));
    EXPECT_EQ(direct.objectForKey("PrimaryInterface")->stringValue(), "ppp0");
    EXPECT_EQ(direct.objectForKey("Router"), nullptr);

    EXPECT_TRUE(GWNetworkStateStore::globalIPv4FromRouteTable(heading).isNone());
    EXPECT_TRUE(GWNetworkStateStore::globalIPv4FromRouteTable(heading + "eth0\t00000000\t0100A8C0\t0003\n").isNone());
}

TEST(GWNetworkStateStore, NewestDhclientLeaseIsTheLastForTheInterfaceInTheNewestFile)
{
    KVTemporaryFolder folder("gwlease-");
    auto lease = [](const char* interface, const char* address) {
        return std::string("lease {\n  interface \"") + interface + "\";\n  fixed-address " + address +
               ";\n  option routers 192.0.2.1;\n}\n";
    };
    // Files written in quick succession could carry nearly equal times, so the age is set by hand.
    auto age = [&](const std::string& name, time_t secondsAgo) {
        struct timespec times[2] = {{std::time(nullptr) - secondsAgo, 0}, {std::time(nullptr) - secondsAgo, 0}};
        ::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0);
    };
    folder.write("dhclient.leases", lease("eth0", "192.0.2.10") + lease("eth0", "192.0.2.11") + lease("eth1", "10.0.0.5"));
    age("dhclient.leases", 100);
    // Newer, but for another interface only.
    folder.write("dhclient.eth1.leases", lease("eth1", "10.0.0.6"));
    age("dhclient.eth1.leases", 10);
    // Not a lease file.
    folder.write("dhclient.conf", lease("eth0", "192.0.2.99"));

    // The newest file of an accepted name has no lease for eth0, so the search goes on to the
    // older one, where the second eth0 lease counts. dhclient.conf keeps its present time and
    // would win by age if its name were accepted.
    EXPECT_EQ(GWNetworkStateStore::newestDhclientLease(folder.path(), "eth0"), lease("eth0", "192.0.2.11"));
    EXPECT_EQ(GWNetworkStateStore::newestDhclientLease(folder.path(), "eth1"), lease("eth1", "10.0.0.6"));
    EXPECT_EQ(GWNetworkStateStore::newestDhclientLease(folder.path(), "eth2"), std::nullopt);
    EXPECT_EQ(GWNetworkStateStore::newestDhclientLease(folder / "missing", "eth0"), std::nullopt);
}

TEST(GWNetworkStateStore, IwLinkGivesTheAccessPointNetworkAndChannel)
{
    // Channels lie 5 MHz apart: (2437 - 2407) / 5 = 6, (5180 - 5000) / 5 = 36 and, in the 6 GHz
    // band, (5975 - 5950) / 5 = 5. 2484 is the odd one out with channel 14, and 900 belongs to
    // none of these bands.
    const struct {
        const char* freq;
        std::optional<int64_t> channel;
    } cases[] = {{"2437", 6}, {"2484", 14}, {"5180.0", 36}, {"5975", 5}, {"900", std::nullopt}};
    for (const auto& c : cases) {
        GWPlist values = GWNetworkStateStore::airPortFromIwLink(
            std::string("Connected to 02:00:5e:00:00:01 (on wlan0)\n\tSSID: Front Desk\n\tfreq: ") + c.freq +
            "\n\tsignal: -40 dBm\n");
        EXPECT_EQ(values.objectForKey("BSSID")->stringValue(), "02:00:5e:00:00:01");
        EXPECT_EQ(values.objectForKey("SSID_STR")->stringValue(), "Front Desk");
        const GWPlist* channel = values.objectForKey("CHANNEL");
        EXPECT_EQ(channel ? channel->integerValue() : std::nullopt, c.channel) << c.freq;
    }
    EXPECT_EQ(GWNetworkStateStore::airPortFromIwLink("Not connected.\n").count(), 0u);
}

}  // namespace
