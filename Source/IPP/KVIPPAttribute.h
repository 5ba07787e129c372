#pragma once

// One entry of a packet's attribute list: a named attribute with its values,
// all under one tag, or (tag 0) a group separator.

#include "KVIPPValue.h"
#include "KVIPPValueList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KVIPPPacket;
class KVIPPPacketAccess;

class KVIPPAttribute {
public:
    KVIPPAttribute() = default;
    KVIPPAttribute(std::optional<std::string> key, int32_t tag, int32_t group, KVIPPValueList values = {})
        : _key(std::move(key)), _values(std::move(values)), _tag(tag), _group(group)
    {
    }

    const std::optional<std::string>& key() const { return _key; }
    const KVIPPValueList& values() const { return _values; }
    int32_t tag() const { return _tag; }
    int32_t group() const { return _group; }
    void setKey(std::optional<std::string> key)
    {
        _key = std::move(key);
        _knownEncodable = false;
    }
    void setValues(KVIPPValueList values)
    {
        _values = std::move(values);
        _knownEncodable = false;
    }
    void setTag(int32_t tag) { _tag = tag; }
    void setGroup(int32_t group) { _group = group; }
    bool isGroupSeparator() const { return _tag == 0; }
    // The first value, or none.
    std::optional<KVIPPValue> singleValue() const;

    bool operator==(const KVIPPAttribute& other) const;
    size_t hash() const { return _key ? std::hash<std::string>()(*_key) : 0; }
    std::string description() const;

private:
    friend class KVIPPPacket;
    friend class KVIPPPacketAccess;

    // True once the key and every text are known to be valid UTF-8 of at
    // most 32767 octets, so that encoding need not check them again.
    bool _isKnownEncodable() const { return _knownEncodable; }
    void _setKnownEncodable(bool known) { _knownEncodable = known; }
    // Checks the key and texts and records the answer.
    void _checkEncodable();

    std::optional<std::string> _key;
    KVIPPValueList _values;
    int32_t _tag = 0;
    int32_t _group = 0;
    bool _knownEncodable = false;
};

// The text of one value as attribute descriptions show it.
std::string KVIPPValueDescription(int32_t tag, const KVIPPValue& value);
// Asterisks as many as the text's UTF-16 code units or the byte string's
// octets; the empty text for an empty value or any other kind.
KVIPPValue KVMaskedString(const KVIPPValue& value);
std::string KVMaskedString(std::string_view text);
// The URI text with every character of the password in its user information
// replaced by an asterisk ("scheme://user:****@host/..."); texts that are not
// URIs with user information come back unchanged. Any URI text will do (IPP
// values, device URIs of printers.conf).
std::string KVURLStringMaskingPassword(std::string_view text);
// Byte strings as descriptions show them: "<48656c6c 6f>".
std::string KVIPPOctetsDescription(const uint8_t* bytes, size_t length);
