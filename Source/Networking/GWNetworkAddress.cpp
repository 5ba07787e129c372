/*
 * Keeps a socket address as raw bytes plus a used length, and reads and writes its parts in place.
 * Creation from system addresses runs through setSockAddrBytes, which clears the storage, settles
 * the size, checks it against the family and copies. The parts and the address value then depend
 * on type(), which is derived from _length and the family field, so family and length must be set
 * before a port, scope or address is. Setting the address value records its outcome in _valid, and
 * a refused value leaves the earlier address bytes standing. Comparison works either on the raw
 * storage or on the text forms.
 */
#include "GWNetworkAddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include "GWStrings.h"

// sockaddr_storage is large enough for the system's socket address types, so with this check the
// size limit in setSockAddrBytes cannot shut out an ordinary address of a supported family.
static_assert(sizeof(struct sockaddr_storage) <= GWNetworkAddress::kStorageSize);

namespace {

// On Linux these come to 12 for the hardware address and 2 for the path; the length calculations
// below count from them.
constexpr size_t kLinkAddressOffset = offsetof(struct sockaddr_ll, sll_addr);
constexpr size_t kLocalPathOffset = offsetof(struct sockaddr_un, sun_path);
// A local path keeps room for its terminating zero byte.
constexpr size_t kLocalPathLimit = sizeof(((struct sockaddr_un*)nullptr)->sun_path) - 1;

// The length a local address with that path has, as the kernel counts it
// for a bound path: family, path and its terminating zero byte.
socklen_t localLength(size_t pathLength)
{
    // The path "/tmp/s" has 6 characters and gives 2 + 6 + 1 = 9. An empty path gives 3.
    return static_cast<socklen_t>(kLocalPathOffset + pathLength + 1);
}

// The family's length when a caller hands an address without one.
std::optional<int64_t> impliedLength(const uint8_t* bytes)
{
    // The caller's buffer must hold at least a family here, and then as much of the structure as
    // that family's case reads. The copy avoids relying on the buffer's alignment.
    sa_family_t family;
    std::memcpy(&family, bytes, sizeof(family));
    switch (family) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    case AF_PACKET: {
        // Hardware addresses longer than the structure's field (InfiniBand)
        // run on past its end, as getifaddrs hands them out.
        uint8_t halen = bytes[offsetof(struct sockaddr_ll, sll_halen)];
        // With the 8-byte sll_addr field, a 6-byte address still gives the full structure, 12 + 8
        // = 20, while a 20-byte one gives 12 + 20 = 32. The largest halen, 255, gives 267, which
        // setSockAddrBytes then refuses as larger than the storage.
        return static_cast<int64_t>(kLinkAddressOffset + std::max<size_t>(halen, sizeof(((struct sockaddr_ll*)nullptr)->sll_addr)));
    }
    case AF_UNIX: {
        const char* path = reinterpret_cast<const char*>(bytes + kLocalPathOffset);
        // The scan stops after the 108 bytes of sun_path, so a path without a zero byte does not
        // run on. Such a path would count as 2 + 108 + 1 = 111, and the minimum below brings that
        // back to the structure's 110.
        size_t length = strnlen(path, kLocalPathLimit + 1);
        return std::min<int64_t>(localLength(length), sizeof(struct sockaddr_un));
    }
    default:
        return std::nullopt;
    }
}

// The IP families need exactly their structure's size. A link-layer address has only a lower bound
// here, because its hardware address may be longer than the field; the storage size bounds it from
// above. A local address may be as short as the family alone, which is how the system describes an
// unnamed socket.
bool lengthFitsFamily(sa_family_t family, int64_t size)
{
    switch (family) {
    case AF_INET:
        return size == sizeof(struct sockaddr_in);
    case AF_INET6:
        return size == sizeof(struct sockaddr_in6);
    case AF_PACKET:
        return size >= static_cast<int64_t>(kLinkAddressOffset);
    case AF_UNIX:
        return size >= static_cast<int64_t>(kLocalPathOffset) && size <= static_cast<int64_t>(sizeof(struct sockaddr_un));
    default:
        return false;
    }
}

}  // namespace

