/*
 * Converts addresses to and from text. Reading runs in two stages: _parseCompleteString picks the
 * type from the text's shape and cuts it into an address and keyed extras, then addressWithString
 * sets the type, port and address, and _setAddressString does the strict check that decides
 * _valid. Writing starts from addressString, to which the longer forms add port, scope, prefix and
 * flags. The delimiters completeString prints are those _parseExtraParts recognises, so a change
 * to one side needs the same change on the other.
 */
#include "GWNetworkAddress.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <net/if.h>

#include "GWStrings.h"

namespace {

// A missing key reads as 0, which addressWithString treats as no port given.
int intValue(const std::map<std::string, std::string>& parts, const char* key)
{
    auto found = parts.find(key);
    return found == parts.end() ? 0 : GWDecimalValue<int>(found->second);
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
        // Clamping at each digit keeps the product far below the 64-bit limit however long the
        // text is. "4294967296" reaches 429496729 * 10 + 6, one above the maximum, and is held at
        // 4294967295; further digits leave it there.
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
    }
    return static_cast<uint32_t>(value);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check isHexDigit first; any other character would fall through to the upper-case branch
// and give a meaningless number.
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

// Gives at least one field, and keeps empty ones: "" gives one empty field and "1::2" split at ':'
// gives "1", "" and "2". The parsers rely on this to reject stray separators. The fields are views
// into the text, so they must not outlive it.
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
        // Strictly greater, so the earlier of two equal runs wins: 2001:db8:0:0:1:0:0:1 has runs
        // of two at groups 2 and 5 and prints as "2001:db8::1:0:0:1".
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
            // The loop's own increment takes the last step past the run. With all eight groups
            // zero this ends the loop and leaves just "::".
            i += bestLength - 1;
            continue;
        }
        // After "::" the text already ends in a colon, so the next group must not add a third.
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        std::snprintf(group, sizeof(group), "%x", groups[i]);
        text += group;
    }
    return text;
}

}  // namespace

// Reads colon-separated groups and returns how many there were, or -1. A negative direction
// right-aligns them for the part after "::": "1:2" then fills groups[6] and groups[7] instead of
// the first two. Only the groups read are written, and nothing is written on failure, so the
// caller must zero the array beforehand.
int GWParseIPv6Groups(std::string_view text, uint16_t groups[8], int direction)
{
    std::vector<std::string_view> fields = split(text, ':');
    const size_t limit = direction < 0 ? 7 : 8;
    if (fields.size() > limit) {
        return -1;
    }
    std::vector<uint16_t> values;
    for (std::string_view field : fields) {
        // An empty field comes from a stray colon, as in ":1" or "1:". The limit of four digits
        // also keeps the value within 16 bits.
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

// ---- creation from text ------------------------------------------------------------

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
    // The type comes first because setAddressString chooses its syntax by type().
    address._setType(type);
    address.setPort(intValue(parts->extra, "port"));
    address.setAddressString(parts->addr);
    if (address.port() == 0) {
        address.setPort(defaultPort);
    }
    if (type == GWNetworkAddressTypeIPv6) {
        auto scope = parts->extra.find("scope");
        // if_nametoindex gives 0 for a name that matches no interface, so an unknown scope ends up
        // the same as no scope.
        address.setInterfaceIndex(scope == parts->extra.end() ? 0 : if_nametoindex(scope->second.c_str()));
        address._flags = unsignedValue(parts->extra, "flags");
    }
    if (type == GWNetworkAddressTypeIPv4 || type == GWNetworkAddressTypeIPv6) {
        address._prefix = unsignedValue(parts->extra, "prefix");
    }
    if (!address._valid) {
        // The family is at the start of the storage; 0 is AF_UNSPEC, so rejected text does not
        // leave behind an address that claims a usable family. The remaining storage is not
        // cleared.
        sa_family_t none = 0;
        std::memcpy(address._storage, &none, sizeof(none));
    }
    return address;
}

// ---- the address value as text ---------------------------------------------------------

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
        // An embedded IPv4 address sits in the last four of the 16 bytes and is shown dotted,
        // without its IPv6 prefix.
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

// Validity follows the latest call: text that is rejected makes a previously valid address
// invalid.
void GWNetworkAddress::setAddressString(std::string_view addressString)
{
    _valid = _setAddressString(addressString);
}

// Reads text in the syntax of the current type, so the type must be set before. Each branch checks
// the whole text before it calls _setAddressBytes, so a syntax error returns false with the stored
// bytes as they were.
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
            // Three digits at most keep the value under 1000, so the sum cannot overflow before
            // the range check. Leading zeros are read as decimal: "010" is 10.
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
        // Turns away bare words made of hexadecimal letters, such as "cafe", which
        // _parseCompleteString labels IPv6 for want of another type.
        if (text.find(':') == std::string_view::npos) {
            return false;
        }
        std::string_view head = text;
        std::string_view tail;
        // The text is cut at the first "::" and each side is parsed alone. In "fe80::1" the head
        // "fe80" goes to group 0, the tail "1" to group 7, and the groups between keep their
        // initial zero. For "::" both sides are empty and all groups stay zero.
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
            // The tail is read into its own array so that its size can be checked against the
            // head's before anything overlaps.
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
            // High byte first, which is network byte order.
            bytes.push_back(static_cast<uint8_t>(group >> 8));
            bytes.push_back(static_cast<uint8_t>(group & 0xff));
        }
        return _setAddressBytes(bytes);
    }
    case GWNetworkAddressTypeLink: {
        std::vector<uint8_t> bytes;
        for (std::string_view field : split(text, ':')) {
            // A byte may have one digit or two: "a" and "0a" both give 10.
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
        // The terminator makes the stored path a C string, as socket calls on local paths expect.
        bytes.push_back(0);
        return _setAddressBytes(bytes);
    }
    default:
        return false;
    }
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

