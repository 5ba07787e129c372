#pragma once

// One value of an IPP attribute. The kinds never convert into one another:
// a boolean is not the integer 1, a text is not a byte string.

#include "KVIPPNameWithLanguage.h"
#include "KVIPPRange.h"
#include "KVIPPResolution.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

class KVIPPPacket;

using KVIPPOctets = std::vector<uint8_t>;

// An instant as whole seconds since 1970-01-01T00:00:00Z: the one form in
// which dates are held, compared, written and described.
using KVIPPDate = int64_t;

class KVIPPValue {
public:
    enum class Kind { Text, NameWithLanguage, Integer, Boolean, Date, Octets, Range, Resolution, Collection, Null };

    // The out-of-band marker.
    KVIPPValue() : _storage(Null{}) {}

    static KVIPPValue text(std::string text) { return KVIPPValue(Make{}, std::move(text)); }
    static KVIPPValue nameWithLanguage(KVIPPNameWithLanguage value)
    {
        return KVIPPValue(Make{}, std::make_shared<const KVIPPNameWithLanguage>(std::move(value)));
    }
    static KVIPPValue integer(int64_t value) { return KVIPPValue(Make{}, IntegerBox{value}); }
    static KVIPPValue boolean(bool value) { return KVIPPValue(Make{}, BooleanBox{value}); }
    // An instant as seconds since 1970-01-01T00:00:00Z, kept to the whole
    // second (a fraction is cut towards 2001-01-01T00:00:00Z, as dates have
    // always been stored).
    static KVIPPValue date(double secondsSince1970) { return KVIPPValue(Make{}, DateBox{wholeSeconds(secondsSince1970)}); }
    static KVIPPValue octets(KVIPPOctets bytes) { return KVIPPValue(Make{}, std::move(bytes)); }
    static KVIPPValue range(KVIPPRange value) { return KVIPPValue(Make{}, value); }
    static KVIPPValue resolution(KVIPPResolution value) { return KVIPPValue(Make{}, value); }
    // Stored as given; packets copy collections when they store them.
    static KVIPPValue collection(std::shared_ptr<const KVIPPPacket> packet) { return KVIPPValue(Make{}, std::move(packet)); }
    static KVIPPValue null() { return KVIPPValue(); }

    Kind kind() const { return static_cast<Kind>(_storage.index()); }
    bool isText() const { return kind() == Kind::Text; }
    bool isNameWithLanguage() const { return kind() == Kind::NameWithLanguage; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isBoolean() const { return kind() == Kind::Boolean; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isOctets() const { return kind() == Kind::Octets; }
    bool isRange() const { return kind() == Kind::Range; }
    bool isResolution() const { return kind() == Kind::Resolution; }
    bool isCollection() const { return kind() == Kind::Collection; }
    bool isNull() const { return kind() == Kind::Null; }

    // Accessors for the value's own kind; asking for another kind is a
    // programming error and throws std::bad_variant_access.
    const std::string& textValue() const { return std::get<std::string>(_storage); }
    const KVIPPNameWithLanguage& nameWithLanguageValue() const
    {
        return *std::get<std::shared_ptr<const KVIPPNameWithLanguage>>(_storage);
    }
    int64_t integerValue() const { return std::get<IntegerBox>(_storage).value; }
    bool booleanValue() const { return std::get<BooleanBox>(_storage).value; }
    KVIPPDate dateValue() const { return std::get<DateBox>(_storage).seconds; }
    const KVIPPOctets& octetsValue() const { return std::get<KVIPPOctets>(_storage); }
    const KVIPPRange& rangeValue() const { return std::get<KVIPPRange>(_storage); }
    const KVIPPResolution& resolutionValue() const { return std::get<KVIPPResolution>(_storage); }
    const std::shared_ptr<const KVIPPPacket>& collectionValue() const
    {
        return std::get<std::shared_ptr<const KVIPPPacket>>(_storage);
    }

    // Same kind and same content; collections by packet equality.
    bool operator==(const KVIPPValue& other) const;
    size_t hash() const;
    // A short text for tests and log lines; descriptions of attributes use
    // KVIPPValueDescription.
    std::string description() const;

private:
    struct IntegerBox {
        int64_t value;
    };
    struct BooleanBox {
        bool value;
    };
    struct DateBox {
        KVIPPDate seconds;
    };
    static KVIPPDate wholeSeconds(double secondsSince1970);
    struct Null {};
    // The rare two-string kind lives behind a pointer (it never changes), so
    // that every value stays small.
    using Storage = std::variant<std::string, std::shared_ptr<const KVIPPNameWithLanguage>, IntegerBox, BooleanBox, DateBox, KVIPPOctets,
                                 KVIPPRange, KVIPPResolution, std::shared_ptr<const KVIPPPacket>, Null>;

    struct Make {};
    KVIPPValue(Make, Storage storage) : _storage(std::move(storage)) {}

    Storage _storage;
};

template <>
struct std::hash<KVIPPValue> {
    size_t operator()(const KVIPPValue& value) const { return value.hash(); }
};

// True when the value may be stored under the tag.
bool KVIPPValueMatchesTag(const KVIPPValue& value, int32_t tag);
