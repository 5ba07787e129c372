#include "KVNetworkDiagnostics.h"

#include "GWLogger.h"
#include "GWNetworkStateStore.h"
#include "GWPlatformPaths.h"
#include "GWPlist.h"
#include "GWRunLoop.h"
#include "GWStrings.h"
#include "KVDigQuery.h"
#include "KVDigQueryRunner.h"
#include "KVProductPaths.h"
#include "KVRunCommand.h"
#include "KVWideAreaDomain.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kStoreClientName = "KestrovaNetworkDiagnosticTool";
constexpr double kDiscoveryWait = 5.0;

void writeLine(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

// The text a value prints as: the standard rendering of texts and numbers,
// "(null)" for a missing one, and a list's items joined by ", ".
std::string valueText(const GWPlist* value)
{
    if (value == nullptr || value->isNone()) {
        return "(null)";
    }
    switch (value->kind()) {
    case GWPlist::Kind::String:
        return *value->stringValue();
    case GWPlist::Kind::Integer:
        return std::to_string(*value->integerValue());
    case GWPlist::Kind::Real:
        return GWDescription(*value->realValue());
    case GWPlist::Kind::Boolean:
        return *value->booleanValue() ? "1" : "0";
    case GWPlist::Kind::Data:
        return GWDescription(*value->dataValue());
    case GWPlist::Kind::Array: {
        std::string joined;
        const auto& items = value->items();
        for (size_t i = 0; i < items.size(); ++i) {
            // Nested lists are flattened by the recursion: a list holding a and the list (b, c)
            // prints as "a, b, c". An empty list prints as an empty text, not as "(null)".
            joined += (i == 0 ? "" : ", ") + valueText(&items[i]);
        }
        return joined;
    }
    // Dictionaries and other kinds not handled above print like a missing value.
    default:
        return "(null)";
    }
}

// A missing key gives no value, so callers choose their own substitute text.
std::optional<std::string> stringForKey(const GWPlist& dictionary, const char* key)
{
    const GWPlist* value = dictionary.objectForKey(key);
    return value ? value->stringValue() : std::nullopt;
}

// The texts of a list value, in order; other items are passed over.
std::vector<std::string> stringsForKey(const GWPlist& dictionary, const char* key)
{
    std::vector<std::string> strings;
    const GWPlist* value = dictionary.objectForKey(key);
    if (value == nullptr) {
        return strings;
    }
    for (const auto& item : value->items()) {
        if (auto text = item.stringValue()) {
            strings.push_back(*text);
        }
    }
    return strings;
}

// Keeps the order of first appearance, which a set would lose. That order decides which server or
// target is handled first in the report.
void appendOnce(std::vector<std::string>& list, const std::string& item)
{
    for (const auto& present : list) {
        if (present == item) {
            return;
        }
    }
    list.push_back(item);
}

}  // namespace

