#include "GWNetworkAddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "GWDescriptorIO.h"
#include "GWLogger.h"
#include "GWStrings.h"

static_assert(sizeof(struct sockaddr_storage) <= GWNetworkAddress::kStorageSize);

namespace {

constexpr size_t kLinkAddressOffset = offsetof(struct sockaddr_ll, sll_addr);
constexpr size_t kLocalPathOffset = offsetof(struct sockaddr_un, sun_path);
// A local path keeps room for its terminating zero byte.
constexpr size_t kLocalPathLimit = sizeof(((struct sockaddr_un*)nullptr)->sun_path) - 1;

// The length a local address with that path has, as the kernel counts it
// for a bound path: family, path and its terminating zero byte.
socklen_t localLength(size_t pathLength)
{
    return static_cast<socklen_t>(kLocalPathOffset + pathLength + 1);
}

// The value of a text's leading decimal number, the way the platform's
// number-of-a-text reads it: white space, a sign, digits; 0 when there are
// none; clamped to the range of int.
long long leadingDecimal(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    return std::min<long long>(std::max<long long>(value, INT_MIN), INT_MAX);
}

int intValue(const std::map<std::string, std::string>& parts, const char* key)
{
    auto found = parts.find(key);
    return found == parts.end() ? 0 : static_cast<int>(leadingDecimal(found->second));
}

// Flags and prefix lengths are unsigned: leading digits, held at the top of
// the 32-bit range, so that every value the text forms print reads back.
uint32_t unsignedValue(const std::map<std::string, std::string>& parts, const char* key)
{
    auto found = parts.find(key);
    if (found == parts.end()) {
        return 0;
    }
    uint64_t value = 0;
    for (char c : found->second) {
        if (c < '0' || c > '9') {
            break;
        }
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
    }
    return static_cast<uint32_t>(value);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c - 'A' + 10;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The family's length when a caller hands an address without one.
std::optional<int64_t> impliedLength(const uint8_t* bytes)
{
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
        return static_cast<int64_t>(kLinkAddressOffset + std::max<size_t>(halen, sizeof(((struct sockaddr_ll*)nullptr)->sll_addr)));
    }
    case AF_UNIX: {
        const char* path = reinterpret_cast<const char*>(bytes + kLocalPathOffset);
        size_t length = strnlen(path, kLocalPathLimit + 1);
        return std::min<int64_t>(localLength(length), sizeof(struct sockaddr_un));
    }
    default:
        return std::nullopt;
    }
}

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

std::string dotted(const uint8_t* bytes)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

// The compressed form: the first of the longest runs of at least two zero
// groups becomes "::", every other group is lower-case hexadecimal without
// leading zeros.
std::string ipv6Text(const uint8_t* bytes)
{
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    int bestStart = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && groups[i] == 0) {
            ++i;
        }
        if (i - start > bestLength) {
            bestStart = start;
            bestLength = i - start;
        }
    }
    if (bestLength < 2) {
        bestStart = -1;
    }
    std::string text;
    char group[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        std::snprintf(group, sizeof(group), "%x", groups[i]);
        text += group;
    }
    return text;
}

}  // namespace

int GWParseIPv6Groups(std::string_view text, uint16_t groups[8], int direction)
{
    std::vector<std::string_view> fields = split(text, ':');
    const size_t limit = direction < 0 ? 7 : 8;
    if (fields.size() > limit) {
        return -1;
    }
    std::vector<uint16_t> values;
    for (std::string_view field : fields) {
        if (field.empty() || field.size() > 4) {
            return -1;
        }
        unsigned value = 0;
        for (char c : field) {
            if (!isHexDigit(c)) {
                return -1;
            }
            value = value << 4 | static_cast<unsigned>(hexValue(c));
        }
        values.push_back(static_cast<uint16_t>(value));
    }
    size_t first = direction < 0 ? 8 - values.size() : 0;
    for (size_t i = 0; i < values.size(); ++i) {
        groups[first + i] = values[i];
    }
    return static_cast<int>(values.size());
}

// ---- creation ----------------------------------------------------------------------

GWNetworkAddress::GWNetworkAddress() = default;

GWNetworkAddress::GWNetworkAddress(GWNetworkAddressType type)
{
    _setType(type);
    _valid = true;
}

void GWNetworkAddress::_setType(GWNetworkAddressType type)
{
    std::memset(_storage, 0, sizeof(_storage));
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
        _length = 0;
        break;
    }
    std::memcpy(_storage, &family, sizeof(family));
}

