#pragma once

// One IPP message, or one collection value, in memory: the header numbers,
// the ordered entry list in which group separators stand where the
// delimiter tags stood on the wire, an index from name to the attribute last
// added under it, and the payload that follows the attributes.
//
// Messages are read by KVIPPPacketDecoding and written by KVIPPPacketEncoding;
// this class is the model and its queries.

#include "KVIPPAttribute.h"
#include "KVIPPKeyIndex.h"
#include "KVIPPTypes.h"
#include "KVIPPValue.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class KVIPPPacketAccess;
class KVMutableIPPPacket;

using KVIPPKeySet = std::unordered_set<std::string>;

class KVIPPPacket {
public:
    using Entry = std::shared_ptr<const KVIPPAttribute>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = KVIPPAttribute;
        using difference_type = std::ptrdiff_t;
        using pointer = const KVIPPAttribute*;
        using reference = const KVIPPAttribute&;
        explicit const_iterator(std::vector<Entry>::const_iterator it) : _it(it) {}
        reference operator*() const { return **_it; }
        pointer operator->() const { return _it->get(); }
        const_iterator& operator++()
        {
            ++_it;
            return *this;
        }
        const_iterator operator++(int)
        {
            auto old = *this;
            ++_it;
            return old;
        }
        bool operator==(const const_iterator& other) const { return _it == other._it; }

    private:
        std::vector<Entry>::const_iterator _it;
    };

    KVIPPPacket() = default;
    virtual ~KVIPPPacket() = default;
    KVIPPPacket(const KVIPPPacket&) = delete;
    KVIPPPacket& operator=(const KVIPPPacket&) = delete;

    static std::string characterSetDefault() { return "utf-8"; }
    static constexpr std::array<std::string_view, 3> characterSetsSupported()
    {
        return {"utf-8", "us-ascii", "iso-8859-1"};
    }

    // Header and state.
    uint8_t ippVersionMajor() const { return _ippVersionMajor; }
    uint8_t ippVersionMinor() const { return _ippVersionMinor; }
    uint16_t opcode() const { return _opcode; }
    uint32_t requestId() const { return _requestId; }
    const std::optional<KVIPPOctets>& payload() const { return _payload; }
    void setIppVersionMajor(uint8_t value) { _ippVersionMajor = value; }
    void setIppVersionMinor(uint8_t value) { _ippVersionMinor = value; }
    void setOpcode(uint16_t value) { _opcode = value; }
    void setRequestId(uint32_t value) { _requestId = value; }
    void setPayload(std::optional<KVIPPOctets> payload) { _payload = std::move(payload); }
    int32_t statusCode() const { return _opcode; }
    int32_t operationCode() const { return _opcode; }
    KVIPPPacketType packetType() const { return _packetType; }
    KVIPPTextEncoding textAndNameEncoding() const { return _textAndNameEncoding; }
    int32_t currentGroup() const { return _currentGroup; }

    // Entries, separators included, in order.
    size_t count() const { return _attrs.size(); }
    const_iterator begin() const { return const_iterator(_attrs.begin()); }
    const_iterator end() const { return const_iterator(_attrs.end()); }
    Entry entryAtIndex(size_t index) const { return _attrs.at(index); }
    std::vector<std::string> allKeys() const;
    Entry attributeForKey(std::string_view key) const;

    // Typed queries over the attribute last added under the key.
    std::optional<std::vector<KVIPPValue>> numbersForKey(std::string_view key) const;
    std::optional<KVIPPValue> numberForKey(std::string_view key) const;
    std::optional<std::vector<std::string>> stringsForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<std::unordered_set<std::string>> setOfStringsForKey(std::string_view key) const;
    std::optional<std::unordered_set<std::string>> mutableSetOfStringsForKey(std::string_view key) const;
    std::optional<std::vector<KVIPPValue>> valuesForKey(std::string_view key, int32_t tag) const;
    std::optional<KVIPPValue> valueForKey(std::string_view key, int32_t tag) const;
    std::optional<std::unordered_set<KVIPPValue>> setOfValuesForKey(std::string_view key, int32_t tag) const;

    // Attributes are read through the typed queries only: there is no
    // generic access by name.
    void valueForKey(std::string_view key) const = delete;
    void setValue(const KVIPPValue& value, std::string_view forKey) = delete;

    // The entries split at the separators, one collection per group.
    std::vector<std::shared_ptr<KVMutableIPPPacket>> arrayOfSeparatedCollections() const;

    std::string operationName() const { return KVIPPOperationName(_opcode); }
    std::string description() const;
    // As description, with one line per key (the last attribute of each), in
    // ascending order of the keys, and no separators.
    std::string sortedDescription() const;

    // Copies (the current group and the text encoding are not carried over).
    virtual std::shared_ptr<KVIPPPacket> copy() const;
    std::shared_ptr<KVMutableIPPPacket> mutableCopy() const;
    // A non-empty set keeps those keys plus the two required operation
    // attributes; an empty or absent set keeps everything.
    std::shared_ptr<KVIPPPacket> copyWithKeysInSet(const std::optional<KVIPPKeySet>& keys) const;
    std::shared_ptr<KVMutableIPPPacket> mutableCopyWithKeysInSet(const std::optional<KVIPPKeySet>& keys) const;
    // A collection with only the version; a given set (also an empty one)
    // keeps only its keys.
    std::shared_ptr<KVIPPPacket> copyAsCollectionWithKeysInSet(const std::optional<KVIPPKeySet>& keys) const;

    bool operator==(const KVIPPPacket& other) const;
    size_t hash() const { return _attrs.size(); }
    // True when, for every key, both indexed attributes are missing or equal.
    bool areAttributes(const std::vector<std::string>& keys, const KVIPPPacket* identicalToPacket) const;

