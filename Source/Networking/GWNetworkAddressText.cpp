/*
 * Turns address texts into GWNetworkAddress values and back. A text is first tried as a bare IPv4
 * or IPv6 address, read straight into the storage; anything else goes through the complete syntax,
 * which splits it into address, type and extra parts and then applies them with the ordinary
 * setters. Both ways share the same two numeric parsers and must agree on which texts count as
 * link-layer. Printing builds up in layers: the address text, then scope and port, then prefix and
 * flags. Family and length are set before any other part, since the setters choose their field by
 * type().
 */
#include "GWNetworkAddress.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <net/if.h>
#include <netinet/in.h>

#include "GWStrings.h"

namespace {

int intValue(const std::map<std::string, std::string>& parts, const char* key)
{
    // A missing part and a part with value 0 look the same to the caller, which is why a port of 0
    // later gives way to the default port.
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
        // Holding the value at the limit in each step keeps the next one small: 4294967295 * 10 +
        // 9 is far within 64 bits, however many digits follow. So 4294967296 reads as 4294967295,
        // and "-1" reads as 0 because it has no leading digit.
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
    }
    return static_cast<uint32_t>(value);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character must already have passed isHexDigit; whatever is neither a digit nor a lower-case
// letter is taken as upper case.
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
    // The result has at least one field, even for an empty text, and neighbouring separators give
    // empty fields: "a::b" has three. The fields are views into the text, which must outlive them.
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

// Writes a byte in decimal without leading zeros; returns the end.
char* putDecimal(char* out, unsigned value)
{
    if (value >= 100) {
        *out++ = static_cast<char>('0' + value / 100);
        // The tens digit is written in this branch even when it is 0, or 105 would come out as
        // "15".
        value %= 100;
        *out++ = static_cast<char>('0' + value / 10);
    } else if (value >= 10) {
        *out++ = static_cast<char>('0' + value / 10);
    }
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

// At most 15 characters.
char* putDotted(char* out, const uint8_t* bytes)
{
    for (int i = 0; i < 4; ++i) {
        if (i != 0) {
            *out++ = '.';
        }
        out = putDecimal(out, bytes[i]);
    }
    return out;
}

// The compressed form: the first of the longest runs of at least two zero
// groups becomes "::", every other group is lower-case hexadecimal without
// leading zeros. At most 39 characters.
char* putIPv6(char* out, const uint8_t* bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        // The address bytes are in network order, high byte first, so the groups come out right on
        // any processor.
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
        // A later run has to be strictly longer to win, so the first of equal runs is kept:
        // 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
        if (i - start > bestLength) {
            bestStart = start;
            bestLength = i - start;
        }
    }
    // A single zero group is printed as "0", since "::" would save nothing.
    if (bestLength < 2) {
        bestStart = -1;
    }
    const char* const begin = out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            *out++ = ':';
            *out++ = ':';
            // The loop's own increment takes the last step, so the next group looked at is the
            // first one after the run.
            i += bestLength - 1;
            continue;
        }
        // No separator goes before the first group or right after "::", which already ends in a
        // colon.
        if (out != begin && out[-1] != ':') {
            *out++ = ':';
        }
        const unsigned group = groups[i];
        // The shift starts at the highest digit that is not zero: 0x0db8 starts at 8 and prints
        // "db8". A group of 0 starts at 0 and still prints one digit.
        int shift = group >= 0x1000 ? 12 : group >= 0x100 ? 8 : group >= 0x10 ? 4 : 0;
        for (; shift >= 0; shift -= 4) {
            *out++ = kDigits[(group >> shift) & 0xf];
        }
    }
    return out;
}

// The IPv4 address text: exactly 4 fields of 1 to 3 decimal digits, each at
// most 255.
bool parseDotted(std::string_view text, uint8_t bytes[4])
{
    size_t i = 0;
    for (int field = 0; field < 4; ++field) {
        if (field != 0) {
            if (i >= text.size() || text[i] != '.') {
                return false;
            }
            ++i;
        }
        unsigned value = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // The limit on digits also keeps the value at 999 or less, so it cannot overflow
            // before the range check. Leading zeros are read as decimal: "010" is 10.
            if (++digits > 3) {
                return false;
            }
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (digits == 0 || value > 255) {
            return false;
        }
        // Fields are stored as they are read, so a text that fails later, such as "1.2.x", has
        // already changed the first bytes. Callers must clear the target or parse into a
        // temporary.
        bytes[field] = static_cast<uint8_t>(value);
    }
    return i == text.size();
}

