/*
 * Sorts an address into local, private, loopback, multicast and unspecified by looking at its
 * leading and trailing bytes. The IP bytes are first reduced to the form they count as, so an IPv4
 * address wrapped in IPv6 goes through the IPv4 rules; the attribute bits are then built from
 * those bytes alone. Nothing is cached, so a changed address is judged afresh on the next call.
 */
#include "GWNetworkAddress.h"

#include <cstddef>
#include <cstring>
#include <netinet/in.h>

// ---- classification ---------------------------------------------------------------------

bool GWNetworkAddress::isIPv4EmbeddedWithinIPv6Address() const
{
    if (type() != GWNetworkAddressTypeIPv6) {
        return false;
    }
    const uint8_t* bytes = _storage + offsetof(struct sockaddr_in6, sin6_addr);
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

// The number of bytes written depends on the returned type: 4 for IPv4, 16 for IPv6. For the other
// types the buffer is left untouched, so the caller must look at the result before using it.
GWNetworkAddressType GWNetworkAddress::effectiveTypeAndIPAddressBytes(uint8_t* bytes) const
{
    std::optional<std::vector<uint8_t>> address = addressBytes();
    if (!address) {
        return GWNetworkAddressTypeNone;
    }
    switch (type()) {
    case GWNetworkAddressTypeIPv4:
        std::memcpy(bytes, address->data(), 4);
        return GWNetworkAddressTypeIPv4;
    case GWNetworkAddressTypeIPv6:
        if (isIPv4EmbeddedWithinIPv6Address()) {
            std::memcpy(bytes, address->data() + 12, 4);
            return GWNetworkAddressTypeIPv4;
        }
        std::memcpy(bytes, address->data(), 16);
        return GWNetworkAddressTypeIPv6;
    default:
        return type();
    }
}

uint32_t GWNetworkAddress::attributes() const
{
    uint8_t bytes[16] = {};
    const uint32_t everyLocalBit =
        GWNetworkAddressAttributeLinkLocal | GWNetworkAddressAttributePrivate | GWNetworkAddressAttributeLoopback;
    switch (effectiveTypeAndIPAddressBytes(bytes)) {
    case GWNetworkAddressTypeIPv4: {
        // Joined with the first byte on top, so a right shift leaves just the network part to
        // compare, whatever the machine's byte order.
        const uint32_t a = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
        uint32_t result = 0;
        const bool loopback = (a >> 24) == 127;
        const bool linkLocal = (a >> 16) == 0xa9fe || loopback;
        if (loopback) {
            result |= GWNetworkAddressAttributeLoopback;
        }
        if (linkLocal) {
            result |= GWNetworkAddressAttributeLinkLocal;
        }
        if ((a >> 24) == 10 || (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8 || linkLocal) {
            result |= GWNetworkAddressAttributePrivate;
        }
        if ((a >> 29) == 0x7) {
            result |= GWNetworkAddressAttributeMulticast;
        }
        if (a == 0) {
            result |= GWNetworkAddressAttributeUnspecified;
        }
        return result;
    }
    case GWNetworkAddressTypeIPv6: {
        const uint16_t g = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
        // The last byte tells ::1 from ::, and the loop then withdraws both guesses if one of the
        // 15 bytes before it is not zero.
        bool loopback = bytes[15] == 1;
        bool unspecified = bytes[15] == 0;
        for (int i = 0; i < 15; ++i) {
            if (bytes[i] != 0) {
                loopback = false;
                unspecified = false;
            }
        }
        const bool multicast = (g & 0xff00) == 0xff00;
        // The scope of a multicast address is the low half of its second byte; 1 stays within the
        // interface and 2 within the link. So ff02::1 gets link-local and multicast (0x9), while
        // ff05::1 gets multicast alone.
        const int multicastScope = bytes[1] & 0x0f;
        uint32_t result = 0;
        if ((g & 0xfe80) == 0xfe80 || (multicast && (multicastScope == 1 || multicastScope == 2)) || loopback) {
            result |= GWNetworkAddressAttributeLinkLocal;
        }
        if (loopback) {
            result |= GWNetworkAddressAttributeLoopback;
        }
        if (multicast) {
            result |= GWNetworkAddressAttributeMulticast;
        }
        if (unspecified) {
            result |= GWNetworkAddressAttributeUnspecified;
        }
        return result;
    }
    default:
        return everyLocalBit;
    }
}