// Brackets keep the port apart from the address groups: "[fe80::1]:631". An embedded IPv4 address
// prints dotted and needs none, and without a port the address stands bare.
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
        // A socket path has no place in a Host header, so a fixed name stands in for it.
        return std::string("localhost");
    case GWNetworkAddressTypeIPv4:
    case GWNetworkAddressTypeIPv6:
        return _addressWithPortString();
    default:
        return std::nullopt;
    }
}

// Uses '%' and '#' where the port form uses brackets and ':', giving for example
// "fe80::1%eth0#631". Since '#' cannot be part of an address, no brackets are needed.
std::optional<std::string> GWNetworkAddress::scopedString() const
{
    std::optional<std::string> text = addressString();
    if (!text) {
        return std::nullopt;
    }
    const uint32_t index = interfaceIndex();
    if (index != 0) {
        // An index whose interface no longer exists has no name, and the scope is then left out
        // rather than failing the whole text.
        if (std::optional<std::string> name = _interfaceIndexToName(index)) {
            *text += "%" + *name;
        }
    }
    if (const int thePort = port(); thePort != 0) {
        *text += "#" + std::to_string(thePort);
    }
    return text;
}

// Extends scopedString, for example to "fe80::1%eth0#631/64". A prefix or flags value of 0 is left
// out, which reads back as 0 because missing keys do.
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

// ---- the text syntax ---------------------------------------------------------------------

std::string GWNetworkAddress::_collectHexValues(std::string_view string)
{
    // Colons belong to the address here, so in unbracketed text only '#' can start a port:
    // "fe80::1#631" stops at '#', while "fe80::1:631" is taken whole as an address.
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

// Reads delimiter and value pairs in whatever order they come: "%eth0#631/64" gives scope "eth0",
// port "631" and prefix "64". A value is stored when the next delimiter or the end closes it. A
// repeated key keeps its last non-empty value, and an empty value is not stored.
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

// Sorts text by shape alone, so the address part may still prove invalid later. The order of the
// tests matters: paths go first because they may contain dots, colons or brackets. None is
// returned only for a '[' that is not closed.
std::optional<GWNetworkAddressTextParts> GWNetworkAddress::_parseCompleteString(std::string_view string)
{
    GWNetworkAddressTextParts parts;
    if (!string.empty() && string[0] == '/') {
        parts.addr = std::string(string);
        parts.type = GWNetworkAddressTypeLocal;
        return parts;
    }
    // A dot is enough to choose IPv4. A host name such as "printer.example" therefore lands here
    // with an empty address part, which _setAddressString rejects, and GWNetworkHost then treats
    // the text as a name.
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
    // Six fields without "::" make a link address. The "::" test is needed because "1:2::3:4:5"
    // also splits into six fields, one of them empty, yet is IPv6.
    if (parts.addr.find("::") == std::string::npos && split(parts.addr, ':').size() == 6) {
        parts.type = GWNetworkAddressTypeLink;
        return parts;
    }
    parts.extra = _parseExtraParts(string.substr(parts.addr.size()));
    parts.type = GWNetworkAddressTypeIPv6;
    return parts;
}