// ---- creation ----------------------------------------------------------------------

GWNetworkAddress::GWNetworkAddress() = default;

// The length comes from the type alone, so a local address starts with the full structure size and
// gets its real length once a path is set.
GWNetworkAddress::GWNetworkAddress(GWNetworkAddressType type)
{
    // The storage starts zero-filled.
    _setFamily(type);
    _valid = true;
}

void GWNetworkAddress::_setType(GWNetworkAddressType type)
{
    // Validity, prefix and flags are not reset here. The caller is expected to set an address
    // value next, which decides _valid.
    std::memset(_storage, 0, sizeof(_storage));
    _setFamily(type);
}

void GWNetworkAddress::_setFamily(GWNetworkAddressType type)
{
    sa_family_t family = 0;
    switch (type) {
    case GWNetworkAddressTypeIPv4:
        family = AF_INET;
        _length = sizeof(struct sockaddr_in);
        break;
    case GWNetworkAddressTypeIPv6:
        family = AF_INET6;
        _length = sizeof(struct sockaddr_in6);
        break;
    case GWNetworkAddressTypeLink:
        family = AF_PACKET;
        _length = sizeof(struct sockaddr_ll);
        break;
    case GWNetworkAddressTypeLocal:
        family = AF_UNIX;
        _length = sizeof(struct sockaddr_un);
        break;
    default:
        // Family 0 and length 0 together make type() answer None, and the setters that switch on
        // the type then do nothing.
        _length = 0;
        break;
    }
    std::memcpy(_storage, &family, sizeof(family));
}

GWNetworkAddress GWNetworkAddress::addressWithType(GWNetworkAddressType type)
{
    return GWNetworkAddress(type);
}

// On failure the result has length 0 and a cleared storage, so it is both invalid and of type
// None.
GWNetworkAddress GWNetworkAddress::addressWithSockAddr(const struct sockaddr* address, int64_t size)
{
    GWNetworkAddress result;
    result._valid = result.setSockAddrBytes(address, size);
    return result;
}

GWNetworkAddress GWNetworkAddress::addressWithSockAddr(const struct sockaddr* address)
{
    // Size 0 selects the length that the family implies, so the memory behind the pointer must
    // really hold a complete address of its family.
    return addressWithSockAddr(address, 0);
}

// The size test must come before the call: a size of 0 would be taken as a request for the implied
// length, and the family would be read out of an empty buffer.
GWNetworkAddress GWNetworkAddress::addressWithSockAddrData(const std::vector<uint8_t>& data)
{
    GWNetworkAddress result;
    // An empty byte string has no family to read.
    result._valid = data.size() >= sizeof(sa_family_t) &&
                    result.setSockAddrBytes(data.data(), static_cast<int64_t>(data.size()));
    return result;
}

// ---- raw access --------------------------------------------------------------------

bool GWNetworkAddress::setSockAddrBytes(const void* bytes, int64_t size)
{
    // Clearing first means that each failure below leaves an empty address, not the previous one.
    // It also means that bytes must not point into this object's own storage. _valid is not
    // touched; the creating functions store the returned result there.
    std::memset(_storage, 0, sizeof(_storage));
    _length = 0;
    if (!bytes) {
        return false;
    }
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    if (size <= 0) {
        std::optional<int64_t> implied = impliedLength(source);
        if (!implied) {
            return false;
        }
        size = *implied;
    }
    // The family alone takes two bytes, so a shorter size could not even be checked against it.
    if (size < 2 || size > static_cast<int64_t>(kStorageSize)) {
        return false;
    }
    sa_family_t family;
    std::memcpy(&family, source, sizeof(family));
    // The family must be judged before the copy, since type() and the part readers later trust the
    // stored family and length without checking them again.
    if (!lengthFitsFamily(family, size)) {
        return false;
    }
    std::memcpy(_storage, source, static_cast<size_t>(size));
    _length = static_cast<socklen_t>(size);
    if (family == AF_UNIX && size > static_cast<int64_t>(kLocalPathOffset) && _storage[kLocalPathOffset] != 0) {
        // A path counts up to its zero byte, whatever length the caller
        // passed, as the kernel counts it; so a path compares equal however
        // its address was obtained. Abstract and unnamed addresses keep theirs.
        const char* path = reinterpret_cast<const char*>(_storage + kLocalPathOffset);
        // A caller that passes the whole 110-byte structure for "/tmp/s" ends up with length 9.
        // The minimum keeps the caller's size when the path fills it without a zero byte.
        _length = std::min<socklen_t>(_length, localLength(strnlen(path, kStorageSize - kLocalPathOffset)));
    }
    return true;
}

