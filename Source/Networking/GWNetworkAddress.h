#pragma once

// GWNetworkAddress: the one socket-address value of the support library. It
// holds an IPv4, IPv6, link-layer or local (Unix-domain) socket address and
// converts it to and from a compact text syntax that also carries a port, an
// interface scope, a prefix length and address flags:
//
//     10.0.0.1:631            IPv4 with port (also 10.0.0.1#631)
//     [fe80::1]:631           bracketed IPv6 with port
//     fe80::1%eth0#631/64$128 unbracketed IPv6: port only after "#"; "%" scope,
//                             "/" prefix length, "$" address flags
//     00:11:22:aa:bb:cc       link-layer (six hexadecimal fields)
//     /run/kestrova.sock      local socket path
//
// Linux socket addresses carry no length byte, so the length of the used
// part of the storage is kept beside it. The link-layer kind is AF_PACKET's
// sockaddr_ll: interface index, hardware type and hardware address.
//
// Where each part lives:
//   GWNetworkAddress.cpp                creation from socket addresses, raw
//                                       access, the parts, the address bytes,
//                                       comparison
//   GWNetworkAddressText.cpp            the text syntax: parsing and printing
//   GWNetworkAddressClassification.cpp  attributes and the effective type
//   GWNetworkAddressSocket.cpp          a socket's addresses, bound sockets

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

struct sockaddr_in;
struct sockaddr_in6;
struct sockaddr_ll;
struct sockaddr_un;

enum GWNetworkAddressType : int32_t {
    GWNetworkAddressTypeNone = 0,
    GWNetworkAddressTypeIPv4 = 1,
    GWNetworkAddressTypeIPv6 = 2,
    GWNetworkAddressTypeLink = 3,
    GWNetworkAddressTypeLocal = 4,
};

enum : uint32_t {
    GWNetworkAddressAttributeLinkLocal = 0x1,
    GWNetworkAddressAttributePrivate = 0x2,
    GWNetworkAddressAttributeLoopback = 0x4,
    GWNetworkAddressAttributeMulticast = 0x8,
    GWNetworkAddressAttributeUnspecified = 0x8000,
};

// Address flag bit that marks a temporary (privacy) IPv6 address.
inline constexpr uint32_t GWNetworkAddressFlagTemporary = 0x80;

// Flags of createBoundSocketWithFlags; other bits are ignored.
enum : int32_t {
    GWSocketFlagIPv6Only = 0x100,
    GWSocketFlagReusePort = 0x200,
    GWSocketFlagDatagram = 0x800,  // datagram over UDP instead of stream over TCP
};

// What the complete text syntax splits a text into: the address text, its
// type and the extra parts by key ("port", "scope", "flags", "prefix").
struct GWNetworkAddressTextParts {
    std::string addr;
    GWNetworkAddressType type = GWNetworkAddressTypeNone;
    std::map<std::string, std::string> extra;
};

class GWNetworkAddress {
public:
    // Size of the storage; every supported address fits without allocation.
    static constexpr size_t kStorageSize = 256;

    // An invalid address of type None.
    GWNetworkAddress();
    // An all-zero address of that type (family and length set), valid. For
    // type None nothing is set, and it is still valid.
    explicit GWNetworkAddress(GWNetworkAddressType type);

    // --- creation ----------------------------------------------------------------
    // Parses the complete text syntax. A text that does not parse gives an
    // invalid address of type None.
    static GWNetworkAddress addressWithString(std::string_view string);
    static GWNetworkAddress addressWithString(std::string_view string, int defaultPort);
    static GWNetworkAddress addressWithType(GWNetworkAddressType type);
    // Copies a system socket address (setSockAddrBytes); isValid tells the
    // outcome. Without a size, the size follows from the family (the path
    // length of a local address).
    static GWNetworkAddress addressWithSockAddr(const struct sockaddr* address, int64_t size);
    static GWNetworkAddress addressWithSockAddr(const struct sockaddr* address);
    static GWNetworkAddress addressWithSockAddrData(const std::vector<uint8_t>& data);
    // The socket's peer or local address; none when the call fails.
    static std::optional<GWNetworkAddress> peerAddressForSocket(int fd);
    static std::optional<GWNetworkAddress> localAddressForSocket(int fd);
    // if_indextoname; none when no interface has that index.
    static std::optional<std::string> interfaceIndexToName(uint32_t index);

    // --- raw access ----------------------------------------------------------------
    // Clears the storage, then copies size bytes of a socket address of one of
    // the four families whose size fits that family; a size of 0 or less
    // means the size the family implies. False (and type None) otherwise.
    bool setSockAddrBytes(const void* bytes, int64_t size);
    socklen_t socklen() const { return _length; }
    const struct sockaddr* sockaddr() const;
    // Typed views; asking for the view of another type is a programming error
    // and aborts.
    const struct sockaddr_in& sockaddr_in() const;
    const struct sockaddr_in6& sockaddr_in6() const;
    const struct sockaddr_ll& sockaddr_ll() const;
    const struct sockaddr_un& sockaddr_un() const;

    // --- parts ----------------------------------------------------------------------
    GWNetworkAddressType type() const;
    sa_family_t addressFamily() const;
    // IPv4 and IPv6: the port in host order; others 0.
    int port() const;
    // IPv4 and IPv6 only: the low 16 bits.
    void setPort(int port);
    // IPv6: the scope identifier; link-layer: the interface index; others 0.
    uint32_t interfaceIndex() const;
    void setInterfaceIndex(uint32_t interfaceIndex);
    // No effect without a name; an unknown name gives index 0.
    void setInterfaceName(const std::optional<std::string>& interfaceName);
    uint32_t prefix() const { return _prefix; }
    void setPrefix(uint32_t prefix) { _prefix = prefix; }
    // The prefix becomes the number of leading one bits of the mask (host order).
    void setNetMask(uint32_t netMask);
    uint32_t addressFlags() const { return _flags; }
    void setAddressFlags(uint32_t addressFlags) { _flags = addressFlags; }
    bool isTemporary() const;

