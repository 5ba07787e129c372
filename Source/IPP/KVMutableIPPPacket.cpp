/*
 * Builds requests, replies and collections on top of the base packet. The factories set the type
 * and header fields, and requests and replies also get their first operation attributes. The
 * adding methods turn their arguments into a value list and pass it to _addValues, while the
 * replacing ones call _removeAttributesForKey before that. Request-ids come from one counter
 * shared by the whole process and guarded by a mutex.
 */
#include "KVMutableIPPPacket.h"

#include <limits>
#include <mutex>

namespace {

std::mutex gRequestIdLock;
int32_t gNextRequestId = 1;

// Hands out the current id and advances the counter under the lock, so two threads do not get the
// same one. The limit is tested before adding because signed overflow is undefined: after
// 2147483647 comes 1.
uint32_t takeRequestId()
{
    std::lock_guard<std::mutex> guard(gRequestIdLock);
    int32_t id = gNextRequestId;
    gNextRequestId = id == std::numeric_limits<int32_t>::max() ? 1 : id + 1;
    return static_cast<uint32_t>(id);
}

// The separator comes first so that both attributes fall in the operation group. IPP expects the
// charset first and the natural language second, so keep this order and call this before adding
// other attributes.
void addRequiredOperationAttributes(KVMutableIPPPacket& packet)
{
    packet.addGroupSeparator(kIPPGroupOperation);
    packet.addValue(KVIPPValue::text("utf-8"), "attributes-charset", kIPPTagCharset);
    packet.addValue(KVIPPValue::text("en-us"), "attributes-natural-language", kIPPTagNaturalLanguage);
}

}  // namespace

KVMutableIPPPacket::KVMutableIPPPacket()
{
    setIppVersionMajor(1);
    setIppVersionMinor(1);
}

// Takes the same lock as takeRequestId. The given number is itself the next id: after setting
// 2147483647, two requests get 2147483647 and 1.
void KVMutableIPPPacket::_setNextRequestId(int32_t next)
{
    std::lock_guard<std::mutex> guard(gRequestIdLock);
    gNextRequestId = next;
}

// The type matters later: addCollection ignores a packet of another type, and KVIPPValueMatchesTag
// rejects it as a collection value.
std::shared_ptr<KVMutableIPPPacket> KVMutableIPPPacket::mutableCollection()
{
    auto packet = std::make_shared<KVMutableIPPPacket>();
    packet->_setPacketType(KVIPPPacketTypeCollection);
    return packet;
}

std::shared_ptr<KVMutableIPPPacket> KVMutableIPPPacket::mutableRequestWithOperation(uint16_t operation)
{
    auto packet = std::make_shared<KVMutableIPPPacket>();
    packet->setOpcode(operation);
    // The id is used up here, even if the request is never sent.
    packet->setRequestId(takeRequestId());
    packet->_setPacketType(KVIPPPacketTypeRequest);
    addRequiredOperationAttributes(*packet);
    return packet;
}

// Overrides the constructor's version 1.1 with the request's and takes no id from the counter. The
// request's attributes are not copied.
std::shared_ptr<KVMutableIPPPacket> KVMutableIPPPacket::mutableResponseWithRequest(const KVIPPPacket& request)
{
    auto packet = std::make_shared<KVMutableIPPPacket>();
    packet->setIppVersionMajor(request.ippVersionMajor());
    packet->setIppVersionMinor(request.ippVersionMinor());
    packet->setRequestId(request.requestId());
    // In a reply this field carries the status code, and 0 is success.
    packet->setOpcode(0x0000);
    packet->_setPacketType(KVIPPPacketTypeReply);
    addRequiredOperationAttributes(*packet);
    return packet;
}

KVIPPPacket::Entry KVMutableIPPPacket::addGroupSeparator(int32_t group)
{
    _setCurrentGroup(group);
    return _addGroupSeparator(group);
}

void KVMutableIPPPacket::removeAttributesForKey(std::string_view key)
{
    _removeAttributesForKey(key);
}

// The key removed and the key added may differ: setting an attribute named b for key a removes the
// attributes under a and adds b, without first removing an existing b.
KVIPPPacket::Entry KVMutableIPPPacket::setAttribute(const KVIPPAttribute* attribute, std::string_view forKey)
{
    if (!attribute)
        return nullptr;
    // Keep what we add alive even if the attribute is one of ours.
    KVIPPValueList values = attribute->values();
    std::string key = attribute->key().value_or(std::string());
    int32_t tag = attribute->tag();
    _removeAttributesForKey(forKey);
    return _addValues(std::move(values), std::move(key), tag);
}

