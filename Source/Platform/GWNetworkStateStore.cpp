#include "GWNetworkStateStore.h"

#include "GWPlatformPaths.h"
#include "GWStrings.h"
#include "GWTask.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

namespace {

constexpr const char* kGlobalIPv4 = "State:/Network/Global/IPv4";
constexpr const char* kGlobalDNS = "State:/Network/Global/DNS";
constexpr const char* kResolvedStubAddress = "127.0.0.53";

// An empty file gives an empty string, not nullopt, so a caller that needs content has to test for
// it, as dhcpInformation does with a lease.
std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return out.str();
}

// A final newline adds no extra entry: "a\nb\n" gives two lines. Blank lines in the middle are
// kept as empty strings.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        result.push_back(line);
    }
    return result;
}

// Runs of blanks and tabs count as one separator and leading ones are dropped, so column-aligned
// tables split into the same field positions as single-spaced text.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> result;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        result.push_back(word);
    }
    return result;
}

GWPlist stringArray(const std::vector<std::string>& items)
{
    GWPlist array = GWPlist::array();
    for (const auto& item : items) {
        array.append(GWPlist::string(item));
    }
    return array;
}

std::string ipv4Text(const in_addr& address)
{
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    return buffer;
}

// Whether the resolver reads the text of a nameserver line as a server: an
// IPv4 address in any form the classic address parser takes ("127.1"
// too), or an IPv6 address, which may name its zone after a "%".
bool isServerAddress(const std::string& text)
{
    in_addr ipv4{};
    in6_addr ipv6{};
    return text.find('\0') == std::string::npos &&
           (::inet_aton(text.c_str(), &ipv4) != 0 ||
            ::inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &ipv6) == 1);
}

GWPlist interfaceIPv4(const std::string& interface)
{
    std::vector<std::string> addresses;
    std::vector<std::string> masks;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return GWPlist();
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before its family
        // is read. The family test also makes the casts to sockaddr_in below valid. An interface
        // with several IPv4 addresses appears once for each, which is why the results are arrays.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr ||
            interface != entry->ifa_name) {
            continue;
        }
        addresses.push_back(ipv4Text(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr));
        if (entry->ifa_netmask != nullptr) {
            masks.push_back(ipv4Text(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr));
        }
    }
    ::freeifaddrs(list);
    GWPlist values = GWPlist::dictionary();
    values.setObject("Addresses", stringArray(addresses));
    values.setObject("SubnetMasks", stringArray(masks));
    return values;
}

// The resolver configuration in use. When /etc/resolv.conf points at the
// systemd-resolved stub, the servers behind it are those of resolved's own file.
GWPlist dnsConfiguration()
{
    auto text = readFile(GWPlatformPaths::resolvConf());
    GWPlist dns = text ? GWNetworkStateStore::dnsFromResolvConf(*text) : GWPlist();
    if (GWNetworkStateStore::isResolvedStubOnly(dns)) {
        if (auto resolved = readFile(GWPlatformPaths::resolvedResolvConf())) {
            GWPlist upstream = GWNetworkStateStore::dnsFromResolvConf(*resolved);
            if (upstream.objectForKey("ServerAddresses")) {
                upstream.setObject("ServerAddressesVia", GWPlist::string("systemd-resolved"));
            }
            return upstream;
        }
    }
    return dns;
}

// Either entry under the interface's folder is enough, and only its existence matters, not its
// content.
bool isWireless(const std::string& interface)
{
    struct stat st {};
    const std::string folder = GWPlatformPaths::networkInterfaceDirectory() + "/" + interface;
    return ::stat((folder + "/wireless").c_str(), &st) == 0 || ::stat((folder + "/phy80211").c_str(), &st) == 0;
}

// Folds each expected way a tool can fail into nullopt: not found, not launched, nonzero exit, no
// output, or output that is not UTF-8. Callers can therefore move on to their next source without
// telling these apart. Exceptions other than GWTaskLaunchError still pass through.
std::optional<std::string> toolOutput(GWPlatformPaths::Tool tool, const std::vector<std::string>& arguments)
{
    auto path = GWPlatformPaths::toolPath(tool);
    if (!path) {
        return std::nullopt;
    }
    try {
        int status = -1;
        std::string output = GWTask::outputOf(*path, arguments, &status);
        if (status != 0 || output.empty() || !GWIsValidUTF8(output)) {
            return std::nullopt;
        }
        return output;
    } catch (const GWTaskLaunchError&) {
        return std::nullopt;
    }
}

GWPlist airPort(const std::string& interface)
{
    // Checked first so that no process is started for a wired interface.
    if (!isWireless(interface)) {
        return GWPlist();
    }
    auto output = toolOutput(GWPlatformPaths::Tool::Iw, {"dev", interface, "link"});
    if (!output) {
        return GWPlist();
    }
    GWPlist values = GWNetworkStateStore::airPortFromIwLink(*output);
    // When the output has none of the recognised lines, the parser returns an empty dictionary. It
    // is turned into none here so that create stores no AirPort key at all.
    return values.count() > 0 ? values : GWPlist();
}

