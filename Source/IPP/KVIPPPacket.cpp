#include "KVIPPPacket.h"

#include "KVMutableIPPPacket.h"

#include "GWLogger.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

namespace {

bool isNumberTag(int32_t tag)
{
    return tag == kIPPTagInteger || tag == kIPPTagBoolean || tag == kIPPTagEnum;
}

std::optional<std::vector<std::string>> stringsForValues(const KVIPPValueList& values, int32_t tag)
{
    if (KVIPPTagIsText(tag)) {
        std::vector<std::string> result;
        result.reserve(values.size());
        for (const auto& v : values)
            result.push_back(v.textValue());
        return result;
    }
    if (KVIPPTagIsWithLanguage(tag)) {
        std::vector<std::string> result;
        result.reserve(values.size());
        for (const auto& v : values)
            result.push_back(v.nameWithLanguageValue().name().value_or(std::string()));
        return result;
    }
    return std::nullopt;
}

void logWrongCount(std::string_view key, size_t count)
{
    GWLog(kGWLogLevelDebug, nullptr, "$$$$$$$$ wrong count for %@ (expected 1, got %d)", std::string(key),
          static_cast<int>(count));
}

void logWrongType(std::string_view key, int32_t expected, int32_t got)
{
    GWLog(kGWLogLevelDebug, nullptr, "$$$$$$$$ wrong type for %@ (expected %@, got %@)", std::string(key),
          KVIPPTagName(expected), KVIPPTagName(got));
}

// The one value of an attribute that should hold exactly one; two or more
// are logged, none is not.
const KVIPPValue* singleValue(std::string_view key, const KVIPPAttribute& attribute)
{
    const size_t count = attribute.values().size();
    if (count != 1) {
        if (count > 1)
            logWrongCount(key, count);
        return nullptr;
    }
    return &attribute.values().front();
}

// Stored collections are immutable snapshots: a packet someone else still
// holds, or a mutable one, is copied.
void snapshotCollection(KVIPPValue& value)
{
    const auto& packet = value.collectionValue();
    if (!packet)
        return;
    const KVIPPPacket& stored = *packet;
    if (packet.use_count() > 1 || typeid(stored) != typeid(KVIPPPacket))
        value = KVIPPValue::collection(packet->copy());
}

}  // namespace

size_t KVIPPPacket::_valueEncodedLength(const KVIPPValue& value)
{
    switch (value.kind()) {
    case KVIPPValue::Kind::Text: return 2 + value.textValue().size();
    case KVIPPValue::Kind::NameWithLanguage: {
        const auto& n = value.nameWithLanguageValue();
        return 6 + (n.name() ? n.name()->size() : 0) + (n.language() ? n.language()->size() : 0);
    }
    case KVIPPValue::Kind::Integer: return 6;
    case KVIPPValue::Kind::Boolean: return 3;
    case KVIPPValue::Kind::Date: return 13;
    case KVIPPValue::Kind::Octets: return 2 + value.octetsValue().size();
    case KVIPPValue::Kind::Range: return 10;
    case KVIPPValue::Kind::Resolution: return 11;
    case KVIPPValue::Kind::Collection:
        return 2 + (value.collectionValue() ? value.collectionValue()->_membersEncodedLength : 0) + 5;
    case KVIPPValue::Kind::Null: return 2;
    }
    return 0;
}

void KVIPPPacket::_accountFor(const KVIPPAttribute& entry, bool adding)
{
    size_t asEntry = 1;
    size_t asMember = 0;
    if (!entry.isGroupSeparator()) {
        size_t key = entry.key() ? entry.key()->size() : 0;
        size_t values = 0;
        for (const auto& value : entry.values())
            values += _valueEncodedLength(value);
        size_t count = entry.values().size();
        asEntry = count ? 3 + key + values + (count - 1) * 3 : 0;
        asMember = 5 + key + values + count * 3;
    }
    if (adding) {
        _entriesEncodedLength += asEntry;
        _membersEncodedLength += asMember;
    } else {
        _entriesEncodedLength -= asEntry;
        _membersEncodedLength -= asMember;
    }
}

