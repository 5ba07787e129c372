// The resolver configuration's text (resolv.conf, which DHCP clients and
// network managers write from what the LAN's DHCP server sends). The
// servers are the addresses of the nameserver lines, in their order, and
// only those texts that are addresses (checked here by the numeric host
// look-up); the search domains are the words of the last search or domain
// line, up to a comment. The stub check holds exactly when every server is
// the systemd-resolved stub.

#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "GWNetworkStateStore.h"
#include "KVFuzzSupport.h"

namespace {

bool isNumericHost(const std::string& host, int family)
{
    if (host.empty())
        return false;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return false;
    freeaddrinfo(found);
    return true;
}

// An IPv6 address may name its zone, which the resolver takes whatever it
// says; a zero byte makes no part of an address.
bool isAddress(const std::string& text)
{
    const size_t zone = text.find('%');
    if (text.find('\0') != std::string::npos)
        return false;
    return zone == std::string::npos ? isNumericHost(text, AF_UNSPEC) : isNumericHost(text.substr(0, zone), AF_INET6);
}

std::vector<std::string> stringsFor(const GWPlist& dns, const char* key)
{
    std::vector<std::string> strings;
    if (const GWPlist* list = dns.objectForKey(key)) {
        KV_FUZZ_REQUIRE(list->count() > 0);
        for (const GWPlist& item : list->items()) {
            KV_FUZZ_REQUIRE(item.stringValue().has_value());
            strings.push_back(*item.stringValue());
        }
    }
    return strings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(KVFuzzText(data, size));
    std::vector<std::string> servers;
    std::vector<std::string> domains;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::vector<std::string> words = KVFuzzWordsOf(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (words.size() < 2)
            continue;
        if (words[0] == "nameserver" && isAddress(words[1])) {
            servers.push_back(words[1]);
        } else if (words[0] == "search" || words[0] == "domain") {
            domains.clear();
            for (size_t i = 1; i < words.size() && words[i][0] != '#' && words[i][0] != ';'; ++i)
                domains.push_back(words[i]);
        }
    }

    const GWPlist dns = GWNetworkStateStore::dnsFromResolvConf(text);
    KV_FUZZ_REQUIRE(dns.isNone() == (servers.empty() && domains.empty()));
    KV_FUZZ_REQUIRE(stringsFor(dns, "ServerAddresses") == servers);
    KV_FUZZ_REQUIRE(stringsFor(dns, "SearchDomains") == domains);
    bool stubOnly = !servers.empty();
    for (const std::string& server : servers)
        stubOnly = stubOnly && server == "127.0.0.53";
    KV_FUZZ_REQUIRE(GWNetworkStateStore::isResolvedStubOnly(dns) == stubOnly);
    return 0;
}
