// Encoding of a request or reply KVIPPPacket as an IPP message (RFC 8010
// section 3, collections as in RFC 3382). Texts are always written as UTF-8.

#include "KVIPPPacket.h"
#include "KVIPPWriteStream.h"
#include "KVIPPTypes.h"

#include <cmath>
#include <ctime>

namespace {

// A two-octet length and the octets of a text known to fit.
inline uint8_t* putString(uint8_t* p, std::string_view text)
{
    p[0] = static_cast<uint8_t>(text.size() >> 8);
    p[1] = static_cast<uint8_t>(text.size());
    KVIPPWriteStream::_copy(p + 2, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return p + 2 + text.size();
}

}  // namespace

inline void KVIPPPacket::_prefetchCollections(const KVIPPValueList& values, size_t i)
{
    // A list of collections (a media database) is a chain of separate
    // objects: fetch the collections ahead in stages, each stage one step
    // further down the chain, so that the waits overlap.
    const size_t n = values.size();
    if (i + 4 < n)
        __builtin_prefetch(values[i + 4].collectionValue().get());
    if (i + 3 < n)
        __builtin_prefetch(values[i + 3].collectionValue()->_attrs.data());
    if (i + 2 < n)
        for (const auto& member : values[i + 2].collectionValue()->_attrs) {
            __builtin_prefetch(member.get());
            __builtin_prefetch(reinterpret_cast<const char*>(member.get()) + 64);
        }
    if (i + 1 < n)
        for (const auto& member : values[i + 1].collectionValue()->_attrs) {
            if (member->key())
                __builtin_prefetch(member->key()->data());
            if (member->values().empty())
                continue;
            const KVIPPValue& first = member->values().front();
            if (first.isCollection()) {
                __builtin_prefetch(first.collectionValue().get());
                __builtin_prefetch(first.collectionValue()->_attrs.data());
            } else if (first.isText()) {
                __builtin_prefetch(first.textValue().data());
            }
        }
}

inline void KVIPPPacket::_prefetchAhead(const std::vector<Entry>& entries, size_t i)
{
    // Entries are separate objects: ask for the next ones while this one is
    // written, which hides most of the wait for memory on large messages.
    if (i + 8 < entries.size()) {
        // An attribute spans two cache lines.
        const char* attribute = reinterpret_cast<const char*>(entries[i + 8].get());
        __builtin_prefetch(attribute);
        __builtin_prefetch(attribute + 64);
    }
    if (i + 4 < entries.size()) {
        const KVIPPAttribute& next = *entries[i + 4];
        __builtin_prefetch(next.values().data());
        if (next.key())
            __builtin_prefetch(next.key()->data());
    }
    if (i + 2 < entries.size()) {
        for (const auto& value : entries[i + 2]->values()) {
            if (!value.isText())
                break;
            __builtin_prefetch(value.textValue().data());
        }
    }
}

std::optional<std::vector<uint8_t>> KVIPPPacket::dataRepresentationWithPayload(bool withPayload) const
{
    if (_packetType == KVIPPPacketTypeCollection)
        return std::nullopt;
    KVIPPWriteStream stream;
    stream.reserve(9 + _entriesEncodedLength + (withPayload && _payload ? _payload->size() : 0));
    _writeDataRepresentationToStream(stream, withPayload);
    return stream.takeData();
}

void KVIPPPacket::_writeDataRepresentationToStream(KVIPPWriteStream& stream, bool withPayload) const
{
    stream.writeUInt8(_ippVersionMajor);
    stream.writeUInt8(_ippVersionMinor);
    stream.writeUInt16(_opcode);
    stream.writeUInt32(_requestId);
    const size_t count = _attrs.size();
    for (size_t i = 0; i < count; ++i) {
        _prefetchAhead(_attrs, i);
        const KVIPPAttribute& entry = *_attrs[i];
        if (entry.tag() == 0)
            stream.writeUInt8(static_cast<uint8_t>(entry.group()));
        else
            _writeAttribute(entry, stream);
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
    const int32_t tag = attribute.tag();
    const bool known = attribute._isKnownEncodable();
    const auto& values = attribute.values();
    // The common syntaxes are sized first and then filled through a local
    // cursor, which the compiler keeps in a register.
    const bool texts = known && KVIPPTagIsText(tag);
    const bool integers = known && (tag == kIPPTagInteger || tag == kIPPTagEnum);
    if ((texts || integers) && attribute.key()) {
        const std::string& key = *attribute.key();
        size_t total = 3 + key.size() + (values.size() - 1) * 3;
        if (texts)
            for (const auto& v : values)
                total += 2 + v.textValue().size();
        else
            total += values.size() * 6;
        uint8_t* p = stream._room(total);
        *p++ = static_cast<uint8_t>(tag);
        p = putString(p, key);
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                p[0] = static_cast<uint8_t>(tag);
                p[1] = 0;
                p[2] = 0;
                p += 3;
            }
            if (texts) {
                p = putString(p, values[i].textValue());
            } else {
                uint32_t n = static_cast<uint32_t>(values[i].integerValue());
                p[0] = 0;
                p[1] = 4;
                p[2] = static_cast<uint8_t>(n >> 24);
                p[3] = static_cast<uint8_t>(n >> 16);
                p[4] = static_cast<uint8_t>(n >> 8);
                p[5] = static_cast<uint8_t>(n);
                p += 6;
            }
        }
        return;
    }
    // A name that cannot be written would leave an empty name-length, which
    // readers take for another value of the attribute before: such an
    // attribute is left out.
    if (!known && attribute.key() && !KVIPPIsEncodableString(*attribute.key()))
        return;
    stream.writeUInt8(static_cast<uint8_t>(tag));
    if (!attribute.key())
        stream.writeUInt16(0);
    else
        stream._writeTrustedString(*attribute.key());
    const bool collections = tag == kIPPTagBeginCollection;
    for (size_t i = 0; i < values.size(); ++i) {
        if (collections)
            _prefetchCollections(values, i);
        if (i > 0) {
            stream.writeUInt8(static_cast<uint8_t>(tag));
            stream.writeUInt16(0);
        }
        _writeValue(values[i], tag, stream, known);
    }
}