protected:
    // What the mutable packet builds and edits with.
    Entry _addValues(KVIPPValueList values, std::string key, int32_t tag);
    Entry _addGroupSeparator(int32_t group);
    void _setCurrentGroup(int32_t group) { _currentGroup = group; }
    void _removeAttributesForKey(std::string_view key);
    void _setPacketType(KVIPPPacketType type) { _packetType = type; }

private:
    // The codec's one way in (KVIPPPacketAccess.h).
    friend class KVIPPPacketAccess;

    // For values the decoder made: they fit their tag, dates are whole
    // seconds, collections are fresh, texts valid UTF-8.
    Entry _addDecodedValues(KVIPPValueList&& values, std::string&& key, int32_t tag);
    void _appendEntry(Entry entry);
    void _accountFor(const KVIPPAttribute& entry, bool adding);
    static size_t _valueEncodedLength(const KVIPPValue& value);
    void _copyHeaderInto(KVIPPPacket& copy) const;
    // A copy of the header and of the entries the keys select (all without keys).
    template <class Packet>
    std::shared_ptr<Packet> _copyWithKeysInSet(const std::optional<KVIPPKeySet>& keys) const;
    void _copyEntriesInto(KVIPPPacket& copy, const KVIPPKeySet* filter) const;
    const KVIPPAttribute* _indexed(std::string_view key) const;
    // As _indexed, and none (logged) when the attribute has another tag.
    const KVIPPAttribute* _indexedWithTag(std::string_view key, int32_t tag) const;
    std::string _describe(bool sorted) const;

    uint8_t _ippVersionMajor = 0;
    uint8_t _ippVersionMinor = 0;
    uint16_t _opcode = 0;
    uint32_t _requestId = 0;
    std::vector<Entry> _attrs;
    // Views of the keys of the attributes it points to, which _attrs keeps alive.
    KVIPPKeyIndex _index;
    std::optional<KVIPPOctets> _payload;
    KVIPPPacketType _packetType = KVIPPPacketTypeUnset;
    int32_t _currentGroup = 0;
    KVIPPTextEncoding _textAndNameEncoding = KVIPPTextEncoding::UTF8;
    // How deep this collection sits inside the message being decoded.
    int _nestingDepth = 0;
    // The octets the entries take when written as a message and as the
    // members of a collection value, kept up to date as entries come and go
    // so that encoding can size its buffer once.
    size_t _entriesEncodedLength = 0;
    size_t _membersEncodedLength = 0;
};
