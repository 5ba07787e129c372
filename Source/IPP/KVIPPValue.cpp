/*
 * Compares, hashes, describes and tag-checks IPP values. The functions that switch on kind() read
 * the index of the variant's alternative in use, so the accessor called in each case fits and does
 * not throw. The order of the Kind enumerators must therefore stay the order of the alternatives
 * in Storage. Equality and hash have to change together, since equal values must hash alike.
 */
#include "KVIPPValue.h"

#include "KVIPPAttribute.h"
#include "KVIPPPacket.h"
#include "KVIPPTypes.h"

#include <cmath>
#include <functional>
#include <string_view>

namespace {

// Seconds from 1970-01-01T00:00:00Z to 2001-01-01T00:00:00Z, the instant
// towards which fractions of a second are cut.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

}  // namespace

// Moves the zero to 2001, truncates and moves it back, so earlier instants go up and later ones
// down: 0.5 becomes 1, while 978307200.5 becomes 978307200.
KVIPPDate KVIPPValue::wholeSeconds(double secondsSince1970)
{
    return static_cast<KVIPPDate>(std::trunc(secondsSince1970 - kSecondsFrom1970To2001) + kSecondsFrom1970To2001);
}

bool KVIPPValue::operator==(const KVIPPValue& other) const
{
    // Without this check a case below could ask other for a kind it does not hold, and the
    // accessor would throw.
    if (_storage.index() != other._storage.index())
        return false;
    switch (kind()) {
    case Kind::Text: return textValue() == other.textValue();
    case Kind::NameWithLanguage: return nameWithLanguageValue() == other.nameWithLanguageValue();
    case Kind::Integer: return integerValue() == other.integerValue();
    case Kind::Boolean: return booleanValue() == other.booleanValue();
    case Kind::Date: return dateValue() == other.dateValue();
    case Kind::Octets: return octetsValue() == other.octetsValue();
    case Kind::Range: return rangeValue() == other.rangeValue();
    case Kind::Resolution: return resolutionValue() == other.resolutionValue();
    case Kind::Collection: {
        const auto& a = collectionValue();
        const auto& b = other.collectionValue();
        // Two absent packets are equal, an absent and a present one are not. Past this point both
        // pointers can be dereferenced and the contents compared.
        if (!a || !b)
            return !a && !b;
        return *a == *b;
    }
    case Kind::Null: return true;
    }
    return false;
}

size_t KVIPPValue::hash() const
{
    size_t base = 0;
    switch (kind()) {
    case Kind::Text: base = std::hash<std::string>()(textValue()); break;
    case Kind::NameWithLanguage: base = nameWithLanguageValue().hash(); break;
    case Kind::Integer: base = std::hash<int64_t>()(integerValue()); break;
    case Kind::Boolean: base = booleanValue() ? 1 : 0; break;
    case Kind::Date: base = std::hash<KVIPPDate>()(dateValue()); break;
    case Kind::Octets: {
        const auto& bytes = octetsValue();
        // Hashes the octets in place through a character view, without copying them into a string.
        base = std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        break;
    }
    case Kind::Range: base = rangeValue().hash(); break;
    case Kind::Resolution: base = resolutionValue().hash(); break;
    case Kind::Collection: base = collectionValue() ? collectionValue()->hash() : 0; break;
    case Kind::Null: base = 0; break;
    }
    // Mixing in the kind separates values whose base is the same: the boolean false gives 0 * 31 +
    // 3 = 3, a null value 0 * 31 + 9 = 9.
    return base * 31 + static_cast<size_t>(kind());
}

std::string KVIPPValue::description() const
{
    // The tag only matters for uri masking, which a text needs anyway here.
    return KVIPPValueDescription(isText() ? kIPPTagURI : 0, *this);
}

bool KVIPPValueMatchesTag(const KVIPPValue& value, int32_t tag)
{
    switch (value.kind()) {
    case KVIPPValue::Kind::Text: return KVIPPTagIsText(tag);
    case KVIPPValue::Kind::NameWithLanguage:
        return KVIPPTagIsWithLanguage(tag) && value.nameWithLanguageValue().name()
            && value.nameWithLanguageValue().language();
    case KVIPPValue::Kind::Boolean: return tag == kIPPTagBoolean;
    // Integers and enums share one kind, so only the tag tells them apart.
    case KVIPPValue::Kind::Integer: return tag == kIPPTagInteger || tag == kIPPTagEnum;
    case KVIPPValue::Kind::Collection:
        // The pointer is tested before the packet's type is read. A request or a reply does not
        // pass as a collection value.
        return tag == kIPPTagBeginCollection && value.collectionValue()
            && value.collectionValue()->packetType() == KVIPPPacketTypeCollection;
    case KVIPPValue::Kind::Date: return tag == kIPPTagDateTime;
    case KVIPPValue::Kind::Octets: return tag == kIPPTagOctetString;
    case KVIPPValue::Kind::Range: return tag == kIPPTagRangeOfInteger;
    case KVIPPValue::Kind::Resolution: return tag == kIPPTagResolution;
    case KVIPPValue::Kind::Null: return KVIPPTagIsOutOfBand(tag);
    }
    return false;
}