// The IPv6 address text in one pass: groups of 1 to 4 hexadecimal digits
// separated by ":", at most one "::". The groups before the "::" (the head)
// fill from the first group on, those after it (the tail, at most 7) from
// the last backward; head and tail together at most 8. Without "::" the text
// needs a ":" and fewer than 8 groups leave the rest zero. The same texts
// and values as splitting at the first "::" and GWParseIPv6Groups on each
// side. linkLayerShape, when given, tells whether the text has six fields
// and no "::", the shape the complete syntax reads as a link-layer address.
bool parseIPv6(std::string_view text, uint8_t bytes[16], bool* linkLayerShape = nullptr)
{
    const size_t n = text.size();
    uint16_t values[8];
    int count = 0;
    int gap = -1;  // groups before the "::"
    size_t i = 0;
    // A leading "::" is taken here because the loop below expects digits before each colon.
    if (n >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        i = 2;
    }
    // A text that is just "::" skips the loop and leaves all groups zero. An empty text enters it
    // and fails for lack of digits.
    if (i < n || gap < 0) {
        for (;;) {
            unsigned value = 0;
            size_t digits = 0;
            for (; i < n && text[i] != ':'; ++i) {
                if (!isHexDigit(text[i]) || ++digits > 4) {
                    return false;
                }
                value = value << 4 | static_cast<unsigned>(hexValue(text[i]));
            }
            // An empty field covers a single colon at either end as well as ":::". The count test
            // refuses a ninth group before it is stored.
            if (digits == 0 || count == 8) {
                return false;
            }
            values[count++] = static_cast<uint16_t>(value);
            if (i == n) {
                break;
            }
            ++i;  // the ":"
            if (i < n && text[i] == ':') {
                if (gap >= 0) {
                    return false;
                }
                // In "fe80::1" one group has been read at this point, so gap is 1. The check above
                // refuses a second "::", whose share of the zeros could not be told.
                gap = count;
                // The text may end right after "::", as in "fe80::"; going round again would
                // demand another group.
                if (++i == n) {
                    break;
                }
            }
        }
    }
    if (gap < 0 && count == 1) {
        return false;  // no ":" at all
    }
    if (linkLayerShape) {
        *linkLayerShape = gap < 0 && count == 6;
    }
    uint16_t groups[8] = {};
    const int head = gap < 0 ? count : gap;
    const int tail = count - head;
    // With "::" at the start all groups belong to the tail, and eight of them leave no room for a
    // zero group. In the middle, "1:2:3:4::5:6:7:8" is still accepted, and the "::" then stands
    // for nothing.
    if (tail > 7) {
        return false;
    }
    for (int g = 0; g < head; ++g) {
        groups[g] = values[g];
    }
    for (int g = 0; g < tail; ++g) {
        // The tail is set flush with the end: for "fe80::1" the head fills group 0, the tail has
        // one group, and that goes to group 8 - 1 + 0 = 7.
        groups[8 - tail + g] = values[head + g];
    }
    // The caller's bytes are written only now, so a text that fails leaves them as they were.
    for (int g = 0; g < 8; ++g) {
        bytes[2 * g] = static_cast<uint8_t>(groups[g] >> 8);
        bytes[2 * g + 1] = static_cast<uint8_t>(groups[g] & 0xff);
    }
    return true;
}

}  // namespace

int GWParseIPv6Groups(std::string_view text, uint16_t groups[8], int direction)
{
    const size_t limit = direction < 0 ? 7 : 8;
    uint16_t values[8];
    size_t count = 0;
    size_t i = 0;
    for (;;) {
        // This is checked before a field is read, so a text may end after the last allowed group
        // but may not go on, not even with a lone colon.
        if (count == limit) {
            return -1;
        }
        unsigned value = 0;
        size_t digits = 0;
        for (; i < text.size() && text[i] != ':'; ++i) {
            if (!isHexDigit(text[i]) || ++digits > 4) {
                return -1;
            }
            value = value << 4 | static_cast<unsigned>(hexValue(text[i]));
        }
        if (digits == 0) {
            return -1;
        }
        // Groups are collected aside first, because a backward fill can only be placed once their
        // number is known, and because a failing text must not change the caller's groups.
        values[count++] = static_cast<uint16_t>(value);
        if (i == text.size()) {
            break;
        }
        ++i;  // the ":"
    }
    // Backward filling keeps the order of the text: "1:2" puts 1 in group 6 and 2 in group 7. The
    // groups in front are left alone, so the caller must have zeroed them.
    const size_t first = direction < 0 ? 8 - count : 0;
    for (size_t j = 0; j < count; ++j) {
        groups[first + j] = values[j];
    }
    return static_cast<int>(count);
}

// ---- creation from text ------------------------------------------------------------

GWNetworkAddress GWNetworkAddress::addressWithString(std::string_view string)
{
    return addressWithString(string, 0);
}