GWNetworkAddress GWNetworkAddress::addressWithType(GWNetworkAddressType type)
{
    return GWNetworkAddress(type);
}

GWNetworkAddress GWNetworkAddress::addressWithString(std::string_view string)
{
    return addressWithString(string, 0);
}

GWNetworkAddress GWNetworkAddress::addressWithString(std::string_view string, int defaultPort)
{
    GWNetworkAddress address;
    std::optional<GWNetworkAddressTextParts> parts = _parseCompleteString(string);
    if (!parts || parts->type == GWNetworkAddressTypeNone) {
        return address;
    }
    const GWNetworkAddressType type = parts->type;
    address._setType(type);
    address.setPort(intValue(parts->extra, "port"));
    address.setAddressString(parts->addr);
    if (address.port() == 0) {
        address.setPort(defaultPort);
    }
    if (type == GWNetworkAddressTypeIPv6) {
        auto scope = parts->extra.find("scope");
        address.setInterfaceIndex(scope == parts->extra.end() ? 0 : if_nametoindex(scope->second.c_str()));
        address._flags = unsignedValue(parts->extra, "flags");
    }
    if (type == GWNetworkAddressTypeIPv4 || type == GWNetworkAddressTypeIPv6) {
        address._prefix = unsignedValue(parts->extra, "prefix");
    }
    if (!address._valid) {
        sa_family_t none = 0;
        std::memcpy(address._storage, &none, sizeof(none));
    }
    return address;
}

GWNetworkAddress GWNetworkAddress::addressWithSockAddr(const struct sockaddr* address, int64_t size)
{
    GWNetworkAddress result;
    result._valid = result.setSockAddrBytes(address, size);
    return result;
}

GWNetworkAddress GWNetworkAddress::addressWithSockAddr(const struct sockaddr* address)
{
    return addressWithSockAddr(address, 0);
}

GWNetworkAddress GWNetworkAddress::addressWithSockAddrData(const std::vector<uint8_t>& data)
{
    GWNetworkAddress result;
    // An empty byte string has no family to read.
    result._valid = data.size() >= sizeof(sa_family_t) &&
                    result.setSockAddrBytes(data.data(), static_cast<int64_t>(data.size()));
    return result;
}

namespace {

std::optional<GWNetworkAddress> socketAddress(int fd, int (*call)(int, struct sockaddr*, socklen_t*))
{
    alignas(struct sockaddr_storage) uint8_t buffer[GWNetworkAddress::kStorageSize] = {};
    socklen_t length = sizeof(buffer);
    if (call(fd, reinterpret_cast<struct sockaddr*>(buffer), &length) != 0) {
        return std::nullopt;
    }
    return GWNetworkAddress::addressWithSockAddr(reinterpret_cast<struct sockaddr*>(buffer), length);
}

}  // namespace

std::optional<GWNetworkAddress> GWNetworkAddress::peerAddressForSocket(int fd)
{
    return socketAddress(fd, getpeername);
}

std::optional<GWNetworkAddress> GWNetworkAddress::localAddressForSocket(int fd)
{
    return socketAddress(fd, getsockname);
}

std::optional<std::string> GWNetworkAddress::interfaceIndexToName(uint32_t index)
{
    char name[IF_NAMESIZE + 1] = {};
    if (!if_indextoname(index, name)) {
        return std::nullopt;
    }
    return std::string(name);
}

std::optional<std::string> GWNetworkAddress::_interfaceIndexToName(uint32_t index) const
{
    return interfaceIndexToName(index);
}

// ---- raw access --------------------------------------------------------------------

bool GWNetworkAddress::setSockAddrBytes(const void* bytes, int64_t size)
{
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
    if (size < 2 || size > static_cast<int64_t>(kStorageSize)) {
        return false;
    }
    sa_family_t family;
    std::memcpy(&family, source, sizeof(family));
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
        _length = std::min<socklen_t>(_length, localLength(strnlen(path, kStorageSize - kLocalPathOffset)));
    }
    return true;
}

const struct sockaddr* GWNetworkAddress::sockaddr() const
{
    return reinterpret_cast<const struct sockaddr*>(_storage);
}

void GWNetworkAddress::_failCast(const char* view) const
{
    std::fprintf(stderr, "Assertion failed: (cast to %s not possible), Source/Networking/GWNetworkAddress\n", view);
    std::abort();
}

const struct sockaddr_in& GWNetworkAddress::sockaddr_in() const
{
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
        return ntohs(load<in_port_t>(_storage, offsetof(struct sockaddr_in, sin_port)));
    case GWNetworkAddressTypeIPv6:
        return ntohs(load<in_port_t>(_storage, offsetof(struct sockaddr_in6, sin6_port)));
    default:
        return 0;
    }
}

