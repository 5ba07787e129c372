#include "KVIPPPacketEncoding.h"

#include "KVIPPPacketAccess.h"
#include "KVIPPWriteStream.h"

namespace {

using Entry = KVIPPPacket::Entry;
using Access = KVIPPPacketAccess;

// The octets of the common values, at a cursor with room for them: a
// two-octet length and a text known to be encodable, a four-octet integer,
// an additional value's tag and empty name.
inline uint8_t* putText(uint8_t* p, std::string_view text)
{
    p[0] = static_cast<uint8_t>(text.size() >> 8);
    p[1] = static_cast<uint8_t>(text.size());
    Access::copy(p + 2, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return p + 2 + text.size();
}
inline uint8_t* putInteger(uint8_t* p, int64_t value)
{
    const uint32_t n = static_cast<uint32_t>(value);
    p[0] = 0;
    p[1] = 4;
    p[2] = static_cast<uint8_t>(n >> 24);
    p[3] = static_cast<uint8_t>(n >> 16);
    p[4] = static_cast<uint8_t>(n >> 8);
    p[5] = static_cast<uint8_t>(n);
    return p + 6;
}
inline uint8_t* putValueHeader(uint8_t* p, int32_t tag)
{
    p[0] = static_cast<uint8_t>(tag);
    p[1] = 0;
    p[2] = 0;
    return p + 3;
}

void writeValue(const KVIPPValue& value, int32_t tag, KVIPPWriteStream& stream, bool known);

// The values of an attribute, each behind its header: the first one follows
// the attribute's own tag and name unless every value wants one (collection
// members, whose name travels as a value of its own).
void writeValues(const KVIPPValueList& values, int32_t tag, KVIPPWriteStream& stream, bool known,
                 bool headerBeforeFirst);

void prefetchCollections(const KVIPPValueList& values, size_t i)
{
    // A list of collections (a media database) is a chain of separate
    // objects: fetch the collections ahead in stages, each stage one step
    // further down the chain, so that the waits overlap.
    const size_t n = values.size();
    if (i + 4 < n)
        __builtin_prefetch(values[i + 4].collectionValue().get());
    if (i + 3 < n)
        __builtin_prefetch(Access::entries(*values[i + 3].collectionValue()).data());
    if (i + 2 < n)
        for (const auto& member : Access::entries(*values[i + 2].collectionValue())) {
            __builtin_prefetch(member.get());
            __builtin_prefetch(reinterpret_cast<const char*>(member.get()) + 64);
        }
    if (i + 1 < n)
        for (const auto& member : Access::entries(*values[i + 1].collectionValue())) {
            if (member->key())
                __builtin_prefetch(member->key()->data());
            if (member->values().empty())
                continue;
            const KVIPPValue& first = member->values().front();
            if (first.isCollection()) {
                __builtin_prefetch(first.collectionValue().get());
                __builtin_prefetch(Access::entries(*first.collectionValue()).data());
            } else if (first.isText()) {
                __builtin_prefetch(first.textValue().data());
            }
        }
}

void prefetchAhead(const std::vector<Entry>& entries, size_t i)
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

// A text as a value: refused texts (invalid UTF-8, too long) still leave a
// well-formed, empty value so that the message stays readable.
inline void writeText(std::string_view text, KVIPPWriteStream& stream, bool known)
{
    if (known)
        putText(Access::room(stream, 2 + text.size()), text);
    else if (!stream.writeLengthPrefixedString(text))
        stream.writeUInt16(0);
}

// Written as UTC.
void writeDate(KVIPPDate secondsSince1970, KVIPPWriteStream& stream)
{
    KVIPPCivilTime utc = KVIPPCivilTimeFromSeconds(secondsSince1970);
    uint8_t* p = Access::room(stream, 13);
    p[0] = 0;
    p[1] = 11;
    p[2] = static_cast<uint8_t>(utc.year >> 8);
    p[3] = static_cast<uint8_t>(utc.year);
    p[4] = static_cast<uint8_t>(utc.month);
    p[5] = static_cast<uint8_t>(utc.day);
    p[6] = static_cast<uint8_t>(utc.hour);
    p[7] = static_cast<uint8_t>(utc.minute);
    p[8] = static_cast<uint8_t>(utc.second);
    p[9] = 0;
    p[10] = '+';
    p[11] = 0;
    p[12] = 0;
}

void writeCollection(const KVIPPPacket* collection, KVIPPWriteStream& stream)
{
    stream.writeUInt16(0);
    if (collection) {
        const auto& members = Access::entries(*collection);
        for (size_t i = 0; i < members.size(); ++i) {
            if (i + 2 < members.size()) {
                __builtin_prefetch(members[i + 2].get());
                __builtin_prefetch(reinterpret_cast<const char*>(members[i + 2].get()) + 64);
            }
            const KVIPPAttribute& member = *members[i];
            if (member.isGroupSeparator())
                continue;
            // Readers refuse a member without a name and cannot parse one
            // without values (the next member's header would be read as its
            // value): such members are left out, as attributes without values
            // are.
            if (member.values().empty() || !member.key() || member.key()->empty())
                continue;
            const bool known = Access::isKnownEncodable(member);
            if (!known && !KVIPPIsEncodableString(*member.key()))
                continue;
            putValueHeader(Access::room(stream, 3), kIPPTagMemberAttrName);
            writeText(*member.key(), stream, known);
            writeValues(member.values(), member.tag(), stream, known, true);
        }
    }
    uint8_t* p = Access::room(stream, 5);
    p[0] = kIPPTagEndCollection;
    p[1] = p[2] = p[3] = p[4] = 0;
}

// The one writer of values: the length and the octets of one value under
// the tag.
inline void writeValue(const KVIPPValue& value, int32_t tag, KVIPPWriteStream& stream, bool known)
{
    switch (static_cast<KVIPPValueTag>(tag)) {
    case KVIPPValueTag::TextWithoutLanguage:
    case KVIPPValueTag::NameWithoutLanguage:
    case KVIPPValueTag::Keyword:
    case KVIPPValueTag::URI:
    case KVIPPValueTag::URIScheme:
    case KVIPPValueTag::Charset:
    case KVIPPValueTag::NaturalLanguage:
    case KVIPPValueTag::MimeMediaType:
        writeText(value.textValue(), stream, known);
        return;
    case KVIPPValueTag::Integer:
    case KVIPPValueTag::Enum:
        putInteger(Access::room(stream, 6), value.integerValue());
        return;
    case KVIPPValueTag::Boolean:
        stream.writeUInt16(1);
        stream.writeUInt8(value.booleanValue() ? 1 : 0);
        return;
    case KVIPPValueTag::OctetString: {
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
    case KVIPPValueTag::DateTime:
        writeDate(value.dateValue(), stream);
        return;
    case KVIPPValueTag::Resolution: {
        const auto& r = value.resolutionValue();
        stream.writeUInt16(9);
        stream.writeUInt32(static_cast<uint32_t>(r.x()));
        stream.writeUInt32(static_cast<uint32_t>(r.y()));
        stream.writeUInt8(static_cast<uint8_t>(r.units()));
        return;
    }
    case KVIPPValueTag::RangeOfInteger: {
        const auto& r = value.rangeValue();
        stream.writeUInt16(8);
        stream.writeUInt32(static_cast<uint32_t>(r.min()));
        stream.writeUInt32(static_cast<uint32_t>(r.max()));
        return;
    }
    case KVIPPValueTag::BeginCollection:
        writeCollection(value.collectionValue().get(), stream);
        return;
    case KVIPPValueTag::TextWithLanguage:
    case KVIPPValueTag::NameWithLanguage: {
        const auto& n = value.nameWithLanguageValue();
        std::string_view language = n.language() ? std::string_view(*n.language()) : std::string_view();
        std::string_view name = n.name() ? std::string_view(*n.name()) : std::string_view();
        if (!known && !KVIPPIsEncodableString(language))
            language = {};
        if (!known && !KVIPPIsEncodableString(name))
            name = {};
        // The value-length covers both strings and their lengths: where they
        // do not fit together, the name goes empty (and the language too, if
        // it alone is too long), as a text too long does, rather than leave a
        // length no reader takes or one cut to its low bits.
        if (4 + language.size() + name.size() > 0x7FFF)
            name = {};
        if (4 + language.size() > 0x7FFF)
            language = {};
        stream.writeUInt16(static_cast<uint16_t>(4 + language.size() + name.size()));
        Access::writeTrustedString(stream, language);
        Access::writeTrustedString(stream, name);
        return;
    }
    default:
        if (KVIPPTagIsOutOfBand(tag))
            stream.writeUInt16(0);
        return;
    }
}

void writeValues(const KVIPPValueList& values, int32_t tag, KVIPPWriteStream& stream, bool known,
                 bool headerBeforeFirst)
{
    const bool collections = tag == kIPPTagBeginCollection;
    for (size_t i = 0; i < values.size(); ++i) {
        if (collections)
            prefetchCollections(values, i);
        if (i > 0 || headerBeforeFirst)
            putValueHeader(Access::room(stream, 3), tag);
        writeValue(values[i], tag, stream, known);
    }
}

void writeAttribute(const KVIPPAttribute& attribute, KVIPPWriteStream& stream)
{
    // An attribute without values has no encoding (every attribute on the
    // wire has at least one value): it is left out rather than written as a
    // tag and name that no reader could parse. Nor has one without a name:
    // a name length of 0 marks another value of the attribute before, so
    // its values would join that attribute when read back.
    if (attribute.values().empty() || !attribute.key() || attribute.key()->empty())
        return;
    const bool known = Access::isKnownEncodable(attribute);
    // A name that cannot be written would leave an empty name-length, which
    // readers take for another value of the attribute before: such an
    // attribute is left out.
    if (!known && !KVIPPIsEncodableString(*attribute.key()))
        return;
    const int32_t tag = attribute.tag();
    const auto& values = attribute.values();
    // Texts and integers, most of any message, are sized first and then
    // written through a local cursor, which the compiler keeps in a register.
    const bool texts = known && KVIPPTagIsText(tag);
    if (texts || tag == kIPPTagInteger || tag == kIPPTagEnum) {
        const std::string& key = *attribute.key();
        size_t total = 3 + key.size() + (values.size() - 1) * 3;
        if (texts)
            for (const auto& v : values)
                total += 2 + v.textValue().size();
        else
            total += values.size() * 6;
        uint8_t* p = Access::room(stream, total);
        *p++ = static_cast<uint8_t>(tag);
        p = putText(p, key);
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0)
                p = putValueHeader(p, tag);
            p = texts ? putText(p, values[i].textValue()) : putInteger(p, values[i].integerValue());
        }
        return;
    }
    stream.writeUInt8(static_cast<uint8_t>(attribute.tag()));
    Access::writeTrustedString(stream, *attribute.key());
    writeValues(attribute.values(), attribute.tag(), stream, known, false);
}

}  // namespace

std::optional<std::vector<uint8_t>> KVIPPPacketEncoding::dataRepresentationWithPayload(const KVIPPPacket& packet,
                                                                                       bool withPayload)
{
    if (packet.packetType() == KVIPPPacketTypeCollection)
        return std::nullopt;
    const auto& payload = packet.payload();
    KVIPPWriteStream stream;
    stream.reserve(9 + Access::entriesEncodedLength(packet) + (withPayload && payload ? payload->size() : 0));
    stream.writeUInt8(packet.ippVersionMajor());
    stream.writeUInt8(packet.ippVersionMinor());
    stream.writeUInt16(packet.opcode());
    stream.writeUInt32(packet.requestId());
    const auto& entries = Access::entries(packet);
    const size_t count = entries.size();
    for (size_t i = 0; i < count; ++i) {
        prefetchAhead(entries, i);
        const KVIPPAttribute& entry = *entries[i];
        if (entry.isGroupSeparator())
            stream.writeUInt8(static_cast<uint8_t>(entry.group()));
        else
            writeAttribute(entry, stream);
    }
    stream.writeUInt8(kIPPTagEndOfAttributes);
    if (withPayload && payload)
        stream.writeData(*payload);
    return stream.takeData();
}