void KVIPPPacket::_writeValues(const KVIPPValueList& values, int32_t tag, KVIPPWriteStream& stream)
{
    // The same as the loop in _writeAttribute, for values whose texts are
    // not known to be encodable.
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
    int64_t seconds = static_cast<int64_t>(std::trunc(secondsSince1970));
    KVIPPCivilTime utc = KVIPPCivilTimeFromSeconds(seconds);
    stream.writeUInt16(11);
    stream.writeUInt16(static_cast<uint16_t>(utc.year));
    stream.writeUInt8(static_cast<uint8_t>(utc.month));
    stream.writeUInt8(static_cast<uint8_t>(utc.day));
    stream.writeUInt8(static_cast<uint8_t>(utc.hour));
    stream.writeUInt8(static_cast<uint8_t>(utc.minute));
    stream.writeUInt8(static_cast<uint8_t>(utc.second));
    stream.writeUInt8(0);
    stream.writeUInt8('+');
    stream.writeUInt8(0);
    stream.writeUInt8(0);
}

// A text as a value: refused texts (invalid UTF-8, too long) still leave a
// well-formed, empty value so that the message stays readable.
void writeText(std::string_view text, KVIPPWriteStream& stream, bool known)
{
    if (known)
        stream._writeTrustedString(text);
    else if (!stream.writeLengthPrefixedString(text))
        stream.writeUInt16(0);
}


}  // namespace

void KVIPPPacket::_writeValue(const KVIPPValue& value, int32_t tag, KVIPPWriteStream& stream)
{
    _writeValue(value, tag, stream, false);
}

void KVIPPPacket::_writeValue(const KVIPPValue& value, int32_t tag, KVIPPWriteStream& stream, bool known)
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
        // Like a text too long to read back: an empty value keeps the
        // message readable, where a cut length would not.
        const auto& bytes = value.octetsValue();
        if (bytes.size() > 0x7FFF) {
            stream.writeUInt16(0);
            return;
        }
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
            const auto& members = collection->_attrs;
            for (size_t i = 0; i < members.size(); ++i) {
                if (i + 2 < members.size()) {
                    __builtin_prefetch(members[i + 2].get());
                    __builtin_prefetch(reinterpret_cast<const char*>(members[i + 2].get()) + 64);
                }
                const auto& member = members[i];
                if (member->tag() == 0)
                    continue;
                // Readers refuse a member without a name and cannot parse one
                // without values (the next member's header would be read as
                // its value): such members are left out, as attributes
                // without values are.
                if (member->values().empty() || !member->key() || member->key()->empty())
                    continue;
                const bool memberKnown = member->_isKnownEncodable();
                const int32_t memberTag = member->tag();
                if (!memberKnown && !KVIPPIsEncodableString(*member->key()))
                    continue;
                stream._writeAdditionalValueHeader(kIPPTagMemberAttrName);
                writeText(*member->key(), stream, memberKnown);
                for (const auto& memberValue : member->values()) {
                    stream._writeAdditionalValueHeader(static_cast<uint8_t>(memberTag));
                    if (memberTag == kIPPTagInteger || memberTag == kIPPTagEnum) {
                        stream.writeUInt16(4);
                        stream.writeUInt32(static_cast<uint32_t>(memberValue.integerValue()));
                    } else if (memberKnown && KVIPPTagIsText(memberTag)) {
                        stream._writeTrustedString(memberValue.textValue());
                    } else {
                        _writeValue(memberValue, memberTag, stream, memberKnown);
                    }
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
        std::string_view language = n.language() ? std::string_view(*n.language()) : std::string_view();
        std::string_view name = n.name() ? std::string_view(*n.name()) : std::string_view();
        if (!known && !KVIPPIsEncodableString(language))
            language = {};
        if (!known && !KVIPPIsEncodableString(name))
            name = {};
        stream.writeUInt16(static_cast<uint16_t>(4 + language.size() + name.size()));
        stream._writeTrustedString(language);
        stream._writeTrustedString(name);
        return;
    }
    case kIPPTagTextWithoutLanguage: case kIPPTagNameWithoutLanguage: case kIPPTagKeyword: case kIPPTagURI:
    case kIPPTagURIScheme: case kIPPTagCharset: case kIPPTagNaturalLanguage: case kIPPTagMimeMediaType:
        writeText(value.textValue(), stream, known);
        return;
    default:
        return;
    }
}
