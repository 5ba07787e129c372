// Encoding of a request or reply KVIPPPacket as an IPP message (RFC 8010
// section 3, collections as in RFC 3382). Texts are always written as UTF-8.

#include "KVIPPPacket.h"
#include "KVIPPWriteStream.h"

#include <cmath>
#include <ctime>

std::optional<std::vector<uint8_t>> KVIPPPacket::dataRepresentationWithPayload(bool withPayload) const
{
    if (_packetType == KVIPPPacketTypeCollection)
        return std::nullopt;
    KVIPPWriteStream stream;
    stream.reserve(512 + _attrs.size() * 48 + (withPayload && _payload ? _payload->size() : 0));
    _writeDataRepresentationToStream(stream, withPayload);
    return stream.takeData();
}

void KVIPPPacket::_writeDataRepresentationToStream(KVIPPWriteStream& stream, bool withPayload) const
{
    stream.writeUInt8(_ippVersionMajor);
    stream.writeUInt8(_ippVersionMinor);
    stream.writeUInt16(_opcode);
    stream.writeUInt32(_requestId);
    for (const auto& entry : _attrs) {
        if (entry->tag() == 0)
            stream.writeUInt8(static_cast<uint8_t>(entry->group()));
        else
            _writeAttribute(*entry, stream);
    }
    stream.writeUInt8(kIPPTagEndOfAttributes);
    if (withPayload && _payload)
        stream.writeData(*_payload);
}

void KVIPPPacket::_writeAttribute(const KVIPPAttribute& attribute, KVIPPWriteStream& stream)
{
    // An attribute without values has no encoding (every attribute on the
    // wire has at least one value): it is left out rather than written as a
    // tag and name that no reader could parse.
    if (attribute.values().empty())
        return;
    stream.writeUInt8(static_cast<uint8_t>(attribute.tag()));
    if (!stream.writeLengthPrefixedString(attribute.key().value_or(std::string())))
        stream.writeUInt16(0);
    _writeValues(attribute.values(), attribute.tag(), stream);
}

void KVIPPPacket::_writeValues(const std::vector<KVIPPValue>& values, int32_t tag, KVIPPWriteStream& stream)
{
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            stream.writeUInt8(static_cast<uint8_t>(tag));
            stream.writeUInt16(0);
        }
        _writeValue(values[i], tag, stream);
    }
}

namespace {

void writeDate(double secondsSince1970, KVIPPWriteStream& stream)
{
    time_t seconds = static_cast<time_t>(std::trunc(secondsSince1970));
    struct tm fields {};
    gmtime_r(&seconds, &fields);
    stream.writeUInt16(11);
    stream.writeUInt16(static_cast<uint16_t>(fields.tm_year + 1900));
    stream.writeUInt8(static_cast<uint8_t>(fields.tm_mon + 1));
    stream.writeUInt8(static_cast<uint8_t>(fields.tm_mday));
    stream.writeUInt8(static_cast<uint8_t>(fields.tm_hour));
    stream.writeUInt8(static_cast<uint8_t>(fields.tm_min));
    stream.writeUInt8(static_cast<uint8_t>(fields.tm_sec));
    stream.writeUInt8(0);
    stream.writeUInt8('+');
    stream.writeUInt8(0);
    stream.writeUInt8(0);
}

// A text as a value: refused texts (invalid UTF-8, too long) still leave a
// well-formed, empty value so that the message stays readable.
void writeText(std::string_view text, KVIPPWriteStream& stream)
{
    if (!stream.writeLengthPrefixedString(text))
        stream.writeUInt16(0);
}

}  // namespace

void KVIPPPacket::_writeValue(const KVIPPValue& value, int32_t tag, KVIPPWriteStream& stream)
{
    switch (tag) {
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x15: case 0x16: case 0x17:
        stream.writeUInt16(0);
        return;
    case kIPPTagInteger:
    case kIPPTagEnum:
        stream.writeUInt16(4);
        stream.writeUInt32(static_cast<uint32_t>(value.integerValue()));
        return;
    case kIPPTagBoolean:
        stream.writeUInt16(1);
        stream.writeUInt8(value.booleanValue() ? 1 : 0);
        return;
    case kIPPTagOctetString: {
        const auto& bytes = value.octetsValue();
        stream.writeUInt16(static_cast<uint16_t>(bytes.size()));
        stream.writeData(bytes);
        return;
    }
    case kIPPTagDateTime:
        writeDate(value.dateValue(), stream);
        return;
    case kIPPTagResolution: {
        const auto& r = value.resolutionValue();
        stream.writeUInt16(9);
        stream.writeUInt32(static_cast<uint32_t>(r.x()));
        stream.writeUInt32(static_cast<uint32_t>(r.y()));
        stream.writeUInt8(static_cast<uint8_t>(r.units()));
        return;
    }
    case kIPPTagRangeOfInteger: {
        const auto& r = value.rangeValue();
        stream.writeUInt16(8);
        stream.writeUInt32(static_cast<uint32_t>(r.min()));
        stream.writeUInt32(static_cast<uint32_t>(r.max()));
        return;
    }
    case kIPPTagBeginCollection: {
        stream.writeUInt16(0);
        if (const auto& collection = value.collectionValue()) {
            for (const auto& member : collection->_attrs) {
                if (member->tag() == 0)
                    continue;
                stream.writeUInt8(kIPPTagMemberAttrName);
                stream.writeUInt16(0);
                writeText(member->key().value_or(std::string()), stream);
                for (const auto& memberValue : member->values()) {
                    stream.writeUInt8(static_cast<uint8_t>(member->tag()));
                    stream.writeUInt16(0);
                    _writeValue(memberValue, member->tag(), stream);
                }
            }
        }
        stream.writeUInt8(kIPPTagEndCollection);
        stream.writeUInt16(0);
        stream.writeUInt16(0);
        return;
    }
    case kIPPTagTextWithLanguage:
    case kIPPTagNameWithLanguage: {
        const auto& n = value.nameWithLanguageValue();
        std::string_view language = *n.language();
        std::string_view name = *n.name();
        if (language.size() > 0x7FFF || !KVIPPIsValidUTF8(language.data(), language.size()))
            language = {};
        if (name.size() > 0x7FFF || !KVIPPIsValidUTF8(name.data(), name.size()))
            name = {};
        stream.writeUInt16(static_cast<uint16_t>(4 + language.size() + name.size()));
        writeText(language, stream);
        writeText(name, stream);
        return;
    }
    case kIPPTagTextWithoutLanguage: case kIPPTagNameWithoutLanguage: case kIPPTagKeyword: case kIPPTagURI:
    case kIPPTagURIScheme: case kIPPTagCharset: case kIPPTagNaturalLanguage: case kIPPTagMimeMediaType:
        writeText(value.textValue(), stream);
        return;
    default:
        return;
    }
}