// Maps a centre frequency to its channel number, with channels 5 MHz apart from a base that
// differs by band: 2437 gives (2437 - 2407) / 5 = 6, 5180 gives 36, and 5955 gives 1. The same
// number can occur in two bands, so the result alone does not identify the band. A frequency
// outside the ranges, including the 0 that unparsable text yields, has no channel.
std::optional<int64_t> channelForFrequency(double megahertz)
{
    long f = std::lround(megahertz);
    // Channel 14 lies off the 5 MHz grid: the formula below would give (2484 - 2407) / 5 = 15.
    if (f == 2484) {
        return 14;
    }
    if (f >= 2412 && f <= 2472) {
        return (f - 2407) / 5;
    }
    if (f >= 5955 && f <= 7115) {
        return (f - 5950) / 5;
    }
    if (f >= 5000 && f <= 5895) {
        return (f - 5000) / 5;
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<GWNetworkStateStore> GWNetworkStateStore::create(const std::string& clientName)
{
    if (auto fixture = GWPlatformPaths::networkStatePath()) {
        auto values = GWPlist::fromFile(*fixture);
        if (!values || !values->isDictionary()) {
            ::syslog(LOG_NOTICE, "%s: network state %s is not a dictionary property list", clientName.c_str(),
                     fixture->c_str());
            return nullptr;
        }
        return std::make_shared<GWNetworkStateStore>(std::move(*values), true);
    }

    GWPlist values = GWPlist::dictionary();
    auto routeTable = readFile(GWPlatformPaths::procNetRoute());
    if (GWPlist ipv4 = routeTable ? globalIPv4FromRouteTable(*routeTable) : GWPlist(); !ipv4.isNone()) {
        const std::string interface = *ipv4.objectForKey("PrimaryInterface")->stringValue();
        values.setObject(kGlobalIPv4, std::move(ipv4));
        values.setObject("State:/Network/Service/" + interface + "/IPv4", interfaceIPv4(interface));
        if (GWPlist wifi = airPort(interface); !wifi.isNone()) {
            values.setObject("State:/Network/Interface/" + interface + "/AirPort", std::move(wifi));
        }
    }
    if (GWPlist dns = dnsConfiguration(); !dns.isNone()) {
        values.setObject(kGlobalDNS, std::move(dns));
    }
    return std::make_shared<GWNetworkStateStore>(std::move(values), false);
}

GWPlist GWNetworkStateStore::copyValue(const std::string& key) const
{
    const GWPlist* value = _values.objectForKey(key);
    return value ? *value : GWPlist();
}

std::optional<std::string> GWNetworkStateStore::dhcpInformation(const std::string& interface) const
{
    // The fixture answer is final: a missing Packet gives nullopt and does not fall on to the
    // tools and lease files below.
    if (_fixture) {
        GWPlist dhcp = copyValue("State:/Network/Interface/" + interface + "/DHCP");
        const GWPlist* packet = dhcp.objectForKey("Packet");
        return packet ? packet->stringValue() : std::nullopt;
    }
    if (auto text = toolOutput(GWPlatformPaths::Tool::Nmcli, {"-t", "-f", "DHCP4", "device", "show", interface})) {
        return text;
    }
    // networkd names its lease files by interface index, so index 3 is read from a file called
    // "3". An index of 0 means that no such interface exists.
    if (unsigned index = ::if_nametoindex(interface.c_str()); index != 0) {
        auto lease = readFile(GWPlatformPaths::networkdLeaseDirectory() + "/" + std::to_string(index));
        if (lease && !lease->empty() && GWIsValidUTF8(*lease)) {
            return lease;
        }
    }
    return newestDhclientLease(GWPlatformPaths::dhclientLeaseDirectory(), interface);
}

std::optional<std::string> GWNetworkStateStore::newestDhclientLease(const std::string& folder,
                                                                    const std::string& interface)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> newest;
    struct timespec newestTime {};
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.starts_with("dhclient") || !(name.ends_with(".leases") || name.ends_with(".lease"))) {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        auto text = readFile(path);
        if (!text || !GWIsValidUTF8(*text)) {
            continue;
        }
        std::optional<std::string> last = lastDhclientLease(*text, interface);
        if (!last) {
            continue;
        }
        bool newer = !newest || st.st_mtim.tv_sec > newestTime.tv_sec ||
                     (st.st_mtim.tv_sec == newestTime.tv_sec && st.st_mtim.tv_nsec > newestTime.tv_nsec);
        if (newer) {
            newest = last;
            newestTime = st.st_mtim;
        }
    }
    ::closedir(dir);
    return newest;
}