    // --- the address value ------------------------------------------------------------
    // IPv4: 4 bytes; IPv6: 16; link-layer: the hardware address; local: the
    // path up to its first zero byte; None: none.
    std::optional<std::vector<uint8_t>> addressBytes() const;
    void setAddressBytes(const std::optional<std::vector<uint8_t>>& addressBytes);
    // The address text of the type; none for type None.
    std::optional<std::string> addressString() const;
    void setAddressString(std::string_view addressString);
    bool isValid() const { return _valid; }
    bool isIPv4EmbeddedWithinIPv6Address() const;

    // --- text forms ----------------------------------------------------------------------
    // IPv4 and IPv6 with port ("10.0.0.1:631", "[fe80::1]:631"); link-layer
    // and local: the address text; None: none.
    std::optional<std::string> string() const;
    // string(), or "(null)" where there is none.
    std::string description() const;
    // local: "localhost"; IPv4 and IPv6: with port; others none.
    std::optional<std::string> httpHostString() const;
    // Address, "%<interface name>", "#<port>".
    std::optional<std::string> scopedString() const;
    // scopedString, then "/<prefix>" (IPv4, IPv6) and "$<flags>".
    std::optional<std::string> completeString() const;

    // --- classification ------------------------------------------------------------------
    // IPv4-mapped IPv6 addresses are judged as IPv4; None, link-layer and
    // local addresses have the link-local, private and loopback bits.
    uint32_t attributes() const;
    bool isLinkLocal() const { return attributes() & GWNetworkAddressAttributeLinkLocal; }
    bool isPrivate() const { return attributes() & GWNetworkAddressAttributePrivate; }
    bool isLoopback() const { return attributes() & GWNetworkAddressAttributeLoopback; }
    bool isMulticast() const { return attributes() & GWNetworkAddressAttributeMulticast; }
    // Copies the IP address bytes (4 for IPv4 and IPv4-mapped IPv6, else 16)
    // into the 16-byte buffer and returns the type they count as.
    GWNetworkAddressType effectiveTypeAndIPAddressBytes(uint8_t* bytes) const;

    // --- comparison ----------------------------------------------------------------------
    // Same storage and length, byte for byte; validity, prefix and flags are
    // not compared.
    bool isEqual(const GWNetworkAddress& other) const;
    bool isEqual(const std::optional<GWNetworkAddress>& other) const { return other && isEqual(*other); }
    bool isEqualTo(const GWNetworkAddress& other) const { return isEqual(other); }
    bool operator==(const GWNetworkAddress& other) const { return isEqual(other); }
    // Constant: hashed collections of addresses degrade to linear search.
    unsigned long hash() const { return 1; }
    bool isEqualIgnoringPort(const GWNetworkAddress& other) const;
    bool isEqualAddressOnly(const GWNetworkAddress& other) const;
    // -1, 0 or 1 by the scopedString texts, byte by byte; an address without
    // one never orders after another.
    int compare(const GWNetworkAddress& other) const;

    // --- socket ------------------------------------------------------------------------------
    // A socket bound to this address, or -1 (logged).
    int createBoundSocketWithFlags(int32_t flags) const;

private:
    // The tests' and the benchmark's way to the setters that tell their
    // outcome (Tests/Networking/GWNetworkAddressTesting.h).
    friend struct GWNetworkAddressTesting;

    // The work of setAddressBytes and setAddressString, which keep the
    // outcome as validity: false when the value does not fit the type.
    bool _setAddressBytes(const std::optional<std::vector<uint8_t>>& addressBytes);
    bool _setAddressString(std::string_view addressString);
    std::optional<std::string> _addressWithPortString() const;
    // addressWithString's two ways: a bare IPv4 or IPv6 address read into
    // this empty address without allocating (false, and nothing set, for any
    // other text or one that does not parse), and the whole text syntax.
    bool _setPlainNumericString(std::string_view string, int defaultPort);
    static GWNetworkAddress _addressWithCompleteString(std::string_view string, int defaultPort);
    std::optional<std::string> _interfaceIndexToName(uint32_t index) const;

    // --- the text syntax -------------------------------------------------------------------
    static std::optional<GWNetworkAddressTextParts> _parseCompleteString(std::string_view string);
    static std::map<std::string, std::string> _parseExtraParts(std::string_view string);
    // The longest leading run of hexadecimal digits and ":".
    static std::string _collectHexValues(std::string_view string);
    // The longest leading run of decimal digits and ".".
    static std::string _collectIPv4Values(std::string_view string);

    // Clears the storage, then _setFamily.
    void _setType(GWNetworkAddressType type);
    // The family and length of the type; the rest of the storage is kept.
    void _setFamily(GWNetworkAddressType type);
    void _failCast(const char* view) const;

    alignas(struct sockaddr_storage) uint8_t _storage[kStorageSize] = {};
    socklen_t _length = 0;  // of the used part of _storage; 0: none
    bool _valid = false;
    uint32_t _prefix = 0;
    uint32_t _flags = 0;
};

// Fills groups from the text's 16-bit hexadecimal fields: forward (direction
// > 0) from the first group on, at most 8; backward (direction < 0) from the
// last group down, at most 7. The number of groups written, or -1 when a
// field is empty, longer than 4 digits, holds another character or there are
// too many (nothing is ever written outside the 8 groups).
int GWParseIPv6Groups(std::string_view text, uint16_t groups[8], int direction);