GWNetworkAddress GWNetworkAddress::addressWithString(std::string_view string, int defaultPort)
{
    GWNetworkAddress address;
    // A failed attempt leaves the address empty, and the result of the complete syntax then
    // replaces it as a whole.
    if (!address._setPlainNumericString(string, defaultPort)) {
        address = _addressWithCompleteString(string, defaultPort);
    }
    return address;
}

// The common forms, a bare IPv4 or IPv6 address text without extra parts,
// read straight into the storage of an address that is still empty. Only a
// text that makes a valid address is taken: everything else (extra parts,
// link-layer texts, texts that do not parse) is left to the complete syntax,
// so that both ways give the same address.
bool GWNetworkAddress::_setPlainNumericString(std::string_view string, int defaultPort)
{
    // Each reader takes only its own characters, and the whole text. With a
    // "." the complete syntax reads IPv4, and a text of digits and dots is
    // all address.
    struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(_storage);
    // The dotted reader goes first, and it may leave the first fields of a failing text in the
    // storage: "1::2" leaves a 1. Those bytes lie where the IPv6 structure keeps its flow
    // information, so they are cleared before the IPv6 attempt.
    if (parseDotted(string, reinterpret_cast<uint8_t*>(&in->sin_addr))) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(defaultPort & 0xffff));
        _length = sizeof(struct sockaddr_in);
        _valid = true;
        return true;
    }
    // Without one, a text of hexadecimal digits and ":" is all address, but
    // six fields without "::" are a link-layer address.
    std::memset(&in->sin_addr, 0, sizeof(in->sin_addr));
    struct sockaddr_in6* in6 = reinterpret_cast<struct sockaddr_in6*>(_storage);
    bool linkLayerShape = false;
    if (!parseIPv6(string, reinterpret_cast<uint8_t*>(&in6->sin6_addr), &linkLayerShape) || linkLayerShape) {
        // A text with six fields parses as IPv6 and has been written by now, so it must be taken
        // out again for the address to stay empty.
        std::memset(&in6->sin6_addr, 0, sizeof(in6->sin6_addr));
        return false;
    }
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(defaultPort & 0xffff));
    _length = sizeof(struct sockaddr_in6);
    _valid = true;
    return true;
}

GWNetworkAddress GWNetworkAddress::_addressWithCompleteString(std::string_view string, int defaultPort)
{
    GWNetworkAddress address;
    std::optional<GWNetworkAddressTextParts> parts = _parseCompleteString(string);
    // Parsing gives no parts only for a "[" that is never closed; other malformed texts get a type
    // here and fail when the address text is set.
    if (!parts || parts->type == GWNetworkAddressTypeNone) {
        return address;
    }
    const GWNetworkAddressType type = parts->type;
    // The type has to come first, because setPort and setAddressString pick their field by it and
    // do nothing useful on an empty address.
    address._setType(type);
    address.setPort(intValue(parts->extra, "port"));
    address.setAddressString(parts->addr);
    // The stored port is asked, not the text, so a missing port, "0" and a value whose low 16 bits
    // are 0 all take the default. Link-layer and local addresses report 0 and ignore the call.
    if (address.port() == 0) {
        address.setPort(defaultPort);
    }
    if (type == GWNetworkAddressTypeIPv6) {
        auto scope = parts->extra.find("scope");
        // The scope is looked up as an interface name, which is also how scopedString prints it.
        // An unknown name gives index 0, and the address stays valid.
        address.setInterfaceIndex(scope == parts->extra.end() ? 0 : if_nametoindex(scope->second.c_str()));
        address._flags = unsignedValue(parts->extra, "flags");
    }
    if (type == GWNetworkAddressTypeIPv4 || type == GWNetworkAddressTypeIPv6) {
        address._prefix = unsignedValue(parts->extra, "prefix");
    }
    if (!address._valid) {
        sa_family_t none = 0;
        // Clearing the family is enough to make type() answer None, although _length still holds
        // the size of the type that was tried.
        std::memcpy(address._storage, &none, sizeof(none));
    }
    return address;
}

// ---- the address value as text ---------------------------------------------------------

