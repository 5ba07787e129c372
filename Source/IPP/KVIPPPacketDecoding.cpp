#include "KVIPPPacketDecoding.h"

#include "KVIPPPacketAccess.h"
#include "KVIPPReadStream.h"

#include "GWLogger.h"

#include <algorithm>
#include <atomic>
#include <type_traits>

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
        if (KVIPPTagIsDelimiter(tag)) {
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

std::atomic<uint64_t> refusedInputDumps{0};

KVIPPError invalidPacket(const char* format, const uint8_t* bytes, size_t length)
{
    // The masked copy and its description cost more than the decoding that
    // came before: they are made only when the line is going to be written.
    if (!GWLogWillWrite(kGWLogLevelError))
        return kIPPErrorInvalidPacket;
    refusedInputDumps.fetch_add(1, std::memory_order_relaxed);
    std::vector<uint8_t> shown = maskedInput(bytes, length);
    GWLog(kGWLogLevelError, nullptr, format, KVIPPOctetsDescription(shown.data(), shown.size()));
    return kIPPErrorInvalidPacket;
}

// The first and last instants whose UTC year fits the 16-bit year field:
// 0000-01-01T00:00:00Z and 65535-12-31T23:59:59Z.
constexpr int64_t kFirstWritableDate = -62167219200LL;
constexpr int64_t kLastWritableDate = 2005949145599LL;

// RFC 2579 DateAndTime: calendar fields in the local time of the sender and
// its offset from UTC. Fields out of range roll over as timegm rolls them,
// but an instant that falls outside the years the field can hold (month 0
// and day 0 of year 0, or an offset past the last year) is refused: written
// back, its year would wrap and name another instant.
std::optional<KVIPPDate> decodeDate(const std::vector<uint8_t>& d)
{
    int64_t t = KVIPPSecondsFromCivilTime((d[0] << 8) | d[1], d[2], d[3], d[4], d[5], d[6]);
    int64_t offset = static_cast<int64_t>(d[9]) * 3600 + static_cast<int64_t>(d[10]) * 60;
    int64_t instant = d[8] == '-' ? t + offset : t - offset;
    if (instant < kFirstWritableDate || instant > kLastWritableDate)
        return std::nullopt;
    return instant;
}

bool readFixedLength(KVIPPReadStream& stream, uint16_t expected)
{
    uint16_t length = 0;
    return stream.readUInt16(&length) && length == expected;
}


using Entry = KVIPPPacket::Entry;
using Access = KVIPPPacketAccess;

// One message's reading: the stream and the packets it fills (the message,
// then each collection value in turn). With kReportsSpans it also notes
// where each value lies; without, that bookkeeping is compiled out of the
// plain decoding.
template <bool kReportsSpans>
class Reader {
public:
    Reader(const uint8_t* bytes, size_t length, KVIPPValueSpans* spans = nullptr)
        : _stream(bytes, length), _bytes(bytes), _length(length), _spans(spans)
    {
    }

    KVIPPError readMessage(KVIPPPacket& packet);

private:
    KVIPPError invalid(const char* format) const { return invalidPacket(format, _bytes, _length); }
    Entry readAttribute(KVIPPPacket& packet, const std::string& parentName);
    std::optional<KVIPPValue> readValue(const KVIPPPacket& packet, int32_t tag);
    std::optional<KVIPPValue> readCollection(const KVIPPPacket& parent);
    std::optional<std::string> readText(KVIPPTextEncoding encoding)
    {
        return _stream.readUInt16PrefixedStringWithEncoding(encoding);
    }
    // Everything before the stream's offset has been decoded.
    void accountForReading()
    {
        if constexpr (kReportsSpans)
            _spans->decodedLength = _stream.offset();
    }
    size_t lengthAt(size_t offset) const { return (static_cast<size_t>(_bytes[offset]) << 8) | _bytes[offset + 1]; }
    // Where the value read from `start` (its value-length) to the stream's
    // offset lies.
    KVIPPValueSpan spanOfValue(size_t start, int32_t tag, const KVIPPValue& value) const;

    KVIPPReadStream _stream;
    const uint8_t* _bytes;
    size_t _length;
    KVIPPValueSpans* _spans;
    size_t _attributesRead = 0;
    int _depth = 0;
};

template <bool kReportsSpans>
KVIPPError Reader<kReportsSpans>::readMessage(KVIPPPacket& packet)
{
    uint8_t major = 0, minor = 0;
    uint16_t opcode = 0;
    uint32_t requestId = 0;
    if (!_stream.readUInt8(&major))
        return invalid("returning kIPPErrorInvalidPacket<1> for %@");
    packet.setIppVersionMajor(major);
    if (!_stream.readUInt8(&minor))
        return invalid("returning kIPPErrorInvalidPacket<2> for %@");
    packet.setIppVersionMinor(minor);
    if (!_stream.readUInt16(&opcode))
        return invalid("returning kIPPErrorInvalidPacket<3> for %@");
    packet.setOpcode(opcode);
    if (!_stream.readUInt32(&requestId))
        return invalid("returning kIPPErrorInvalidPacket<4> for %@");
    packet.setRequestId(requestId);

    accountForReading();
    if ((major == 0 && minor == 0) || major > 3)
        return kIPPErrorVersionNotSupported;

    // Control files hold a few dozen attributes: spare the first regrowths.
    Access::reserve(packet, 64, std::min<size_t>(64, _length / 16));

    static const std::string topLevelName;
    for (;;) {
        uint8_t tag = 0;
        if (!_stream.readUInt8(&tag))
            return kIPPErrorNone;  // ends at an attribute boundary: accepted as it is
        if (KVIPPTagIsGroup(tag)) {
            Access::setCurrentGroup(packet, tag);
            Access::addGroupSeparator(packet, tag);
            accountForReading();
            continue;
        }
        if (tag == kIPPTagEndOfAttributes) {
            accountForReading();
            break;
        }
        _stream.rewind(1);
        Entry attribute = readAttribute(packet, topLevelName);
        if (!attribute)
            return invalid("returning kIPPErrorInvalidPacket<6> for %@");
        accountForReading();
        if (*attribute->key() == "attributes-charset") {
            if (attribute->values().size() != 1)
                return invalid("returning kIPPErrorInvalidPacket<5> for %@");
            const KVIPPValue& charset = attribute->values().front();
            if (!charset.isText())
                return kIPPErrorCharacterSetNotSupported;
            const std::string& name = charset.textValue();
            if (name == "utf-8")
                Access::setTextAndNameEncoding(packet, KVIPPTextEncoding::UTF8);
            else if (name == "us-ascii")
                Access::setTextAndNameEncoding(packet, KVIPPTextEncoding::USASCII);
            else if (name == "iso-8859-1")
                Access::setTextAndNameEncoding(packet, KVIPPTextEncoding::ISOLatin1);
            else
                return kIPPErrorCharacterSetNotSupported;
        }
    }

    // RFC 8011: the operation attributes group opens with the charset and
    // then the natural language.
    if (packet.count() < 3 || !packet.entryAtIndex(0)->isGroupSeparator())
        return kIPPErrorNonCompliantPacket;
    const KVIPPAttribute& charset = *packet.entryAtIndex(1);
    const KVIPPAttribute& language = *packet.entryAtIndex(2);
    if (charset.group() != kIPPGroupOperation || charset.tag() != kIPPTagCharset
        || charset.key() != "attributes-charset")
        return kIPPErrorNonCompliantPacket;
    if (language.group() != kIPPGroupOperation || language.tag() != kIPPTagNaturalLanguage
        || language.key() != "attributes-natural-language")
        return kIPPErrorNonCompliantPacket;

    if (_stream.offset() < _length)
        packet.setPayload(_stream.remainingData());
    return kIPPErrorNone;
}

template <bool kReportsSpans>
Entry Reader<kReportsSpans>::readAttribute(KVIPPPacket& packet, const std::string& parentName)
{
    uint8_t tag = 0;
    if (!_stream.readUInt8(&tag))
        return nullptr;
    std::optional<std::string> name = readText(KVIPPTextEncoding::USASCII);
    std::string key = (name && !name->empty()) ? std::move(*name) : parentName;

    // The spans of this attribute's values; a collection's members take
    // theirs between them.
    struct NoSlots {};
    [[maybe_unused]] std::conditional_t<kReportsSpans, std::vector<size_t>, NoSlots> slots;
    [[maybe_unused]] size_t spansBefore = 0;
    [[maybe_unused]] size_t attributeNumber = 0;
    if constexpr (kReportsSpans) {
        spansBefore = _spans->values.size();
        attributeNumber = _attributesRead++;
    }
    auto fail = [&]() -> Entry {
        // A failed attribute adds nothing to the packet, and so no span.
        if constexpr (kReportsSpans)
            _spans->values.resize(spansBefore);
        return nullptr;
    };

    KVIPPValueList values;
    for (;;) {
        [[maybe_unused]] const size_t start = _stream.offset();
        if constexpr (kReportsSpans) {
            slots.push_back(_spans->values.size());
            _spans->values.emplace_back();
        }
        std::optional<KVIPPValue> value = readValue(packet, tag);
        if (!value)
            return fail();
        if constexpr (kReportsSpans) {
            KVIPPValueSpan& span = _spans->values[slots.back()];
            span = spanOfValue(start, tag, *value);
            span.index = slots.size() - 1;
        }
        values.push_back(std::move(*value));

        uint8_t next = 0;
        if (!_stream.readUInt8(&next))
            return fail();
        if (KVIPPTagIsDelimiter(next)) {
            _stream.rewind(1);
            break;
        }
        uint16_t nameLength = 0;
        if (!_stream.readUInt16(&nameLength))
            return fail();
        if (nameLength != 0 || next == kIPPTagEndCollection || next == kIPPTagMemberAttrName) {
            _stream.rewind(3);
            break;
        }
        // An additional value: decoded with the first value's tag, since an
        // attribute holds one tag; its own tag octet is passed over.
    }
    if constexpr (kReportsSpans) {
        for (size_t slot : slots) {
            KVIPPValueSpan& span = _spans->values[slot];
            span.key = key;
            span.depth = _depth;
            span.attribute = attributeNumber;
            span.valueCount = slots.size();
        }
        Entry attribute = Access::addDecodedValues(packet, std::move(values), std::move(key), tag);
        if (!attribute)
            return fail();
        return attribute;
    } else {
        return Access::addDecodedValues(packet, std::move(values), std::move(key), tag);
    }
}

template <bool kReportsSpans>
KVIPPValueSpan Reader<kReportsSpans>::spanOfValue(size_t start, int32_t tag, const KVIPPValue& value) const
{
    KVIPPValueSpan span;
    span.tag = tag;
    // A value starts past its value-length, but a null whose length could
    // not be read has none; nor has a collection whose own value's length
    // does not fit (the decoder passes over it and reads the members).
    span.offset = std::min<size_t>(start + 2, _stream.offset());
    if (value.isCollection()) {
        const size_t declared = span.offset == start + 2 ? lengthAt(start) : 0;
        span.length = declared < 0x8000 && declared <= _length - span.offset ? declared : 0;
    } else {
        span.length = _stream.offset() - span.offset;
    }
    span.textOffset = span.offset;
    if (value.isNameWithLanguage()) {
        // language-length, language, text-length, text
        const size_t textLengthAt = span.offset + 2 + lengthAt(span.offset);
        span.textOffset = textLengthAt + 2;
        span.textLength = lengthAt(textLengthAt);
    } else if (value.isText() || value.isOctets()) {
        span.textLength = span.length;
    }
    return span;
}

template <bool kReportsSpans>
std::optional<KVIPPValue> Reader<kReportsSpans>::readValue(const KVIPPPacket& packet, int32_t tag)
{
    switch (static_cast<KVIPPValueTag>(tag)) {
    case KVIPPValueTag::Integer:
    case KVIPPValueTag::Enum: {
        uint32_t number = 0;
        if (!readFixedLength(_stream, 4) || !_stream.readUInt32(&number))
            return std::nullopt;
        return KVIPPValue::integer(static_cast<int32_t>(number));
    }

    case KVIPPValueTag::Boolean: {
        uint8_t octet = 0;
        if (!readFixedLength(_stream, 1) || !_stream.readUInt8(&octet) || octet > 1)
            return std::nullopt;
        return KVIPPValue::boolean(octet == 1);
    }

    case KVIPPValueTag::OctetString: {
        auto data = _stream.readUInt16PrefixedData();
        if (!data)
            return std::nullopt;
        return KVIPPValue::octets(std::move(*data));
    }

    case KVIPPValueTag::DateTime: {
        auto data = _stream.readUInt16PrefixedData();
        if (!data || data->size() != 11)
            return std::nullopt;
        std::optional<KVIPPDate> instant = decodeDate(*data);
        if (!instant)
            return std::nullopt;
        return KVIPPValue::date(static_cast<double>(*instant));
    }

    case KVIPPValueTag::Resolution: {
        uint32_t x = 0, y = 0;
        uint8_t units = 0;
        if (!readFixedLength(_stream, 9) || !_stream.readUInt32(&x) || !_stream.readUInt32(&y)
            || !_stream.readUInt8(&units))
            return std::nullopt;
        return KVIPPValue::resolution(KVIPPResolution(static_cast<int32_t>(x), static_cast<int32_t>(y), units));
    }

    case KVIPPValueTag::RangeOfInteger: {
        uint32_t lower = 0, upper = 0;
        if (!readFixedLength(_stream, 8) || !_stream.readUInt32(&lower) || !_stream.readUInt32(&upper))
            return std::nullopt;
        return KVIPPValue::range(KVIPPRange(static_cast<int32_t>(lower), static_cast<int32_t>(upper)));
    }

    case KVIPPValueTag::BeginCollection:
        return readCollection(packet);

    case KVIPPValueTag::TextWithLanguage:
    case KVIPPValueTag::NameWithLanguage: {
        if (!_stream.readUInt16(nullptr))
            return std::nullopt;
        auto language = readText(KVIPPTextEncoding::USASCII);
        if (!language)
            return std::nullopt;
        auto name = readText(packet.textAndNameEncoding());
        if (!name)
            return std::nullopt;
        return KVIPPValue::nameWithLanguage(KVIPPNameWithLanguage(std::move(name), std::move(language)));
    }

    case KVIPPValueTag::TextWithoutLanguage:
    case KVIPPValueTag::NameWithoutLanguage: {
        auto text = readText(packet.textAndNameEncoding());
        if (!text)
            return std::nullopt;
        return KVIPPValue::text(std::move(*text));
    }

    case KVIPPValueTag::Keyword:
    case KVIPPValueTag::URI:
    case KVIPPValueTag::URIScheme:
    case KVIPPValueTag::Charset:
    case KVIPPValueTag::NaturalLanguage:
    case KVIPPValueTag::MimeMediaType: {
        auto text = readText(KVIPPTextEncoding::USASCII);
        if (!text)
            return std::nullopt;
        return KVIPPValue::text(std::move(*text));
    }

    default:
        if (KVIPPTagIsOutOfBand(tag)) {
            (void)_stream.readUInt16PrefixedData();
            return KVIPPValue::null();
        }
        return std::nullopt;
    }
}

template <bool kReportsSpans>
std::optional<KVIPPValue> Reader<kReportsSpans>::readCollection(const KVIPPPacket& parent)
{
    const int depth = Access::nestingDepth(parent);
    if (depth >= kMaximumNestingDepth)
        return std::nullopt;
    (void)_stream.readUInt16PrefixedData();
    // What mutableCollection makes (version 1.1), built in place: the stored
    // value is then this packet itself rather than a copy of it.
    auto collection = std::make_shared<KVIPPPacket>();
    collection->setIppVersionMajor(1);
    collection->setIppVersionMinor(1);
    Access::setPacketType(*collection, KVIPPPacketTypeCollection);
    Access::setNestingDepth(*collection, depth + 1);
    for (;;) {
        uint8_t octet = 0;
        if (!_stream.readUInt8(&octet))
            return std::nullopt;
        if (octet == kIPPTagEndCollection) {
            if (!_stream.readUInt16PrefixedData() || !_stream.readUInt16PrefixedData())
                return std::nullopt;
            return KVIPPValue::collection(std::move(collection));
        }
        if (octet == kIPPTagMemberAttrName) {
            if (!_stream.readUInt16PrefixedData())
                return std::nullopt;
            auto memberName = readText(KVIPPTextEncoding::USASCII);
            if (!memberName || memberName->empty())
                return std::nullopt;
            // Members are read into the collection, with its own encoding.
            if constexpr (kReportsSpans)
                ++_depth;
            Entry member = readAttribute(*collection, *memberName);
            if constexpr (kReportsSpans)
                --_depth;
            if (!member)
                return std::nullopt;
        }
    }
}

}  // namespace

uint64_t KVIPPPacketDecoding::_refusedInputDumps()
{
    return refusedInputDumps.load();
}

std::shared_ptr<KVIPPPacket> KVIPPPacketDecoding::packetWithDataRepresentation(std::span<const uint8_t> bytes,
                                                                               bool isReply, KVIPPError* error)
{
    auto packet = std::make_shared<KVIPPPacket>();
    Access::setPacketType(*packet, isReply ? KVIPPPacketTypeReply : KVIPPPacketTypeRequest);
    KVIPPError result = Reader<false>(bytes.data(), bytes.size()).readMessage(*packet);
    if (error)
        *error = result;
    return packet;
}

std::shared_ptr<KVIPPPacket> KVIPPPacketDecoding::packetWithDataRepresentation(std::span<const uint8_t> bytes,
                                                                               bool isReply, KVIPPValueSpans& spans,
                                                                               KVIPPError* error)
{
    spans = {};
    auto packet = std::make_shared<KVIPPPacket>();
    Access::setPacketType(*packet, isReply ? KVIPPPacketTypeReply : KVIPPPacketTypeRequest);
    KVIPPError result = Reader<true>(bytes.data(), bytes.size(), &spans).readMessage(*packet);
    if (error)
        *error = result;
    return packet;
}