std::optional<std::string> KVNetworkDiagnostics::_routerMAC(const std::optional<std::string>& arpOutput)
{
    if (!arpOutput) {
        return std::nullopt;
    }
    size_t at = arpOutput->find("at ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    size_t start = at + 3;
    size_t end = start;
    for (size_t characters = 0; characters < 17; ++characters) {
        if (end >= arpOutput->size()) {
            return std::nullopt;
        }
        // One character, whatever its length in UTF-8.
        ++end;
        // UTF-8 continuation bytes have 10 as their top two bits, so they are taken together with
        // the byte that began the character. This keeps the cut from falling inside a character.
        while (end < arpOutput->size() && (static_cast<unsigned char>((*arpOutput)[end]) & 0xC0) == 0x80) {
            ++end;
        }
    }
    return arpOutput->substr(start, end - start);
}

std::string KVNetworkDiagnostics::_pingLine(int32_t status, const std::string& output, const std::string& router,
                                            const std::string& waitSeconds)
{
    if (status == 0) {
        // "64 bytes from 198.51.100.1: icmp_seq=1 ttl=64 time=0.210 ms"
        size_t at = output.find("time=");
        if (at != std::string::npos) {
            size_t end = output.find_first_not_of("0123456789.", at + 5);
            if (end != std::string::npos && end > at + 5 && output.compare(end, 3, " ms") == 0) {
                return "ping: " + output.substr(at + 5, end - at - 5) + " ms";
            }
        }
        return "ping: reply from " + router;
    }
    if (status == 1) {
        return "ping: no reply from " + router + " in " + waitSeconds + " s";
    }
    if (status == kKVRunCommandCannotStart) {
        return "ping: could not be started";
    }
    return "ping: failed with exit status " + std::to_string(status);
}

namespace {

// Used both for the keys of the wide-area map and for looking targets up in it, so "example.com."
// and "example.com" meet. Removes one dot at most and leaves the case alone.
std::string withoutTrailingDot(std::string name)
{
    if (name.ends_with('.')) {
        name.pop_back();
    }
    return name;
}

// The queries of the browse-record sections.
KVDigQueryRequest browseRecordQuery(const std::string& server, const std::string& domain)
{
    return {server, std::string("53"), "b._dns-sd._udp." + domain + ".", "ptr", 0};
}

// The target itself is both the server asked (dig resolves its name) and the
// name asked for.
KVDigQueryRequest targetAddressQuery(const std::string& target, const char* type)
{
    return {target, std::string("53"), target, type, 0};
}

KVDigQueryRequest domainInfoQuery(const std::string& server, const std::string& domain)
{
    return {server, std::string("53"), "info._kestrova." + domain, "txt", 0};
}

// The wide-area domains of the companion server's file, as the report lists
// them: the name of each entry that has one, and its interface.
using WideAreaEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;

WideAreaEntries wideAreaEntries(const GWPlist& file)
{
    WideAreaEntries entries;
    const GWPlist* domains = file.objectForKey("domains");
    for (const auto& entry : domains ? domains->items() : std::vector<GWPlist>{}) {
        if (auto name = stringForKey(entry, "name")) {
            entries.emplace_back(*name, stringForKey(entry, "interface"));
        }
    }
    return entries;
}

}  // namespace

std::optional<std::string> KVNetworkDiagnostics::_browseRecordTarget(const std::string& line)
{
    return _answerData(line, "PTR");
}

std::optional<std::string> KVNetworkDiagnostics::_browseRecordServerAddress(const std::string& line)
{
    if (auto address = _answerData(line, "A")) {
        return address;
    }
    return _answerData(line, "AAAA");
}

namespace {

// Starts the queries of the browse-record sections that can be known now: the
// configured servers' browse records of the browse domains, each wide-area
// domain's information record from the configured servers, and, as answers
// come in, the addresses of the targets the browse records name and the
// information record of a wide-area domain from the addresses found for it.
// The sections are written later from these answers; a query started twice
// is asked once, so this may be called again as more domains are known.
// (wideAreaDomains: the wide-area table's names.)
void startBrowseRecordQueries(KVDigQueryRunner& queries, const std::vector<std::string>& dnsServers,
                              const std::set<std::string>& browseDomains,
                              const std::set<std::string>& wideAreaDomains)
{
    for (const auto& domain : wideAreaDomains) {
        for (const auto& server : dnsServers) {
            queries.start(domainInfoQuery(server, domain));
        }
    }
    auto onBrowseRecords = [&queries, wideAreaDomains](const KVDigQueryRunner::Answer& lines) {
        for (const auto& line : lines.value_or(std::vector<std::string>{})) {
            auto target = KVNetworkDiagnostics::_browseRecordTarget(line);
            if (!target) {
                continue;
            }
            std::function<void(const KVDigQueryRunner::Answer&)> onAddresses;
            if (std::string domain = withoutTrailingDot(*target); wideAreaDomains.count(domain) != 0) {
                onAddresses = [&queries, domain](const KVDigQueryRunner::Answer& addresses) {
                    for (const auto& line : addresses.value_or(std::vector<std::string>{})) {
                        if (auto address = KVNetworkDiagnostics::_browseRecordServerAddress(line)) {
                            queries.start(domainInfoQuery(*address, domain));
                        }
                    }
                };
            }
            for (const char* type : {"a", "aaaa"}) {
                queries.start(targetAddressQuery(*target, type), onAddresses);
            }
        }
    };
    for (const auto& server : dnsServers) {
        for (const auto& domain : browseDomains) {
            queries.start(browseRecordQuery(server, domain), onBrowseRecords);
        }
    }
}

}  // namespace

KVNetworkDiagnostics::KVNetworkDiagnostics() = default;
KVNetworkDiagnostics::~KVNetworkDiagnostics() = default;

int KVNetworkDiagnostics::run()
{
    _startSurvey();
    const double browseStart = GWAbsoluteTimeGetCurrent();

    auto store = GWNetworkStateStore::create(kStoreClientName);
    GWPlist dns = store ? store->copyValue("State:/Network/Global/DNS") : GWPlist();
    for (const auto& domain : stringsForKey(dns, "SearchDomains")) {
        addSearchDomain(domain);
    }
    const std::vector<std::string> dnsServers = stringsForKey(dns, "ServerAddresses");

    GWPlist ipv4 = store ? store->copyValue("State:/Network/Global/IPv4") : GWPlist();
    const std::optional<std::string> interface = stringForKey(ipv4, "PrimaryInterface");
    const std::optional<std::string> router = stringForKey(ipv4, "Router");
    const std::optional<std::string> service = stringForKey(ipv4, "PrimaryService");
    GWPlist serviceIPv4 =
        store ? store->copyValue("State:/Network/Service/" + service.value_or("(null)") + "/IPv4") : GWPlist();

    if (!interface || interface->empty()) {
        // The report's own line is the whole answer; the collector keeps it
        // as the archive's report.
        writeLine("error: no active interface");
        std::fflush(stdout);
        return 1;
    }

    // The DNS queries start here and run side by side while the sections
    // before their own are written: the server tests (every configured
    // server and the public reference resolver, each once), and the browse
    // records of the domains known so far, with the wide-area domains of the
    // companion server, when it left its file. Each section waits only for
    // the answers it writes.
    KVDigQueryRunner queries;
    std::vector<std::string> testServers = dnsServers;
    appendOnce(testServers, publicReferenceResolver());
    for (const auto& server : testServers) {
        _startDNSServerTest(queries, server);
    }
    std::optional<GWPlist> wideAreaFile = GWPlist::fromFile(KVProductPaths::wideAreaDomainFile());
    const bool haveWideArea = wideAreaFile && wideAreaFile->isDictionary();
    const WideAreaEntries wideAreaList = haveWideArea ? wideAreaEntries(*wideAreaFile) : WideAreaEntries{};
    {
        std::set<std::string> domains = _browseDomains;
        std::set<std::string> wideAreaNames;
        for (const auto& [name, interface] : wideAreaList) {
            if (auto domain = _browseDomain(name)) {
                domains.insert(*domain);
            }
            wideAreaNames.insert(withoutTrailingDot(name));
        }
        startBrowseRecordQueries(queries, dnsServers, domains, wideAreaNames);
    }

    // Primary interface.
    writeLine("\nPRIMARY IPv4 NETWORK INTERFACE");
    std::printf("interface: %s\n", interface->c_str());
    std::printf("ipv4 addresses: %s\n", valueText(serviceIPv4.objectForKey("Addresses")).c_str());
    std::printf("ipv4 netmasks: %s\n", valueText(serviceIPv4.objectForKey("SubnetMasks")).c_str());
    std::printf("router: %s\n", router.value_or("(null)").c_str());
    std::optional<std::string> mac;
    std::optional<std::string> pingLine;
    if (router) {
        auto ping = GWPlatformPaths::command(GWPlatformPaths::SystemOutput::RouterReachability, {*router});
        if (auto path = GWPlatformPaths::toolPath(ping.tool)) {
            // How long ping waits for the reply: the value of its "-W".
            std::string waitSeconds = "?";
            for (size_t i = 0; i + 1 < ping.arguments.size(); ++i) {
                if (ping.arguments[i] == "-W") {
                    waitSeconds = ping.arguments[i + 1];
                }
            }
            std::string output;
            int32_t status = KVRunCommand(*path, ping.arguments, &output);
            pingLine = _pingLine(status, output, *router, waitSeconds);
        } else {
            GWLog(kGWLogLevelError, nullptr, "cannot ping the router: ping is not installed");
            pingLine = "ping: not installed";
        }
        auto arp =
            GWPlatformPaths::command(GWPlatformPaths::SystemOutput::RouterHardwareAddress, {*interface, *router});
        if (auto path = GWPlatformPaths::toolPath(arp.tool)) {
            std::optional<std::string> output;
            KVRunCommandOutput(*path, arp.arguments, &output);
            mac = _routerMAC(output);
        } else {
            GWLog(kGWLogLevelError, nullptr, "cannot look up the router's address: arp is not installed");
        }
    }
    // Written whole once ping and arp are done: the survey's callbacks write
    // their lines while a child runs.
    std::printf("ping %s... router mac: %s\n", router.value_or("(null)").c_str(), mac ? mac->c_str() : "ERROR");
    if (pingLine) {
        writeLine(*pingLine);
    }

    // Wi-Fi.
    GWPlist airPort = store->copyValue("State:/Network/Interface/" + *interface + "/AirPort");
    const GWPlist* bssid = airPort.objectForKey("BSSID");
    const GWPlist* ssid = airPort.objectForKey("SSID_STR");
    const GWPlist* channel = airPort.objectForKey("CHANNEL");
    if (bssid || ssid) {
        writeLine("\nWIFI");
    }
    if (ssid) {
        std::printf("SSID: %s\n", valueText(ssid).c_str());
    }
    if (bssid) {
        std::printf("BSSID: %s\n", valueText(bssid).c_str());
    }
    if (channel) {
        std::printf("Channel: %s\n", valueText(channel).c_str());
    }

    // DHCP.
    writeLine("\nDHCP INFORMATION");
    std::fflush(stdout);
    std::optional<std::string> dhcp = store->dhcpInformation(*interface);
    std::printf("dhcp options: %s\n", dhcp && !dhcp->empty() ? dhcp->c_str() : "<no response>");

    // DNS configuration.
    writeLine("\nPRIMARY INTERFACE DNS CONFIG");
    // Servers the system's resolver reaches through a local stub are named
    // with the stub's service.
    const std::optional<std::string> via = stringForKey(dns, "ServerAddressesVia");
    std::printf("servers: %s%s\n", valueText(dns.objectForKey("ServerAddresses")).c_str(),
                via ? (" (via " + *via + ")").c_str() : "");
    std::printf("domains: %s\n", valueText(dns.objectForKey("SearchDomains")).c_str());

    // DNS server tests, each block written (and handed on) as soon as it
    // and the ones before it have their answers.
    writeLine("\nDNS SERVER DIAGNOSTICS (for DNS-SD compatibility)");
    std::fflush(stdout);
    for (const auto& server : testServers) {
        testDNSServer(queries, server);
        std::fflush(stdout);
    }

    // Discovery wait: browse results and resolutions arrive meanwhile, as
    // they did since the browse started. It ends once the survey has had its
    // time from the start of the browse; the tests ran within it. With no
    // service discovery at all (what the browsers have said so far is served
    // first) there is nothing to wait for.
    GWRunLoop::main().runOnce(0);
    if (!_discoveryUnavailableReason()) {
        queries.waitUntilDate(browseStart + kDiscoveryWait);
    }

    writeLine("\nBONJOUR BROWSE DOMAINS (reported by Bonjour):\n");
    if (auto reason = _discoveryUnavailableReason()) {
        std::printf("service discovery unavailable: %s\n", _reportText(*reason).c_str());
    }
    for (const auto& domain : _browseDomains) {
        std::printf("    %s\n", _reportText(domain).c_str());
    }

    // Wide-area printing domains of the companion server, when it left its file.
    std::map<std::string, std::shared_ptr<KVWideAreaDomain>> wideAreaDomains;
    if (haveWideArea) {
        writeLine("\nWIDE AREA PRINTING DOMAINS (reported by Kestrova Pro):\n");
        for (const auto& [name, interface] : wideAreaList) {
            addSearchDomain(name);
            auto record = std::make_shared<KVWideAreaDomain>();
            record->setDomain(withoutTrailingDot(name));
            record->setInterface(interface.value_or("(null)"));
            wideAreaDomains[record->domain()] = record;
            std::printf("    %s (%s)\n", record->domain().c_str(), record->interface().c_str());
        }
    }
    std::fflush(stdout);

    // The browse domains found during the wait join the queries under way.
    {
        std::set<std::string> wideAreaNames;
        for (const auto& [name, record] : wideAreaDomains) {
            wideAreaNames.insert(name);
        }
        startBrowseRecordQueries(queries, dnsServers, _browseDomains, wideAreaNames);
    }

    // What the configured servers answer for the browse domains.
    writeLine("\nRESOLVE DNS-SD BROWSE RECORDS\n");
    std::vector<std::string> browseTargets;
    for (const auto& server : dnsServers) {
        for (const auto& domain : _browseDomains) {
            const std::string query = domain + ".";
            const auto& lines = queries.answer(browseRecordQuery(server, domain));
            if (!lines || lines->empty()) {
                std::printf("    %s @ %s: %s\n", _reportText(query).c_str(), server.c_str(), "FAILED");
                continue;
            }
            for (const auto& line : *lines) {
                if (auto target = _browseRecordTarget(line)) {
                    appendOnce(browseTargets, *target);
                }
                std::printf("    %s @ %s: %s\n", _reportText(query).c_str(), server.c_str(),
                            _reportDNSText(line).c_str());
            }
        }
    }

    std::fflush(stdout);

    writeLine("\nRESOLVE DNS-SD BROWSE RECORD SERVERS\n");
    for (const auto& target : browseTargets) {
        std::vector<std::string> lines;
        for (const char* type : {"a", "aaaa"}) {
            if (const auto& answer = queries.answer(targetAddressQuery(target, type))) {
                lines.insert(lines.end(), answer->begin(), answer->end());
            }
        }
        if (lines.empty()) {
            std::printf("    %s: FAILED\n", _reportDNSText(target).c_str());
            continue;
        }
        auto record = wideAreaDomains.find(withoutTrailingDot(target));
        for (const auto& line : lines) {
            // The addresses are those of the A and AAAA records; an alias
            // on the way to them is shown but is none.
            auto address = _browseRecordServerAddress(line);
            if (record != wideAreaDomains.end() && address) {
                record->second->serverAddrs().push_back(*address);
            }
            std::printf("    %s\n", _reportDNSText(line).c_str());
        }
    }

    if (haveWideArea) {
        writeLine("\nPRO WIDE AREA DOMAINS:\n");
        for (const auto& [name, record] : wideAreaDomains) {
            std::printf("    %s:\n", record->domain().c_str());
            for (const auto& address : record->serverAddrs()) {
                std::printf("          dns %s\n", _reportDNSText(address).c_str());
            }
            std::vector<std::string> servers = dnsServers;
            for (const auto& address : record->serverAddrs()) {
                appendOnce(servers, address);
            }
            for (const auto& server : servers) {
                const auto& lines = queries.answer(domainInfoQuery(server, record->domain()));
                for (const auto& line : lines.value_or(std::vector<std::string>{})) {
                    std::printf("          @%s: %s\n", _reportDNSText(server).c_str(), _reportDNSText(line).c_str());
                }
            }
            std::putchar('\n');
        }
    }

    std::fflush(stdout);

    writeLine("\nRESOLVED KESTROVA INSTANCES:");
    for (const auto& resolved : std::vector(_resolvedServices)) {
        if (resolved && _serviceType(*resolved).starts_with("_kestrova")) {
            dumpResolvedService(resolved);
        }
    }
    writeLine("\nRESOLVED AIRPRINT SERVICES:");
    for (const auto& resolved : std::vector(_resolvedServices)) {
        if (resolved && _serviceType(*resolved).starts_with("_ipp")) {
            dumpResolvedService(resolved);
        }
    }
    // A report that did not reach its reader is no report: say so.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kestrova-diag: could not write the network report: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
