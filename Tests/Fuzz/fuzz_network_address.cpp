// The text syntax of network addresses, with and without a default port;
// bare numeric addresses read as the C library reads them.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "GWNetworkAddress.h"
#include "KVFuzzSupport.h"

namespace {

bool onlyOf(std::string_view text, const char* characters)
{
    return !text.empty() && text.find_first_not_of(characters) == std::string_view::npos;
}

// A field of more than one digit that begins with 0, which our syntax reads
// as decimal and inet_pton refuses.
bool hasLeadingZero(std::string_view text)
{
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '0' && (i == 0 || text[i - 1] == '.') && text[i + 1] != '.') {
            return true;
        }
    }
    return false;
}

// A text of digits and dots is IPv4 in both readers; ours also takes fields
// with leading zeros.
void checkIPv4(const std::string& text)
{
    in_addr theirs{};
    const bool parsed = inet_pton(AF_INET, text.c_str(), &theirs) == 1;
    GWNetworkAddress ours = GWNetworkAddress::addressWithString(text);
    if (parsed) {
        KV_FUZZ_REQUIRE(ours.isValid() && ours.type() == GWNetworkAddressTypeIPv4);
        KV_FUZZ_REQUIRE(std::memcmp(&ours.sockaddr_in().sin_addr, &theirs, sizeof(theirs)) == 0);
        char printed[INET_ADDRSTRLEN];
        KV_FUZZ_REQUIRE(inet_ntop(AF_INET, &theirs, printed, sizeof(printed)));
        KV_FUZZ_REQUIRE(ours.addressString() == std::string(printed));
    } else if (!hasLeadingZero(text)) {
        KV_FUZZ_REQUIRE(!ours.isValid());
    }
}

// A text of hexadecimal digits and ":" that inet_pton takes is the same IPv6
// address in ours, unless it has the link-layer shape (six fields, no "::").
// Ours takes more (fewer than 8 groups without "::", a "::" that stands for
// no group), so only this direction holds. Both print the same text, except
// where inet_ntop writes a dotted IPv4 tail.
void checkIPv6(const std::string& text)
{
    in6_addr theirs{};
    if (inet_pton(AF_INET6, text.c_str(), &theirs) != 1) {
        return;
    }
    GWNetworkAddress ours = GWNetworkAddress::addressWithString(text);
    if (ours.type() == GWNetworkAddressTypeLink) {
        return;
    }
    KV_FUZZ_REQUIRE(ours.isValid() && ours.type() == GWNetworkAddressTypeIPv6);
    KV_FUZZ_REQUIRE(std::memcmp(&ours.sockaddr_in6().sin6_addr, &theirs, sizeof(theirs)) == 0);
    const uint8_t* bytes = theirs.s6_addr;
    bool dottedTail = true;
    for (int i = 0; i < 10; ++i) {
        dottedTail = dottedTail && bytes[i] == 0;
    }
    dottedTail = dottedTail && ((bytes[10] == 0 && bytes[11] == 0) || (bytes[10] == 0xff && bytes[11] == 0xff));
    if (!dottedTail) {
        char printed[INET6_ADDRSTRLEN];
        KV_FUZZ_REQUIRE(inet_ntop(AF_INET6, &theirs, printed, sizeof(printed)));
        KV_FUZZ_REQUIRE(ours.addressString() == std::string(printed));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    for (const GWNetworkAddress& address :
         {GWNetworkAddress::addressWithString(text), GWNetworkAddress::addressWithString(text, 631)}) {
        if (address.isValid()) {
            (void)address.description();
            (void)address.port();
        }
    }
    // The C library reads up to a zero byte.
    if (text.find('\0') == std::string_view::npos) {
        if (onlyOf(text, "0123456789.")) {
            checkIPv4(std::string(text));
        } else if (onlyOf(text, "0123456789abcdefABCDEF:")) {
            checkIPv6(std::string(text));
        }
    }
    return 0;
}