std::optional<std::string> GWNetworkStateStore::lastDhclientLease(const std::string& text, const std::string& interface)
{
    // dhclient appends each lease, so the last block for the interface is
    // the file's newest.
    const std::string interfaceLine = "interface \"" + interface + "\";";
    std::optional<std::string> last;
    std::string block;
    bool inLease = false;
    bool forInterface = false;
    for (const auto& line : lines(text)) {
        std::string trimmed = GWTrimWhitespace(line);
        if (!inLease) {
            if (trimmed == "lease {") {
                inLease = true;
                forInterface = false;
                block = line + "\n";
            }
            continue;
        }
        block += line + "\n";
        if (trimmed == interfaceLine) {
            forInterface = true;
        }
        if (trimmed == "}") {
            inLease = false;
            if (forInterface) {
                last = block;
            }
        }
    }
    return last;
}

GWPlist GWNetworkStateStore::dnsFromResolvConf(const std::string& text)
{
    std::vector<std::string> servers;
    std::vector<std::string> domains;
    for (const auto& line : lines(text)) {
        auto fields = words(line);
        if (fields.size() < 2 || fields[0].starts_with('#') || fields[0].starts_with(';')) {
            continue;
        }
        if (fields[0] == "nameserver") {
            if (isServerAddress(fields[1])) {
                servers.push_back(fields[1]);
            }
        } else if (fields[0] == "search" || fields[0] == "domain") {
            // As for the resolver itself, the last search or domain line wins.
            domains.clear();
            for (size_t i = 1; i < fields.size() && !fields[i].starts_with('#') && !fields[i].starts_with(';'); ++i) {
                domains.push_back(fields[i]);
            }
        }
    }
    if (servers.empty() && domains.empty()) {
        return GWPlist();
    }
    GWPlist dns = GWPlist::dictionary();
    if (!servers.empty()) {
        dns.setObject("ServerAddresses", stringArray(servers));
    }
    if (!domains.empty()) {
        dns.setObject("SearchDomains", stringArray(domains));
    }
    return dns;
}

bool GWNetworkStateStore::isResolvedStubOnly(const GWPlist& dns)
{
    const GWPlist* servers = dns.objectForKey("ServerAddresses");
    bool stubOnly = servers != nullptr && servers->count() > 0;
    if (servers) {
        for (const auto& server : servers->items()) {
            stubOnly = stubOnly && server.stringValue() == kResolvedStubAddress;
        }
    }
    return stubOnly;
}

GWPlist GWNetworkStateStore::globalIPv4FromRouteTable(const std::string& text)
{
    std::optional<std::string> interface;
    std::optional<std::string> router;
    unsigned long bestMetric = 0;
    auto table = lines(text);
    for (size_t i = 1; i < table.size(); ++i) {
        auto fields = words(table[i]);
        if (fields.size() < 8) {
            continue;
        }
        unsigned long destination = std::strtoul(fields[1].c_str(), nullptr, 16);
        unsigned long gateway = std::strtoul(fields[2].c_str(), nullptr, 16);
        unsigned long flags = std::strtoul(fields[3].c_str(), nullptr, 16);
        unsigned long metric = std::strtoul(fields[6].c_str(), nullptr, 10);
        unsigned long mask = std::strtoul(fields[7].c_str(), nullptr, 16);
        if (destination != 0 || mask != 0 || (flags & RTF_UP) == 0) {
            continue;
        }
        if (interface && metric >= bestMetric) {
            continue;
        }
        interface = fields[0];
        router.reset();
        if ((flags & RTF_GATEWAY) != 0 && gateway != 0) {
            // The table prints the address as the number its bytes make in
            // this machine's order.
            in_addr address{};
            address.s_addr = static_cast<in_addr_t>(gateway);
            router = ipv4Text(address);
        }
        bestMetric = metric;
    }
    if (!interface) {
        return GWPlist();
    }
    GWPlist ipv4 = GWPlist::dictionary();
    ipv4.setObject("PrimaryInterface", GWPlist::string(*interface));
    if (router) {
        ipv4.setObject("Router", GWPlist::string(*router));
    }
    ipv4.setObject("PrimaryService", GWPlist::string(*interface));
    return ipv4;
}

// Lines are matched by their leading text after trimming, so their order and indentation do not
// matter, and unknown lines are skipped. The dictionary holds just the values that were found and
// may be empty.
GWPlist GWNetworkStateStore::airPortFromIwLink(const std::string& text)
{
    GWPlist values = GWPlist::dictionary();
    for (const auto& line : lines(text)) {
        std::string trimmed = GWTrimWhitespace(line);
        if (trimmed.starts_with("Connected to ")) {
            auto fields = words(trimmed);
            // In "Connected to" lines the address is the third word; what follows it is dropped.
            if (fields.size() >= 3) {
                values.setObject("BSSID", GWPlist::string(fields[2]));
            }
        } else if (trimmed.starts_with("SSID: ")) {
            // Takes the whole rest of the line instead of one word, because a network name may
            // contain spaces. The 6 is the length of "SSID: ", and "freq: " below has the same
            // length.
            values.setObject("SSID_STR", GWPlist::string(trimmed.substr(6)));
        } else if (trimmed.starts_with("freq: ")) {
            if (auto channel = channelForFrequency(std::strtod(trimmed.c_str() + 6, nullptr))) {
                values.setObject("CHANNEL", GWPlist::integer(*channel));
            }
        }
    }
    return values;
}
