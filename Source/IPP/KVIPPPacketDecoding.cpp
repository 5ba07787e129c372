// Decoding of the IPP message encoding (RFC 8010 section 3, collections as
// in RFC 3382) into a KVIPPPacket.

#include "KVIPPPacket.h"
#include "KVIPPReadStream.h"

#include "GWLogger.h"

#include <algorithm>
#include <ctime>

namespace {

// Collections nested deeper than this are refused, so that a hostile message
// cannot exhaust the stack; real messages nest two or three levels.
constexpr int kMaximumNestingDepth = 64;

bool isSecretName(std::string_view name)
{
    return name == "job-password" || name == "document-password" || name == "auth-info";
}

// The input as failure lines show it. Descriptions never show passwords,
// auth-info or the passwords of URIs, so neither may a dump of the octets:
// walking the same framing as the decoder (tag, name, value), the values of
// those attributes are overwritten with asterisks. Where the framing breaks
// off, the value that runs past the end is masked as far as it goes.
std::vector<uint8_t> maskedInput(const uint8_t* bytes, size_t length)
{
    std::vector<uint8_t> copy(bytes, bytes + length);
    std::string name;
    std::vector<std::string> enclosing;
    size_t i = 8;
    while (i < length) {
        uint8_t tag = copy[i];
        if (tag == kIPPTagEndOfAttributes)
            break;  // the document data follows
        if (tag < 0x10) {
            ++i;
            continue;
        }
        if (length - i < 3)
            break;
        // As the decoder does: a name too long to read leaves the value right
        // behind its length octets, and a name that is empty, or not
        // US-ASCII, gives way to the enclosing one (the member name inside a
        // collection), so the value is masked under that name.
        size_t nameLength = (copy[i + 1] << 8) | copy[i + 2];
        size_t v = i + 3;
        if (nameLength < 0x8000 && nameLength <= length - v) {
            const auto* nameStart = copy.data() + v;
            v += nameLength;
            if (nameLength && std::none_of(nameStart, nameStart + nameLength, [](uint8_t c) { return c >= 0x80; }))
                name.assign(nameStart, nameStart + nameLength);
        }
        if (v + 2 > length)
            break;
        size_t valueLength = (copy[v] << 8) | copy[v + 1];
        size_t start = v + 2;
        size_t end = std::min(length, start + valueLength);
        auto* value = copy.data() + start;
        if (tag == kIPPTagMemberAttrName) {
            name.assign(value, value + (end - start));
        } else if (isSecretName(name)) {
            std::fill(value, value + (end - start), static_cast<uint8_t>('*'));
        } else if (tag == kIPPTagURI) {
            std::string text(value, value + (end - start));
            std::string masked = KVURLStringMaskingPassword(text);
            if (masked.size() == text.size())
                std::copy(masked.begin(), masked.end(), value);
            else if (masked != text)
                std::fill(value, value + (end - start), static_cast<uint8_t>('*'));
        }
        if (tag == kIPPTagBeginCollection) {
            enclosing.push_back(name);
        } else if (tag == kIPPTagEndCollection && !enclosing.empty()) {
            name = enclosing.back();
            enclosing.pop_back();
        }
        i = start + valueLength;
    }
    return copy;
}

KVIPPError invalidPacket(const char* format, const uint8_t* bytes, size_t length)
{
    std::vector<uint8_t> shown = maskedInput(bytes, length);
    GWLog(kGWLogLevelError, nullptr, format, KVIPPOctetsDescription(shown.data(), shown.size()));
    return kIPPErrorInvalidPacket;
}

bool isDelimiterTag(uint8_t tag)
{
    return tag == 0x01 || tag == 0x02 || (tag >= 0x04 && tag <= 0x07);
}

// RFC 2579 DateAndTime: calendar fields in the local time of the sender and
// its offset from UTC.
double decodeDate(const std::vector<uint8_t>& d)
{
    int64_t t = KVIPPSecondsFromCivilTime((d[0] << 8) | d[1], d[2], d[3], d[4], d[5], d[6]);
    int64_t offset = static_cast<int64_t>(d[9]) * 3600 + static_cast<int64_t>(d[10]) * 60;
    int64_t instant = d[8] == '-' ? t + offset : t - offset;
    return static_cast<double>(instant);
}

bool readFixedLength(KVIPPReadStream& stream, uint16_t expected)
{
    uint16_t length = 0;
    return stream.readUInt16(&length) && length == expected;
}

}  // namespace

std::shared_ptr<KVIPPPacket> KVIPPPacket::packetWithDataRepresentation(const std::vector<uint8_t>& data, bool isReply,
                                                                       KVIPPError* error)
{
    return packetWithDataRepresentation(data.data(), data.size(), isReply, error);
}