void KVIPPPacket::_appendEntry(Entry entry)
{
    _accountFor(*entry, true);
    if (entry->key() && !entry->isGroupSeparator()) {
        _index.set(*entry->key(), entry.get());
    }
    _attrs.push_back(std::move(entry));
}

KVIPPPacket::Entry KVIPPPacket::_addValues(KVIPPValueList values, std::string key, int32_t tag)
{
    for (auto& value : values) {
        if (!KVIPPValueMatchesTag(value, tag))
            return nullptr;
        if (value.isCollection()) {
            snapshotCollection(value);
        }
    }
    auto attribute = std::make_shared<KVIPPAttribute>(std::move(key), tag, _currentGroup, std::move(values));
    attribute->_checkEncodable();
    _appendEntry(attribute);
    return attribute;
}

KVIPPPacket::Entry KVIPPPacket::_addDecodedValues(KVIPPValueList&& values, std::string&& key, int32_t tag)
{
    bool encodable = key.size() <= 0x7FFF;
    for (const auto& value : values) {
        if (!KVIPPValueMatchesTag(value, tag))
            return nullptr;
        // Texts converted from ISO-8859-1 can outgrow a value's length.
        if (value.isText())
            encodable = encodable && value.textValue().size() <= 0x7FFF;
        else if (value.isNameWithLanguage())
            encodable = encodable && value.nameWithLanguageValue().name()->size() <= 0x7FFF;
    }
    auto attribute = std::make_shared<KVIPPAttribute>(std::move(key), tag, _currentGroup, std::move(values));
    attribute->_setKnownEncodable(encodable);
    _appendEntry(attribute);
    return attribute;
}

KVIPPPacket::Entry KVIPPPacket::_addGroupSeparator(int32_t group)
{
    if (_packetType == KVIPPPacketTypeCollection)
        return nullptr;
    auto separator = std::make_shared<KVIPPAttribute>(std::nullopt, 0, group);
    _appendEntry(separator);
    return separator;
}

void KVIPPPacket::_removeAttributesForKey(std::string_view keyView)
{
    // The caller's text may belong to an attribute about to go.
    const std::string key(keyView);
    if (!_index.erase(key))
        return;
    std::erase_if(_attrs, [&](const Entry& e) {
        if (e->isGroupSeparator() || !e->key() || *e->key() != key)
            return false;
        _accountFor(*e, false);
        return true;
    });
}

const KVIPPAttribute* KVIPPPacket::_indexed(std::string_view key) const
{
    return _index.find(key);
}

std::vector<std::string> KVIPPPacket::allKeys() const
{
    std::vector<std::string> keys;
    keys.reserve(_index.size());
    _index.forEach([&](std::string_view key, const KVIPPAttribute*) { keys.emplace_back(key); });
    return keys;
}

KVIPPPacket::Entry KVIPPPacket::attributeForKey(std::string_view key) const
{
    const KVIPPAttribute* attribute = _indexed(key);
    if (!attribute)
        return nullptr;
    for (auto it = _attrs.rbegin(); it != _attrs.rend(); ++it)
        if (it->get() == attribute)
            return *it;
    return nullptr;
}

std::optional<std::vector<KVIPPValue>> KVIPPPacket::numbersForKey(std::string_view key) const
{
    const KVIPPAttribute* a = _indexed(key);
    if (!a || !isNumberTag(a->tag()))
        return std::nullopt;
    return a->values().vector();
}

std::optional<KVIPPValue> KVIPPPacket::numberForKey(std::string_view key) const
{
    const KVIPPAttribute* a = _indexed(key);
    if (!a || !isNumberTag(a->tag()))
        return std::nullopt;
    const KVIPPValue* v = singleValue(key, *a);
    if (!v)
        return std::nullopt;
    return *v;
}

std::optional<std::vector<std::string>> KVIPPPacket::stringsForKey(std::string_view key) const
{
    const KVIPPAttribute* a = _indexed(key);
    if (!a)
        return std::nullopt;
    return stringsForValues(a->values(), a->tag());
}