void GWNetworkAddress::setPort(int port)
{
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
    setInterfaceIndex(if_nametoindex(interfaceName->c_str()));
}

void GWNetworkAddress::setNetMask(uint32_t netMask)
{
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
        size_t length = _storage[offsetof(struct sockaddr_ll, sll_halen)];
        // Never past the part that was stored.
        length = std::min(length, _length > kLinkAddressOffset ? _length - kLinkAddressOffset : 0);
        const uint8_t* bytes = _storage + kLinkAddressOffset;
        return std::vector<uint8_t>(bytes, bytes + length);
    }
    case GWNetworkAddressTypeLocal: {
        const char* path = reinterpret_cast<const char*>(_storage + kLocalPathOffset);
        size_t length = strnlen(path, kStorageSize - kLocalPathOffset);
        return std::vector<uint8_t>(path, path + length);
    }
    default:
        return std::nullopt;
    }
}

void GWNetworkAddress::setAddressBytes(const std::optional<std::vector<uint8_t>>& addressBytes)
{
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
        if (!path.empty() && path.back() == '\0') {
            path.remove_suffix(1);
        }
        // A zero byte inside would cut the path short where the system reads it.
        if (path.find('\0') != std::string_view::npos || !GWIsValidUTF8(path)) {
            return false;
        }
        char* field = reinterpret_cast<char*>(_storage + kLocalPathOffset);
        std::memset(field, 0, kStorageSize - kLocalPathOffset);
        std::memcpy(field, path.data(), path.size());
        _length = localLength(path.size());
        return true;
    }
    default:
        return false;
    }
}

std::optional<std::string> GWNetworkAddress::addressString() const
{
    std::optional<std::vector<uint8_t>> bytes = addressBytes();
    if (!bytes) {
        return std::nullopt;
    }
    switch (type()) {
    case GWNetworkAddressTypeIPv4:
        return dotted(bytes->data());
    case GWNetworkAddressTypeIPv6:
        if (isIPv4EmbeddedWithinIPv6Address()) {
            return dotted(bytes->data() + 12);
        }
        return ipv6Text(bytes->data());
    case GWNetworkAddressTypeLink: {
        std::string text;
        char byte[4];
        for (uint8_t b : *bytes) {
            std::snprintf(byte, sizeof(byte), "%02x", b);
            if (!text.empty()) {
                text += ':';
            }
            text += byte;
        }
        return text;
    }
    case GWNetworkAddressTypeLocal:
        return std::string(bytes->begin(), bytes->end());
    default:
        return std::nullopt;
    }
}

void GWNetworkAddress::setAddressString(std::string_view addressString)
{
    _valid = _setAddressString(addressString);
}

bool GWNetworkAddress::_setAddressString(std::string_view text)
{
    switch (type()) {
    case GWNetworkAddressTypeIPv4: {
        std::vector<std::string_view> fields = split(text, '.');
        if (fields.size() != 4) {
            return false;
        }
        std::vector<uint8_t> bytes;
        for (std::string_view field : fields) {
            if (field.empty() || field.size() > 3) {
                return false;
            }
            int value = 0;
            for (char c : field) {
                if (c < '0' || c > '9') {
                    return false;
                }
                value = value * 10 + (c - '0');
            }
            if (value > 255) {
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(value));
        }
        return _setAddressBytes(bytes);
    }
    case GWNetworkAddressTypeIPv6: {
        if (text.find(':') == std::string_view::npos) {
            return false;
        }
        std::string_view head = text;
        std::string_view tail;
        size_t gap = text.find("::");
        if (gap != std::string_view::npos) {
            head = text.substr(0, gap);
            tail = text.substr(gap + 2);
            if (tail.find("::") != std::string_view::npos) {
                return false;
            }
        }
        uint16_t groups[8] = {};
        int headCount = 0;
        int tailCount = 0;
        if (!head.empty() && (headCount = GWParseIPv6Groups(head, groups, 1)) < 0) {
            return false;
        }
        if (!tail.empty()) {
            uint16_t tailGroups[8] = {};
            if ((tailCount = GWParseIPv6Groups(tail, tailGroups, -1)) < 0 || headCount + tailCount > 8) {
                return false;
            }
            for (int i = 8 - tailCount; i < 8; ++i) {
                groups[i] = tailGroups[i];
            }
        }
        std::vector<uint8_t> bytes;
        for (uint16_t group : groups) {
            bytes.push_back(static_cast<uint8_t>(group >> 8));
            bytes.push_back(static_cast<uint8_t>(group & 0xff));
        }
        return _setAddressBytes(bytes);
    }
    case GWNetworkAddressTypeLink: {
        std::vector<uint8_t> bytes;
        for (std::string_view field : split(text, ':')) {
            if (field.empty() || field.size() > 2 || !isHexDigit(field[0]) ||
                (field.size() == 2 && !isHexDigit(field[1]))) {
                return false;
            }
            int value = hexValue(field[0]);
            if (field.size() == 2) {
                value = value << 4 | hexValue(field[1]);
            }
            bytes.push_back(static_cast<uint8_t>(value));
        }
        return _setAddressBytes(bytes);
    }
    case GWNetworkAddressTypeLocal: {
        if (text.empty()) {
            return false;
        }
        std::vector<uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        return _setAddressBytes(bytes);
    }
    default:
        return false;
    }
}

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

