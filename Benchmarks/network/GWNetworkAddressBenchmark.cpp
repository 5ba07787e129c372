// GWNetworkAddress's text parsing and printing beside inet_pton and
// inet_ntop on the same addresses, in one run. Each iteration handles the
// whole set of texts of one family; items per second count addresses.
//
// "complete" parses with addressWithString, the full text syntax (port,
// scope, flags, prefix) into a typed address; "address" sets the address
// text of an address of known type, the same job inet_pton does. The peers
// fill a sockaddr as a caller must, and inet_ntop's text is made a
// std::string, as ours is.

#include "GWNetworkAddress.h"
#include "GWNetworkAddressTesting.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> kIPv4 = {
    "198.51.100.20", "10.0.0.1", "192.168.178.254", "127.0.0.1", "255.255.255.255", "0.0.0.0", "172.16.31.7",
    "203.0.113.9",
};

// No dotted IPv4 tail ("::ffff:1.2.3.4"): our text syntax refuses it.
const std::vector<std::string> kIPv6 = {
    "2001:db8::8a2e:370:7334", "fe80::204:61ff:fe9d:f156", "::1", "::", "2001:db8:85a3:0:0:8a2e:370:7334",
    "ff02::fb", "fd00::1:2", "2001:db8:1:2:3:4:5:6",
};

// Anything other than AF_INET is treated as IPv6, and typeOf follows the same rule, so texts and
// type agree.
const std::vector<std::string>& textsOf(int family)
{
    return family == AF_INET ? kIPv4 : kIPv6;
}

std::string setOf(int family)
{
    return std::to_string(textsOf(family).size()) + (family == AF_INET ? " IPv4" : " IPv6") + " addresses";
}

GWNetworkAddressType typeOf(int family)
{
    return family == AF_INET ? GWNetworkAddressTypeIPv4 : GWNetworkAddressTypeIPv6;
}

void parseComplete_ours(benchmark::State& state, int family)
{
    const auto& texts = textsOf(family);
    for (auto _ : state) {
        for (const auto& text : texts) {
            GWNetworkAddress address = GWNetworkAddress::addressWithString(text);
            if (!address.isValid())
                state.SkipWithError("an address did not parse");
            benchmark::DoNotOptimize(address);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
    state.SetLabel("bare text to a socket address, " + setOf(family) + "; ours through the complete syntax");
}

void parseAddress_ours(benchmark::State& state, int family)
{
    const auto& texts = textsOf(family);
    for (auto _ : state) {
        for (const auto& text : texts) {
            GWNetworkAddress address(typeOf(family));
            if (!GWNetworkAddressTesting::setAddressString(address, text))
                state.SkipWithError("an address did not parse");
            benchmark::DoNotOptimize(address);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
    state.SetLabel("bare text to a socket address, " + setOf(family) + "; ours as the address text of a known type");
}

void parse_inet_pton(benchmark::State& state, int family)
{
    const auto& texts = textsOf(family);
    for (auto _ : state) {
        for (const auto& text : texts) {
            // sockaddr_storage is large and aligned enough for both families, so one loop serves
            // IPv4 and IPv6. Zeroing it is part of the measured work.
            sockaddr_storage storage{};
            // inet_pton writes only the bare address, 4 or 16 bytes, so it needs a pointer to the
            // address field, which lies at a different offset in each structure.
            void* where = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr)
                                            : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr);
            storage.ss_family = static_cast<sa_family_t>(family);
            // The result is 1 for success, 0 for malformed text and -1 for an unsupported family,
            // so comparing with 1 catches both failures.
            if (inet_pton(family, text.c_str(), where) != 1)
                state.SkipWithError("an address did not parse");
            benchmark::DoNotOptimize(storage);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}

void print_ours(benchmark::State& state, int family)
{
    std::vector<GWNetworkAddress> addresses;
    for (const auto& text : textsOf(family))
        addresses.push_back(GWNetworkAddress::addressWithString(text));
    for (auto _ : state) {
        for (const auto& address : addresses) {
            std::optional<std::string> text = address.addressString();
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(addresses.size()));
    state.SetLabel("address to its text as a std::string, " + setOf(family));
}

void print_inet_ntop(benchmark::State& state, int family)
{
    std::vector<sockaddr_storage> addresses;
    for (const auto& text : textsOf(family)) {
        sockaddr_storage storage{};
        storage.ss_family = static_cast<sa_family_t>(family);
        inet_pton(family, text.c_str(),
                  family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr)
                                    : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr));
        addresses.push_back(storage);
    }
    for (auto _ : state) {
        for (const auto& storage : addresses) {
            char buffer[INET6_ADDRSTRLEN];
            const void* where =
                family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
            std::string text = inet_ntop(family, where, buffer, sizeof(buffer));
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(addresses.size()));
    state.SetLabel("address to its text as a std::string, " + setOf(family));
}

}  // namespace

int main(int argc, char** argv)
{
    // Registers five benchmarks for each family, ten in all. The family is handed to each function
    // as an extra argument, and the name becomes the last part of the benchmark's name, as in
    // "parse/inet_pton/ipv6".
    for (const auto& [family, name] : {std::pair{AF_INET, "ipv4"}, std::pair{AF_INET6, "ipv6"}}) {
        // Made a std::string because two C strings can't be joined with +.
        const std::string set = name;
        benchmark::RegisterBenchmark(("parse/complete/ours/" + set).c_str(), parseComplete_ours, family);
        benchmark::RegisterBenchmark(("parse/address/ours/" + set).c_str(), parseAddress_ours, family);
        benchmark::RegisterBenchmark(("parse/inet_pton/" + set).c_str(), parse_inet_pton, family);
        benchmark::RegisterBenchmark(("print/ours/" + set).c_str(), print_ours, family);
        benchmark::RegisterBenchmark(("print/inet_ntop/" + set).c_str(), print_inet_ntop, family);
    }
    // Reads the library's command-line options, such as the filter, so it must come before the
    // run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