std::optional<std::string> KVIPPPacket::stringForKey(std::string_view key) const
{
    const KVIPPAttribute* a = _indexed(key);
    if (!a || !(KVIPPTagIsText(a->tag()) || KVIPPTagIsWithLanguage(a->tag())))
        return std::nullopt;
    const KVIPPValue* v = singleValue(key, *a);
    if (!v)
        return std::nullopt;
    if (KVIPPTagIsText(a->tag()))
        return v->textValue();
    return v->nameWithLanguageValue().name();
}

std::optional<std::unordered_set<std::string>> KVIPPPacket::setOfStringsForKey(std::string_view key) const
{
    auto strings = stringsForKey(key);
    if (!strings)
        return std::nullopt;
    return std::unordered_set<std::string>(std::make_move_iterator(strings->begin()),
                                           std::make_move_iterator(strings->end()));
}

std::optional<std::unordered_set<std::string>> KVIPPPacket::mutableSetOfStringsForKey(std::string_view key) const
{
    return setOfStringsForKey(key);
}

const KVIPPAttribute* KVIPPPacket::_indexedWithTag(std::string_view key, int32_t tag) const
{
    const KVIPPAttribute* a = _indexed(key);
    if (a && a->tag() != tag) {
        logWrongType(key, tag, a->tag());
        return nullptr;
    }
    return a;
}

std::optional<std::vector<KVIPPValue>> KVIPPPacket::valuesForKey(std::string_view key, int32_t tag) const
{
    const KVIPPAttribute* a = _indexedWithTag(key, tag);
    if (!a)
        return std::nullopt;
    return a->values().vector();
}

std::optional<KVIPPValue> KVIPPPacket::valueForKey(std::string_view key, int32_t tag) const
{
    const KVIPPAttribute* a = _indexedWithTag(key, tag);
    if (!a)
        return std::nullopt;
    const KVIPPValue* v = singleValue(key, *a);
    if (!v)
        return std::nullopt;
    return *v;
}

std::optional<std::unordered_set<KVIPPValue>> KVIPPPacket::setOfValuesForKey(std::string_view key, int32_t tag) const
{
    const KVIPPAttribute* a = _indexed(key);
    if (!a || a->tag() != tag)
        return std::nullopt;
    return std::unordered_set<KVIPPValue>(a->values().begin(), a->values().end());
}

std::vector<std::shared_ptr<KVMutableIPPPacket>> KVIPPPacket::arrayOfSeparatedCollections() const
{
    std::vector<std::shared_ptr<KVMutableIPPPacket>> result;
    std::shared_ptr<KVMutableIPPPacket> current;
    for (const auto& entry : _attrs) {
        if (entry->isGroupSeparator()) {
            if (current)
                result.push_back(std::move(current));
            current = KVMutableIPPPacket::mutableCollection();
        } else if (current) {
            current->_appendEntry(entry);
        }
    }
    if (current && current->count() > 0)
        result.push_back(std::move(current));
    return result;
}

void KVIPPPacket::_copyHeaderInto(KVIPPPacket& copy) const
{
    copy._ippVersionMajor = _ippVersionMajor;
    copy._ippVersionMinor = _ippVersionMinor;
    copy._opcode = _opcode;
    copy._requestId = _requestId;
    copy._payload = _payload;
    copy._packetType = _packetType;
}

void KVIPPPacket::_copyEntriesInto(KVIPPPacket& copy, const KVIPPKeySet* filter) const
{
    copy._attrs.reserve(_attrs.size());
    copy._index.reserve(_index.size());
    // Stored attributes never change, so copies share them.
    for (const auto& entry : _attrs) {
        if (filter && !entry->isGroupSeparator() && !(entry->key() && filter->count(*entry->key())))
            continue;
        copy._appendEntry(entry);
    }
}

std::shared_ptr<KVIPPPacket> KVIPPPacket::copy() const
{
    return copyWithKeysInSet(std::nullopt);
}

std::shared_ptr<KVMutableIPPPacket> KVIPPPacket::mutableCopy() const
{
    return mutableCopyWithKeysInSet(std::nullopt);
}