const struct sockaddr* GWNetworkAddress::sockaddr() const
{
    // The pointer leads into this object, so it lasts only as long as the object does, and it must
    // be passed on together with socklen().
    return reinterpret_cast<const struct sockaddr*>(_storage);
}

void GWNetworkAddress::_failCast(const char* view) const
{
    std::fprintf(stderr, "Assertion failed: (cast to %s not possible), Source/Networking/GWNetworkAddress\n", view);
    // abort does not return, so the typed views below never reinterpret the storage as the wrong
    // structure.
    std::abort();
}

const struct sockaddr_in& GWNetworkAddress::sockaddr_in() const
{
    // An empty address has type None and therefore aborts in each of the typed views; callers
    // check type() first.
    if (type() != GWNetworkAddressTypeIPv4) {
        _failCast("sockaddr_in");
    }
    return *reinterpret_cast<const struct sockaddr_in*>(_storage);
}

const struct sockaddr_in6& GWNetworkAddress::sockaddr_in6() const
{
    if (type() != GWNetworkAddressTypeIPv6) {
        _failCast("sockaddr_in6");
    }
    return *reinterpret_cast<const struct sockaddr_in6*>(_storage);
}

const struct sockaddr_ll& GWNetworkAddress::sockaddr_ll() const
{
    if (type() != GWNetworkAddressTypeLink) {
        _failCast("sockaddr_ll");
    }
    return *reinterpret_cast<const struct sockaddr_ll*>(_storage);
}

const struct sockaddr_un& GWNetworkAddress::sockaddr_un() const
{
    if (type() != GWNetworkAddressTypeLocal) {
        _failCast("sockaddr_un");
    }
    return *reinterpret_cast<const struct sockaddr_un*>(_storage);
}

// ---- parts ------------------------------------------------------------------------------

sa_family_t GWNetworkAddress::addressFamily() const
{
    sa_family_t family;
    std::memcpy(&family, _storage, sizeof(family));
    return family;
}

GWNetworkAddressType GWNetworkAddress::type() const
{
    // The length is asked first, but a family of 0 gives None as well. Text parsing relies on
    // that: it marks a failed address by clearing just the family.
    if (_length == 0) {
        return GWNetworkAddressTypeNone;
    }
    switch (addressFamily()) {
    case AF_INET:
        return GWNetworkAddressTypeIPv4;
    case AF_INET6:
        return GWNetworkAddressTypeIPv6;
    case AF_PACKET:
        return GWNetworkAddressTypeLink;
    case AF_UNIX:
        return GWNetworkAddressTypeLocal;
    default:
        return GWNetworkAddressTypeNone;
    }
}

namespace {

// Fields read and written through memcpy: the storage is bytes, and a
// field's own alignment is not promised by every caller's buffer.
template <class Field>
Field load(const uint8_t* storage, size_t offset)
{
    // The caller answers for the offset: the whole field must lie within the storage.
    Field value;
    std::memcpy(&value, storage + offset, sizeof(value));
    return value;
}

template <class Field>
void store(uint8_t* storage, size_t offset, Field value)
{
    std::memcpy(storage + offset, &value, sizeof(value));
}

}  // namespace

int GWNetworkAddress::port() const
{
    switch (type()) {
    case GWNetworkAddressTypeIPv4:
        // The port is stored in network byte order, as the socket calls expect it, and turned into
        // host order only here.
        return ntohs(load<in_port_t>(_storage, offsetof(struct sockaddr_in, sin_port)));
    case GWNetworkAddressTypeIPv6:
        return ntohs(load<in_port_t>(_storage, offsetof(struct sockaddr_in6, sin6_port)));
    default:
        return 0;
    }
}