std::shared_ptr<KVIPPPacket> KVIPPPacket::packetWithDataRepresentation(const uint8_t* bytes, size_t length,
                                                                       bool isReply, KVIPPError* error)
{
    auto packet = std::make_shared<KVIPPPacket>();
    packet->_setPacketType(isReply ? KVIPPPacketTypeReply : KVIPPPacketTypeRequest);
    KVIPPError result = packet->_readDataRepresentation(bytes, length);
    if (error)
        *error = result;
    return packet;
}

KVIPPError KVIPPPacket::_readDataRepresentation(const uint8_t* bytes, size_t length)
{
    KVIPPReadStream stream(bytes, length);

    uint8_t major = 0, minor = 0;
    uint16_t opcode = 0;
    uint32_t requestId = 0;
    if (!stream.readUInt8(&major))
        return invalidPacket("returning kIPPErrorInvalidPacket<1> for %@", bytes, length);
    _ippVersionMajor = major;
    if (!stream.readUInt8(&minor))
        return invalidPacket("returning kIPPErrorInvalidPacket<2> for %@", bytes, length);
    _ippVersionMinor = minor;
    if (!stream.readUInt16(&opcode))
        return invalidPacket("returning kIPPErrorInvalidPacket<3> for %@", bytes, length);
    _opcode = opcode;
    if (!stream.readUInt32(&requestId))
        return invalidPacket("returning kIPPErrorInvalidPacket<4> for %@", bytes, length);
    _requestId = requestId;

    if ((major == 0 && minor == 0) || major > 3)
        return kIPPErrorVersionNotSupported;

    // Control files hold a few dozen attributes: spare the first regrowths.
    _attrs.reserve(64);
    _index.reserve(std::min<size_t>(64, length / 16));

    static const std::string topLevelName;
    for (;;) {
        uint8_t tag = 0;
        if (!stream.readUInt8(&tag))
            return kIPPErrorNone;  // ends at an attribute boundary: accepted as it is
        if (isDelimiterTag(tag)) {
            _currentGroup = tag;
            _addGroupSeparator(tag);
            continue;
        }
        if (tag == kIPPTagEndOfAttributes)
            break;
        stream.rewind(1);
        Entry attribute = _readAttributeFromStream(stream, topLevelName);
        if (!attribute)
            return invalidPacket("returning kIPPErrorInvalidPacket<6> for %@", bytes, length);
        if (*attribute->key() == "attributes-charset") {
            if (attribute->values().size() != 1)
                return invalidPacket("returning kIPPErrorInvalidPacket<5> for %@", bytes, length);
            const KVIPPValue& charset = attribute->values().front();
            if (!charset.isText())
                return kIPPErrorCharacterSetNotSupported;
            const std::string& name = charset.textValue();
            if (name == "utf-8")
                _textAndNameEncoding = KVIPPTextEncoding::UTF8;
            else if (name == "us-ascii")
                _textAndNameEncoding = KVIPPTextEncoding::USASCII;
            else if (name == "iso-8859-1")
                _textAndNameEncoding = KVIPPTextEncoding::ISOLatin1;
            else
                return kIPPErrorCharacterSetNotSupported;
        }
    }

    // RFC 8011: the operation attributes group opens with the charset and
    // then the natural language.
    if (_attrs.size() < 3 || _attrs[0]->tag() != 0)
        return kIPPErrorNonCompliantPacket;
    const KVIPPAttribute& charset = *_attrs[1];
    const KVIPPAttribute& language = *_attrs[2];
    if (charset.group() != kIPPGroupOperation || charset.tag() != kIPPTagCharset
        || charset.key() != "attributes-charset")
        return kIPPErrorNonCompliantPacket;
    if (language.group() != kIPPGroupOperation || language.tag() != kIPPTagNaturalLanguage
        || language.key() != "attributes-natural-language")
        return kIPPErrorNonCompliantPacket;

    if (stream.offset() < length)
        _payload = stream.remainingData();
    return kIPPErrorNone;
}

KVIPPPacket::Entry KVIPPPacket::_readAttributeFromStream(KVIPPReadStream& stream, const std::string& parentName)
{
    uint8_t tag = 0;
    if (!stream.readUInt8(&tag))
        return nullptr;
    std::optional<std::string> name = stream.readUInt16PrefixedStringWithEncoding(KVIPPTextEncoding::USASCII);
    std::string key = (name && !name->empty()) ? std::move(*name) : parentName;

    KVIPPValueList values;
    for (;;) {
        std::optional<KVIPPValue> value = _readValueWithKey(key, tag, stream);
        if (!value)
            return nullptr;
        values.push_back(std::move(*value));

        uint8_t next = 0;
        if (!stream.readUInt8(&next))
            return nullptr;
        if (next < 0x10) {
            stream.rewind(1);
            break;
        }
        uint16_t nameLength = 0;
        if (!stream.readUInt16(&nameLength))
            return nullptr;
        if (nameLength != 0 || next == kIPPTagEndCollection || next == kIPPTagMemberAttrName) {
            stream.rewind(3);
            break;
        }
        // An additional value: decoded with the first value's tag, since an
        // attribute holds one tag; its own tag octet is passed over.
    }
    return _addDecodedValues(std::move(values), std::move(key), tag);
}