namespace {

std::optional<KVIPPKeySet> operationFilter(const std::optional<KVIPPKeySet>& keys)
{
    if (!keys || keys->empty())
        return std::nullopt;
    KVIPPKeySet filter = *keys;
    filter.insert("attributes-charset");
    filter.insert("attributes-natural-language");
    return filter;
}

}  // namespace

template <class Packet>
std::shared_ptr<Packet> KVIPPPacket::_copyWithKeysInSet(const std::optional<KVIPPKeySet>& keys) const
{
    auto copy = std::make_shared<Packet>();
    _copyHeaderInto(*copy);
    auto filter = operationFilter(keys);
    _copyEntriesInto(*copy, filter ? &*filter : nullptr);
    return copy;
}

std::shared_ptr<KVIPPPacket> KVIPPPacket::copyWithKeysInSet(const std::optional<KVIPPKeySet>& keys) const
{
    return _copyWithKeysInSet<KVIPPPacket>(keys);
}

std::shared_ptr<KVMutableIPPPacket> KVIPPPacket::mutableCopyWithKeysInSet(const std::optional<KVIPPKeySet>& keys) const
{
    return _copyWithKeysInSet<KVMutableIPPPacket>(keys);
}

std::shared_ptr<KVIPPPacket> KVIPPPacket::copyAsCollectionWithKeysInSet(const std::optional<KVIPPKeySet>& keys) const
{
    auto copy = std::make_shared<KVIPPPacket>();
    copy->_ippVersionMajor = _ippVersionMajor;
    copy->_ippVersionMinor = _ippVersionMinor;
    copy->_packetType = KVIPPPacketTypeCollection;
    _copyEntriesInto(*copy, keys ? &*keys : nullptr);
    return copy;
}

bool KVIPPPacket::operator==(const KVIPPPacket& other) const
{
    if (_ippVersionMinor != other._ippVersionMinor || _ippVersionMajor != other._ippVersionMajor
        || _opcode != other._opcode || _requestId != other._requestId || _attrs.size() != other._attrs.size())
        return false;
    for (size_t i = 0; i < _attrs.size(); ++i)
        if (_attrs[i] != other._attrs[i] && !(*_attrs[i] == *other._attrs[i]))
            return false;
    return _payload == other._payload;
}

bool KVIPPPacket::areAttributes(const std::vector<std::string>& keys, const KVIPPPacket* identicalToPacket) const
{
    if (!identicalToPacket)
        return false;
    for (const auto& key : keys) {
        const KVIPPAttribute* mine = _indexed(key);
        const KVIPPAttribute* theirs = identicalToPacket->_indexed(key);
        if (!mine && !theirs)
            continue;
        if (!mine || !theirs || !(*mine == *theirs))
            return false;
    }
    return true;
}

std::string KVIPPPacket::_describe(bool sorted) const
{
    std::string text = "{";
    if (_packetType != KVIPPPacketTypeCollection) {
        text += "\n    version: " + std::to_string(_ippVersionMajor) + "." + std::to_string(_ippVersionMinor);
        text += "\n    request-id: " + std::to_string(static_cast<int32_t>(_requestId));
        if (_packetType == KVIPPPacketTypeRequest)
            text += "\n    operation: " + std::to_string(_opcode) + " (" + KVIPPOperationName(_opcode) + ")";
        else if (_packetType == KVIPPPacketTypeReply)
            text += "\n    status: " + std::to_string(_opcode) + " (" + KVIPPStatusName(_opcode) + ")";
    }
    if (sorted) {
        std::vector<std::pair<std::string_view, const KVIPPAttribute*>> entries;
        entries.reserve(_index.size());
        _index.forEach([&](std::string_view key, const KVIPPAttribute* a) { entries.emplace_back(key, a); });
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, attribute] : entries)
            text += "\n" + attribute->description();
    } else {
        for (const auto& entry : _attrs)
            text += "\n" + entry->description();
    }
    text += "\n}";
    return text;
}

std::string KVIPPPacket::description() const
{
    return _describe(false);
}

std::string KVIPPPacket::sortedDescription() const
{
    return _describe(true);
}