void GWNetworkAddress::setPort(int port)
{
    // Only the low 16 bits survive: 70000 becomes 4464, 65536 becomes 0 and -1 becomes 65535.
    const in_port_t value = htons(static_cast<uint16_t>(port & 0xffff));
    switch (type()) {
    case GWNetworkAddressTypeIPv4:
        store(_storage, offsetof(struct sockaddr_in, sin_port), value);
        break;
    case GWNetworkAddressTypeIPv6:
        store(_storage, offsetof(struct sockaddr_in6, sin6_port), value);
        break;
    default:
        break;
    }
}

uint32_t GWNetworkAddress::interfaceIndex() const
{
    switch (type()) {
    case GWNetworkAddressTypeIPv6:
        return load<uint32_t>(_storage, offsetof(struct sockaddr_in6, sin6_scope_id));
    case GWNetworkAddressTypeLink:
        // The structure declares this index as a signed int, so it is loaded with that type and
        // then converted.
        return static_cast<uint32_t>(load<int>(_storage, offsetof(struct sockaddr_ll, sll_ifindex)));
    default:
        return 0;
    }
}

void GWNetworkAddress::setInterfaceIndex(uint32_t interfaceIndex)
{
    switch (type()) {
    case GWNetworkAddressTypeIPv6:
        store(_storage, offsetof(struct sockaddr_in6, sin6_scope_id), interfaceIndex);
        break;
    case GWNetworkAddressTypeLink:
        // This platform's link-layer index field holds the whole index.
        store(_storage, offsetof(struct sockaddr_ll, sll_ifindex), static_cast<int>(interfaceIndex));
        break;
    default:
        break;
    }
}

void GWNetworkAddress::setInterfaceName(const std::optional<std::string>& interfaceName)
{
    if (!interfaceName) {
        return;
    }
    // if_nametoindex answers 0 for a name it does not know, so an unknown name wipes out an index
    // set earlier.
    setInterfaceIndex(if_nametoindex(interfaceName->c_str()));
}

void GWNetworkAddress::setNetMask(uint32_t netMask)
{
    // Counting stops at the first zero bit: 0xffffff00 gives 24, and a mask with a hole such as
    // 0xff00ff00 gives 8. The test against 32 comes first because shifting a 32-bit value by 32 is
    // undefined.
    uint32_t ones = 0;
    while (ones < 32 && (netMask & (0x80000000u >> ones))) {
        ++ones;
    }
    _prefix = ones;
}

bool GWNetworkAddress::isTemporary() const
{
    return addressFamily() == AF_INET6 && (_flags & GWNetworkAddressFlagTemporary);
}

// ---- the address value ---------------------------------------------------------------------

std::optional<std::vector<uint8_t>> GWNetworkAddress::addressBytes() const
{
    switch (type()) {
    case GWNetworkAddressTypeIPv4: {
        const uint8_t* bytes = _storage + offsetof(struct sockaddr_in, sin_addr);
        return std::vector<uint8_t>(bytes, bytes + 4);
    }
    case GWNetworkAddressTypeIPv6: {
        const uint8_t* bytes = _storage + offsetof(struct sockaddr_in6, sin6_addr);
        return std::vector<uint8_t>(bytes, bytes + 16);
    }
    case GWNetworkAddressTypeLink: {
        // The address claims its own length, which may exceed what was copied. With 20 bytes
        // stored, 8 are available, so a halen of 6 gives 6 bytes and a halen of 20 gives 8. A
        // stored length of 12 gives an empty value, not none.
        size_t length = _storage[offsetof(struct sockaddr_ll, sll_halen)];
        // Never past the part that was stored.
        length = std::min(length, _length > kLinkAddressOffset ? _length - kLinkAddressOffset : 0);
        const uint8_t* bytes = _storage + kLinkAddressOffset;
        return std::vector<uint8_t>(bytes, bytes + length);
    }
    case GWNetworkAddressTypeLocal: {
        const char* path = reinterpret_cast<const char*>(_storage + kLocalPathOffset);
        // An abstract address begins with a zero byte, so it reads as an empty path here, just
        // like an unnamed one.
        size_t length = strnlen(path, kStorageSize - kLocalPathOffset);
        return std::vector<uint8_t>(path, path + length);
    }
    default:
        return std::nullopt;
    }
}

