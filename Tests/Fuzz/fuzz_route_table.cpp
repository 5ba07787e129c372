// The kernel's IPv4 routing table (/proc/net/route): a heading line, then one
// line per route, its numbers in hexadecimal but for the decimal reference
// count, use and metric. The primary interface is always the interface of
// some route line and serves as the primary service; the router is an
// IPv4 address. Where every route line has the kernel's own form, the
// choice is the up route to 0.0.0.0/0 with the lowest metric (the kernel
// prints the unsigned metric as a signed number), the first of equals, and
// the router is its gateway field's bytes decoded here, present for a
// gateway route through an address other than 0.0.0.0.

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "GWNetworkStateStore.h"
#include "KVFuzzSupport.h"

namespace {

constexpr unsigned kRouteUp = 0x1;       // the kernel's RTF_UP
constexpr unsigned kRouteGateway = 0x2;  // the kernel's RTF_GATEWAY

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A field the kernel prints with "%0<digits>X".
std::optional<unsigned> hexField(const std::string& field, size_t digits)
{
    if (field.size() != digits)
        return std::nullopt;
    unsigned value = 0;
    for (char c : field) {
        if (hexDigit(c) < 0)
            return std::nullopt;
        value = value << 4 | static_cast<unsigned>(hexDigit(c));
    }
    return value;
}

// A field the kernel prints with "%d".
std::optional<int32_t> decimalField(const std::string& field)
{
    const size_t sign = field.starts_with('-') ? 1 : 0;
    if (field.size() == sign || field.size() > sign + 10)
        return std::nullopt;
    int64_t value = 0;
    for (size_t i = sign; i < field.size(); ++i) {
        if (field[i] < '0' || field[i] > '9')
            return std::nullopt;
        value = value * 10 + (field[i] - '0');
    }
    value = sign ? -value : value;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

// The address whose bytes, read as a number in this machine's order, the
// gateway field prints.
std::string gatewayText(const std::string& field)
{
    unsigned octets[4];
    for (size_t i = 0; i < 4; ++i) {
        const size_t pair = std::endian::native == std::endian::little ? 3 - i : i;
        octets[i] = static_cast<unsigned>(hexDigit(field[2 * pair]) * 16 + hexDigit(field[2 * pair + 1]));
    }
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return text;
}

struct Route {
    std::string interface;
    uint32_t metric;
    std::optional<std::string> router;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(KVFuzzText(data, size));
    std::vector<std::vector<std::string>> routeLines;
    bool kernelForm = true;
    std::optional<Route> best;
    size_t start = text.find('\n');
    for (start = start == std::string::npos ? text.size() : start + 1; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::vector<std::string> fields = KVFuzzWordsOf(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (fields.size() < 8)
            continue;
        routeLines.push_back(fields);
        auto destination = hexField(fields[1], 8);
        auto gateway = hexField(fields[2], 8);
        auto flags = hexField(fields[3], 4);
        auto metric = decimalField(fields[6]);
        auto mask = hexField(fields[7], 8);
        if (!destination || !gateway || !flags || !metric || !mask) {
            kernelForm = false;
            continue;
        }
        if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0)
            continue;
        const uint32_t unsignedMetric = static_cast<uint32_t>(*metric);
        if (best && best->metric <= unsignedMetric)
            continue;
        best = Route{fields[0], unsignedMetric, std::nullopt};
        if ((*flags & kRouteGateway) != 0 && *gateway != 0)
            best->router = gatewayText(fields[2]);
    }

    const GWPlist ipv4 = GWNetworkStateStore::globalIPv4FromRouteTable(text);
    const GWPlist* interface = ipv4.objectForKey("PrimaryInterface");
    const GWPlist* service = ipv4.objectForKey("PrimaryService");
    const GWPlist* router = ipv4.objectForKey("Router");
    KV_FUZZ_REQUIRE(ipv4.isNone() == (interface == nullptr));
    if (interface) {
        KV_FUZZ_REQUIRE(interface->stringValue().has_value());
        KV_FUZZ_REQUIRE(service && service->stringValue() == interface->stringValue());
        bool listed = false;
        for (const auto& fields : routeLines)
            listed = listed || fields[0] == *interface->stringValue();
        KV_FUZZ_REQUIRE(listed);
    }
    if (router) {
        in_addr address{};
        KV_FUZZ_REQUIRE(router->stringValue() && inet_pton(AF_INET, router->stringValue()->c_str(), &address) == 1);
    }
    if (!kernelForm)
        return 0;
    KV_FUZZ_REQUIRE(best.has_value() == (interface != nullptr));
    if (best) {
        KV_FUZZ_REQUIRE(interface->stringValue() == best->interface);
        KV_FUZZ_REQUIRE((router ? router->stringValue() : std::nullopt) == best->router);
    }
    return 0;
}