KVIPPPacket::Entry KVMutableIPPPacket::setValues(const std::vector<KVIPPValue>& values, const std::string& forKey,
                                                 int32_t tag)
{
    // Copied before the removal, since forKey may refer to a string owned by an attribute that is
    // about to go.
    std::string key = forKey;
    _removeAttributesForKey(key);
    if (values.empty())
        return nullptr;
    return _addValues(KVIPPValueList(values), std::move(key), tag);
}

KVIPPPacket::Entry KVMutableIPPPacket::setValue(const std::optional<KVIPPValue>& value, const std::string& forKey,
                                                int32_t tag)
{
    std::string key = forKey;
    _removeAttributesForKey(key);
    // No value means the key is just removed. KVIPPValue::null() is a value, so it goes on to be
    // added as an out-of-band marker.
    if (!value)
        return nullptr;
    return _addValues({*value}, std::move(key), tag);
}

KVIPPPacket::Entry KVMutableIPPPacket::addValues(const std::vector<KVIPPValue>& values, const std::string& forKey,
                                                 int32_t tag)
{
    // Unlike setValues, an empty list leaves the packet as it was.
    if (values.empty())
        return nullptr;
    return _addValues(KVIPPValueList(values), forKey, tag);
}

KVIPPPacket::Entry KVMutableIPPPacket::addValue(const std::optional<KVIPPValue>& value, const std::string& forKey,
                                                int32_t tag)
{
    if (!value)
        return nullptr;
    return _addValues({*value}, forKey, tag);
}

KVIPPPacket::Entry KVMutableIPPPacket::addBool(bool value, const std::string& forKey)
{
    return _addValues({KVIPPValue::boolean(value)}, forKey, kIPPTagBoolean);
}

// Same value kind as addInteger; the tag alone marks it as an enum.
KVIPPPacket::Entry KVMutableIPPPacket::addEnum(int64_t value, const std::string& forKey)
{
    return _addValues({KVIPPValue::integer(value)}, forKey, kIPPTagEnum);
}

KVIPPPacket::Entry KVMutableIPPPacket::addInteger(int64_t value, const std::string& forKey)
{
    return _addValues({KVIPPValue::integer(value)}, forKey, kIPPTagInteger);
}

// The keywords become the values of one attribute, in the given order. An empty list adds nothing,
// just like a missing one, because addValues returns early.
KVIPPPacket::Entry KVMutableIPPPacket::addKeywords(const std::optional<std::vector<std::string>>& keywords,
                                                   const std::string& forKey)
{
    if (!keywords)
        return nullptr;
    std::vector<KVIPPValue> values;
    values.reserve(keywords->size());
    for (const auto& keyword : *keywords)
        values.push_back(KVIPPValue::text(keyword));
    return addValues(values, forKey, kIPPTagKeyword);
}

KVIPPPacket::Entry KVMutableIPPPacket::addKeyword(const std::optional<std::string>& keyword, const std::string& forKey)
{
    if (!keyword)
        return nullptr;
    return _addValues({KVIPPValue::text(*keyword)}, forKey, kIPPTagKeyword);
}

void KVMutableIPPPacket::addCollection(const KVIPPPacket& collection, int32_t asGroup)
{
    if (collection.packetType() != KVIPPPacketTypeCollection)
        return;
    // Entries first: the collection may be this very packet.
    std::vector<Entry> entries;
    for (size_t i = 0; i < collection.count(); ++i)
        entries.push_back(collection.entryAtIndex(i));
    // Calls the base method rather than addGroupSeparator, which would also change the current
    // group.
    _addGroupSeparator(asGroup);
    // The collection's own separators are dropped, so its attributes follow the one new separator
    // in a single run.
    for (const auto& entry : entries)
        if (!entry->isGroupSeparator() && !entry->values().empty())
            _addValues(entry->values(), entry->key().value_or(std::string()), entry->tag());
}

// Without withKeys every key is merged; with an empty set none is. The entries are gathered first
// because removing and adding would shift the indexes if the packet were this one.
void KVMutableIPPPacket::mergeAttributesFromPacket(const KVIPPPacket& packet, const std::optional<KVIPPKeySet>& withKeys)
{
    std::vector<Entry> entries;
    for (size_t i = 0; i < packet.count(); ++i)
        entries.push_back(packet.entryAtIndex(i));
    for (const auto& entry : entries) {
        if (entry->isGroupSeparator())
            continue;
        std::string key = entry->key().value_or(std::string());
        if (withKeys && !withKeys->count(key))
            continue;
        // Runs for each entry, so the last one with a key wins: merging a=1 and then a=2 leaves
        // a=2. An entry without values still removes the key here.
        _removeAttributesForKey(key);
        if (!entry->values().empty())
            _addValues(entry->values(), std::move(key), entry->tag());
    }
}