void GWNetworkAddress::setAddressBytes(const std::optional<std::vector<uint8_t>>& addressBytes)
{
    // A refused value makes the address invalid but does not restore or clear anything, so isValid
    // must be asked before the old bytes are used.
    _valid = _setAddressBytes(addressBytes);
}

bool GWNetworkAddress::_setAddressBytes(const std::optional<std::vector<uint8_t>>& addressBytes)
{
    if (!addressBytes) {
        return false;
    }
    const std::vector<uint8_t>& bytes = *addressBytes;
    switch (type()) {
    case GWNetworkAddressTypeIPv4:
        if (bytes.size() != 4) {
            return false;
        }
        std::memcpy(_storage + offsetof(struct sockaddr_in, sin_addr), bytes.data(), 4);
        return true;
    case GWNetworkAddressTypeIPv6:
        if (bytes.size() != 16) {
            return false;
        }
        std::memcpy(_storage + offsetof(struct sockaddr_in6, sin6_addr), bytes.data(), 16);
        return true;
    case GWNetworkAddressTypeLink:
        // Only 6-byte hardware addresses can be set; other lengths come in through
        // setSockAddrBytes.
        if (bytes.size() != 6) {
            return false;
        }
        std::memcpy(_storage + kLinkAddressOffset, bytes.data(), 6);
        _storage[offsetof(struct sockaddr_ll, sll_halen)] = 6;
        return true;
    case GWNetworkAddressTypeLocal: {
        if (bytes.size() > kLocalPathLimit) {
            return false;
        }
        std::string_view path(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // One closing zero byte is optional, so a path gives the same address with or without it.
        // An empty path is accepted here and gets length 3.
        if (!path.empty() && path.back() == '\0') {
            path.remove_suffix(1);
        }
        // A zero byte inside would cut the path short where the system reads it.
        if (path.find('\0') != std::string_view::npos || !GWIsValidUTF8(path)) {
            return false;
        }
        char* field = reinterpret_cast<char*>(_storage + kLocalPathOffset);
        // A shorter path must not leave the end of a longer one behind, because isEqual compares
        // the storage beyond the terminating zero too.
        std::memset(field, 0, kStorageSize - kLocalPathOffset);
        std::memcpy(field, path.data(), path.size());
        // This replaces the full structure size set by _setFamily with the length that the path
        // really has, the same one setSockAddrBytes arrives at.
        _length = localLength(path.size());
        return true;
    }
    default:
        return false;
    }
}

// ---- comparison ---------------------------------------------------------------------------

bool GWNetworkAddress::isEqual(const GWNetworkAddress& other) const
{
    // The comparison runs over all 256 bytes, not just the first _length, so a leftover byte
    // behind the used part makes two addresses unequal. Port and scope lie in the storage and
    // therefore count.
    return _length == other._length && std::memcmp(_storage, other._storage, sizeof(_storage)) == 0;
}

bool GWNetworkAddress::isEqualIgnoringPort(const GWNetworkAddress& other) const
{
    // Comparing texts crosses types: an IPv6 address that embeds an IPv4 one prints in dotted form
    // and can equal the plain IPv4 address. Two addresses of type None have no text and no index,
    // and so are equal.
    return interfaceIndex() == other.interfaceIndex() && addressString() == other.addressString();
}

bool GWNetworkAddress::isEqualAddressOnly(const GWNetworkAddress& other) const
{
    return addressString() == other.addressString();
}

int GWNetworkAddress::compare(const GWNetworkAddress& other) const
{
    std::optional<std::string> theirs = other.scopedString();
    if (!theirs) {
        return -1;
    }
    std::optional<std::string> mine = scopedString();
    if (!mine) {
        return 0;
    }
    const int order = mine->compare(*theirs);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}