// ---- text forms --------------------------------------------------------------------------

std::optional<std::string> GWNetworkAddress::string() const
{
    switch (type()) {
    case GWNetworkAddressTypeIPv4:
    case GWNetworkAddressTypeIPv6:
        return _addressWithPortString();
    case GWNetworkAddressTypeLink:
    case GWNetworkAddressTypeLocal:
        return addressString();
    default:
        return std::nullopt;
    }
}

std::string GWNetworkAddress::description() const
{
    return string().value_or("(null)");
}

std::optional<std::string> GWNetworkAddress::_addressWithPortString() const
{
    std::optional<std::string> text = addressString();
    if (!text) {
        return std::nullopt;
    }
    const int thePort = port();
    if (thePort != 0) {
        if (type() == GWNetworkAddressTypeIPv6 && !isIPv4EmbeddedWithinIPv6Address()) {
            *text = "[" + *text + "]";
        }
        *text += ":" + std::to_string(thePort);
    }
    return text;
}

std::optional<std::string> GWNetworkAddress::httpHostString() const
{
    switch (type()) {
    case GWNetworkAddressTypeLocal:
        return std::string("localhost");
    case GWNetworkAddressTypeIPv4:
    case GWNetworkAddressTypeIPv6:
        return _addressWithPortString();
    default:
        return std::nullopt;
    }
}

std::optional<std::string> GWNetworkAddress::scopedString() const
{
    std::optional<std::string> text = addressString();
    if (!text) {
        return std::nullopt;
    }
    const uint32_t index = interfaceIndex();
    if (index != 0) {
        if (std::optional<std::string> name = _interfaceIndexToName(index)) {
            *text += "%" + *name;
        }
    }
    if (const int thePort = port(); thePort != 0) {
        *text += "#" + std::to_string(thePort);
    }
    return text;
}

std::optional<std::string> GWNetworkAddress::completeString() const
{
    std::optional<std::string> text = scopedString();
    if (!text) {
        return std::nullopt;
    }
    const GWNetworkAddressType theType = type();
    if ((theType == GWNetworkAddressTypeIPv4 || theType == GWNetworkAddressTypeIPv6) && _prefix != 0) {
        *text += "/" + std::to_string(_prefix);
    }
    if (_flags != 0) {
        *text += "$" + std::to_string(_flags);
    }
    return text;
}

// ---- classification ---------------------------------------------------------------------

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
        bool loopback = bytes[15] == 1;
        bool unspecified = bytes[15] == 0;
        for (int i = 0; i < 15; ++i) {
            if (bytes[i] != 0) {
                loopback = false;
                unspecified = false;
            }
        }
        const bool multicast = (g & 0xff00) == 0xff00;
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

// ---- comparison ---------------------------------------------------------------------------

bool GWNetworkAddress::isEqual(const GWNetworkAddress& other) const
{
    return _length == other._length && std::memcmp(_storage, other._storage, sizeof(_storage)) == 0;
}