std::optional<KVIPPValue> KVIPPPacket::_readValueWithKey(const std::string& key, int32_t tag, KVIPPReadStream& stream)
{
    (void)key;
    switch (tag) {
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x15: case 0x16: case 0x17:
        (void)stream.readUInt16PrefixedData();
        return KVIPPValue::null();

    case kIPPTagInteger:
    case kIPPTagEnum: {
        uint32_t number = 0;
        if (!readFixedLength(stream, 4) || !stream.readUInt32(&number))
            return std::nullopt;
        return KVIPPValue::integer(static_cast<int32_t>(number));
    }

    case kIPPTagBoolean: {
        uint8_t octet = 0;
        if (!readFixedLength(stream, 1) || !stream.readUInt8(&octet) || octet > 1)
            return std::nullopt;
        return KVIPPValue::boolean(octet == 1);
    }

    case kIPPTagOctetString: {
        auto data = stream.readUInt16PrefixedData();
        if (!data)
            return std::nullopt;
        return KVIPPValue::octets(std::move(*data));
    }

    case kIPPTagDateTime: {
        auto data = stream.readUInt16PrefixedData();
        if (!data || data->size() != 11)
            return std::nullopt;
        return KVIPPValue::date(decodeDate(*data));
    }

    case kIPPTagResolution: {
        uint32_t x = 0, y = 0;
        uint8_t units = 0;
        if (!readFixedLength(stream, 9) || !stream.readUInt32(&x) || !stream.readUInt32(&y) || !stream.readUInt8(&units))
            return std::nullopt;
        return KVIPPValue::resolution(KVIPPResolution(static_cast<int32_t>(x), static_cast<int32_t>(y), units));
    }

    case kIPPTagRangeOfInteger: {
        uint32_t lower = 0, upper = 0;
        if (!readFixedLength(stream, 8) || !stream.readUInt32(&lower) || !stream.readUInt32(&upper))
            return std::nullopt;
        return KVIPPValue::range(KVIPPRange(static_cast<int32_t>(lower), static_cast<int32_t>(upper)));
    }

    case kIPPTagBeginCollection: {
        if (_nestingDepth >= kMaximumNestingDepth)
            return std::nullopt;
        (void)stream.readUInt16PrefixedData();
        // What mutableCollection makes (version 1.1), built in place: the
        // stored value is then this packet itself rather than a copy of it.
        auto collection = std::make_shared<KVIPPPacket>();
        collection->_ippVersionMajor = 1;
        collection->_ippVersionMinor = 1;
        collection->_packetType = KVIPPPacketTypeCollection;
        collection->_nestingDepth = _nestingDepth + 1;
        for (;;) {
            uint8_t octet = 0;
            if (!stream.readUInt8(&octet))
                return std::nullopt;
            if (octet == kIPPTagEndCollection) {
                if (!stream.readUInt16PrefixedData() || !stream.readUInt16PrefixedData())
                    return std::nullopt;
                return KVIPPValue::collection(std::move(collection));
            }
            if (octet == kIPPTagMemberAttrName) {
                if (!stream.readUInt16PrefixedData())
                    return std::nullopt;
                auto memberName = stream.readUInt16PrefixedStringWithEncoding(KVIPPTextEncoding::USASCII);
                if (!memberName || memberName->empty())
                    return std::nullopt;
                // Members are read by the collection, with its own encoding.
                if (!collection->_readAttributeFromStream(stream, *memberName))
                    return std::nullopt;
            }
        }
    }

    case kIPPTagTextWithLanguage:
    case kIPPTagNameWithLanguage: {
        if (!stream.readUInt16(nullptr))
            return std::nullopt;
        auto language = stream.readUInt16PrefixedStringWithEncoding(KVIPPTextEncoding::USASCII);
        if (!language)
            return std::nullopt;
        auto name = stream.readUInt16PrefixedStringWithEncoding(_textAndNameEncoding);
        if (!name)
            return std::nullopt;
        return KVIPPValue::nameWithLanguage(KVIPPNameWithLanguage(std::move(name), std::move(language)));
    }

    case kIPPTagTextWithoutLanguage:
    case kIPPTagNameWithoutLanguage: {
        auto text = stream.readUInt16PrefixedStringWithEncoding(_textAndNameEncoding);
        if (!text)
            return std::nullopt;
        return KVIPPValue::text(std::move(*text));
    }

    case kIPPTagKeyword: case kIPPTagURI: case kIPPTagURIScheme: case kIPPTagCharset:
    case kIPPTagNaturalLanguage: case kIPPTagMimeMediaType: {
        auto text = stream.readUInt16PrefixedStringWithEncoding(KVIPPTextEncoding::USASCII);
        if (!text)
            return std::nullopt;
        return KVIPPValue::text(std::move(*text));
    }

    default:
        return std::nullopt;
    }
}
