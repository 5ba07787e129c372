#pragma once

// The network-state store: the system's current network configuration as
// dictionaries under the store's keys, filled from Linux sources.
//
//   "State:/Network/Global/IPv4"            PrimaryInterface, Router, PrimaryService
//                                           (the IPv4 default route with the lowest
//                                           metric; the service is the interface)
//   "State:/Network/Service/<if>/IPv4"      Addresses, SubnetMasks (getifaddrs)
//   "State:/Network/Global/DNS"             ServerAddresses, SearchDomains (resolv.conf;
//                                           the systemd-resolved one when the stub is in use,
//                                           and then ServerAddressesVia "systemd-resolved":
//                                           the servers stand in for the stub)
//   "State:/Network/Interface/<if>/AirPort" BSSID, SSID_STR, CHANNEL (iw; wireless only)
//
// With KESTROVA_NETWORK_STATE set, the store serves that property list instead:
// its top-level keys are the store keys. A fixture may also give the DHCP text
// as the "Packet" text under "State:/Network/Interface/<if>/DHCP"; nothing of
// the live machine is read then.

#include "GWPlist.h"

#include <memory>
#include <optional>
#include <string>

class GWNetworkStateStore {
public:
    // Opens the store for one client; none when it cannot be opened (a
    // fixture that is missing or not a dictionary property list).
    static std::shared_ptr<GWNetworkStateStore> create(const std::string& clientName);

    // The dictionary under the key; none when the key is absent.
    GWPlist copyValue(const std::string& key) const;

    // The interface's DHCP reply options as text: from NetworkManager, else
    // the systemd-networkd lease, else the newest dhclient lease for the
    // interface; none when no source knows one.
    std::optional<std::string> dhcpInformation(const std::string& interface) const;

    // The pieces of the live sources, for their own checks.
    // The lease block of dhclient's files (in folder) that was written last
    // for the interface.
    static std::optional<std::string> newestDhclientLease(const std::string& folder, const std::string& interface);
    // The last complete lease block for the interface in the text of one
    // lease file, each of its lines ended by a line feed.
    static std::optional<std::string> lastDhclientLease(const std::string& text, const std::string& interface);
    // ServerAddresses and SearchDomains of a resolv.conf text; none when it
    // names neither. As with the resolver, a nameserver line whose text is
    // not an address names no server.
    static GWPlist dnsFromResolvConf(const std::string& text);
    // Whether the servers of dnsFromResolvConf are the systemd-resolved stub
    // alone, so that the ones in use are those of resolved's own file.
    static bool isResolvedStubOnly(const GWPlist& dns);
    // PrimaryInterface, Router and PrimaryService of the IPv4 routing table's
    // text (/proc/net/route): its default route with the lowest metric, the
    // first listed winning a tie; none when it has no default route.
    static GWPlist globalIPv4FromRouteTable(const std::string& text);
    // BSSID, SSID_STR and CHANNEL from the output of "iw dev IF link".
    static GWPlist airPortFromIwLink(const std::string& text);

    explicit GWNetworkStateStore(GWPlist values, bool fixture) : _values(std::move(values)), _fixture(fixture) {}

private:
    GWPlist _values;
    bool _fixture;
};