bool GWNetworkAddress::isEqualIgnoringPort(const GWNetworkAddress& other) const
{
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

// ---- socket -------------------------------------------------------------------------------

int GWNetworkAddress::createBoundSocketWithFlags(int32_t flags) const
{
    const GWNetworkAddressType theType = type();
    const int kind = (flags & GWSocketFlagDatagram) ? SOCK_DGRAM : SOCK_STREAM;
    int fd = -1;
    std::string path;
    if (theType == GWNetworkAddressTypeIPv4 || theType == GWNetworkAddressTypeIPv6) {
        fd = socket(addressFamily(), kind | SOCK_CLOEXEC, kind == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
    } else if (theType == GWNetworkAddressTypeLocal) {
        path = addressString().value_or("");
        std::error_code ignored;
        std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty() && !std::filesystem::exists(parent, ignored)) {
            std::filesystem::create_directories(parent, ignored);
        }
        struct stat status;
        if (lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
            unlink(path.c_str());
        }
        fd = socket(AF_UNIX, kind | SOCK_CLOEXEC, 0);
    } else {
        GWLog(kGWLogLevelError, nullptr, "cannot bind this type of socket: %@", *this);
        return -1;
    }
    if (fd < 0) {
        GWLog(kGWLogLevelError, nullptr, "socket create failed for %@ (error %d)", *this, errno);
        return -1;
    }
    const int one = 1;
    if (theType == GWNetworkAddressTypeIPv6 && (flags & GWSocketFlagIPv6Only) &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
        GWLog(kGWLogLevelError, nullptr, "setsockopt (IPV6_V6ONLY) failed for %@ ${errno}", *this);
        GWClose(fd);
        return -1;
    }
    // This platform has no per-socket broken-pipe option: sends pass
    // MSG_NOSIGNAL, and the process ignores SIGPIPE from its start.
    if (port() != 0 && (flags & GWSocketFlagReusePort) &&
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
        GWClose(fd);
        return -1;
    }
    if (bind(fd, sockaddr(), _length) != 0) {
        GWLog(kGWLogLevelError, nullptr, "bind failed for %@: ${errno}", *this);
        GWClose(fd);
        return -1;
    }
    if (theType == GWNetworkAddressTypeLocal && chmod(path.c_str(), 0777) != 0) {
        GWLog(kGWLogLevelError, nullptr, "could not set permissions for socket %@ ${errno}", path);
    }
    return fd;
}

// ---- the text syntax ---------------------------------------------------------------------

std::string GWNetworkAddress::_collectHexValues(std::string_view string)
{
    size_t end = 0;
    while (end < string.size() && (isHexDigit(string[end]) || string[end] == ':')) {
        ++end;
    }
    return std::string(string.substr(0, end));
}

std::string GWNetworkAddress::_collectIPv4Values(std::string_view string)
{
    size_t end = 0;
    while (end < string.size() && ((string[end] >= '0' && string[end] <= '9') || string[end] == '.')) {
        ++end;
    }
    return std::string(string.substr(0, end));
}

std::map<std::string, std::string> GWNetworkAddress::_parseExtraParts(std::string_view string)
{
    std::map<std::string, std::string> parts;
    const char* key = nullptr;
    std::string value;
    for (char c : string) {
        const char* next = nullptr;
        switch (c) {
        case ':':
        case '#':
            next = "port";
            break;
        case '$':
            next = "flags";
            break;
        case '%':
            next = "scope";
            break;
        case '/':
            next = "prefix";
            break;
        default:
            value += c;
            continue;
        }
        // Text before the first delimiter has no key of its own: it stays
        // and begins the first delimiter's value.
        if (key) {
            if (!value.empty()) {
                parts[key] = value;
            }
            value.clear();
        }
        key = next;
    }
    if (key && !value.empty()) {
        parts[key] = value;
    }
    return parts;
}

std::optional<GWNetworkAddressTextParts> GWNetworkAddress::_parseCompleteString(std::string_view string)
{
    GWNetworkAddressTextParts parts;
    if (!string.empty() && string[0] == '/') {
        parts.addr = std::string(string);
        parts.type = GWNetworkAddressTypeLocal;
        return parts;
    }
    if (string.find('.') != std::string_view::npos) {
        parts.addr = _collectIPv4Values(string);
        parts.extra = _parseExtraParts(string.substr(parts.addr.size()));
        parts.type = GWNetworkAddressTypeIPv4;
        return parts;
    }
    if (!string.empty() && string[0] == '[') {
        size_t close = string.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        parts.addr = std::string(string.substr(1, close - 1));
        parts.extra = _parseExtraParts(string.substr(close + 1));
        parts.type = GWNetworkAddressTypeIPv6;
        return parts;
    }
    parts.addr = _collectHexValues(string);
    if (parts.addr.find("::") == std::string::npos && split(parts.addr, ':').size() == 6) {
        parts.type = GWNetworkAddressTypeLink;
        return parts;
    }
    parts.extra = _parseExtraParts(string.substr(parts.addr.size()));
    parts.type = GWNetworkAddressTypeIPv6;
    return parts;
}