std::optional<std::string> GWNetworkAddress::addressString() const
{
    // IP addresses are written from the storage, without a copy of the bytes.
    char text[48];
    switch (type()) {
    case GWNetworkAddressTypeIPv4:
        return std::string(text, putDotted(text, _storage + offsetof(struct sockaddr_in, sin_addr)));
    case GWNetworkAddressTypeIPv6: {
        const uint8_t* address = _storage + offsetof(struct sockaddr_in6, sin6_addr);
        // Such an address prints just its last 4 bytes, from offset 12 on, in dotted form, so its
        // text no longer shows that it is IPv6.
        if (isIPv4EmbeddedWithinIPv6Address()) {
            return std::string(text, putDotted(text, address + 12));
        }
        return std::string(text, putIPv6(text, address));
    }
    default:
        break;
    }
    // Only link-layer and local addresses get this far with a value. An empty value gives an empty
    // text, not none.
    std::optional<std::vector<uint8_t>> bytes = addressBytes();
    if (!bytes) {
        return std::nullopt;
    }
    switch (type()) {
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
    // As with setAddressBytes, a text that does not fit makes the address invalid and leaves the
    // earlier bytes in place.
    _valid = _setAddressString(addressString);
}

bool GWNetworkAddress::_setAddressString(std::string_view text)
{
    switch (type()) {
    case GWNetworkAddressTypeIPv4: {
        // The temporary is needed because parseDotted stores fields before it knows whether the
        // whole text is good.
        uint8_t bytes[4];
        if (!parseDotted(text, bytes)) {
            return false;
        }
        std::memcpy(_storage + offsetof(struct sockaddr_in, sin_addr), bytes, sizeof(bytes));
        return true;
    }
    case GWNetworkAddressTypeIPv6: {
        uint8_t bytes[16];
        if (!parseIPv6(text, bytes)) {
            return false;
        }
        std::memcpy(_storage + offsetof(struct sockaddr_in6, sin6_addr), bytes, sizeof(bytes));
        return true;
    }
    case GWNetworkAddressTypeLink: {
        std::vector<uint8_t> bytes;
        // Each field may have one or two digits, so "0:1:2:a:b:c" reads as 00:01:02:0a:0b:0c. The
        // number of fields is not checked here; _setAddressBytes refuses anything but 6 bytes.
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
        // _setAddressBytes would accept an empty path, so an empty text has to be refused here.
        if (text.empty()) {
            return false;
        }
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // This is the one zero byte that _setAddressBytes strips. A zero byte within the text
        // itself stays in the path and gets it refused.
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
        // An index whose interface has no name at the moment is left out without an error, so the
        // text then looks unscoped.
        if (std::optional<std::string> name = _interfaceIndexToName(index)) {
            *text += "%" + *name;
        }
    }
    // The port follows "#" because ":" would merge with an unbracketed IPv6 address.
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
    // A prefix of 0 is not printed, and a text without that part reads back as 0, so nothing is
    // lost.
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
    // if_indextoname needs room for IF_NAMESIZE characters, the closing zero byte included.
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
    // The length of the result matters as much as its text: the parser takes what follows as the
    // extra parts. For "fe80::1%eth0" the run stops at "%".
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
    // Each delimiter closes the part before it and names the one after it: "%eth0#631/64$128"
    // gives scope "eth0", port "631", prefix "64" and flags "128". A value cannot contain a
    // delimiter itself, so "%eth0:1" is scope "eth0" and port "1".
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
            // An empty value makes no entry, so a bare "#" counts as no port. When a key comes
            // twice, the later value that is not empty wins.
            if (!value.empty()) {
                parts[key] = value;
            }
            value.clear();
        }
        key = next;
    }
    // The last part has no delimiter behind it to store it, so that happens after the loop.
    if (key && !value.empty()) {
        parts[key] = value;
    }
    return parts;
}

std::optional<GWNetworkAddressTextParts> GWNetworkAddress::_parseCompleteString(std::string_view string)
{
    GWNetworkAddressTextParts parts;
    // This must come before the search for a dot, because a path such as "/run/kestrova.sock"
    // contains one. The whole text is the path, with no extra parts.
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
        // For "[fe80::1]:631" the bracket closes at index 8, so the address is the 7 characters
        // from index 1 on, and ":631" is left for the extra parts.
        parts.addr = std::string(string.substr(1, close - 1));
        parts.extra = _parseExtraParts(string.substr(close + 1));
        parts.type = GWNetworkAddressTypeIPv6;
        return parts;
    }
    // Without brackets a colon always belongs to the address: in "fe80::1:631" the 631 is the last
    // group, not a port.
    parts.addr = _collectHexValues(string);
    // This must match the linkLayerShape test in parseIPv6, or the short way and this one would
    // give different types for the same text. Extra parts are not read for link-layer texts.
    if (parts.addr.find("::") == std::string::npos && split(parts.addr, ':').size() == 6) {
        parts.type = GWNetworkAddressTypeLink;
        return parts;
    }
    parts.extra = _parseExtraParts(string.substr(parts.addr.size()));
    // Texts that are no address at all also end here: "hello" collects nothing, and the empty
    // address text is then refused by parseIPv6.
    parts.type = GWNetworkAddressTypeIPv6;
    return parts;
}
