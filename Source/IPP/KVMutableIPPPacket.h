#pragma once

// The packet through which requests, replies and collection values are
// built: fresh request-ids, replies to requests, adding, replacing, removing
// and merging attributes.

#include "KVIPPPacket.h"

class KVMutableIPPPacket : public KVIPPPacket {
public:
    // Version 1.1, request-id 0, everything else as an empty packet.
    KVMutableIPPPacket();

    static std::shared_ptr<KVMutableIPPPacket> mutableCollection();
    // A request with the next request-id of the process (1, 2, ...,
    // 2147483647, then 1 again) and the two required operation attributes.
    static std::shared_ptr<KVMutableIPPPacket> mutableRequestWithOperation(uint16_t operation);
    // A successful-ok reply with the request's version and request-id.
    static std::shared_ptr<KVMutableIPPPacket> mutableResponseWithRequest(const KVIPPPacket& request);

    // Makes the tag the current group and appends its separator (none in a
    // collection, whose current group changes all the same).
    Entry addGroupSeparator(int32_t group);
    void removeAttributesForKey(std::string_view key);
    // Removes the attributes under forKey, then adds the attribute's values
    // under its own key and tag in the current group. None: nothing changes.
    Entry setAttribute(const KVIPPAttribute* attribute, std::string_view forKey);
    // Remove every attribute under the key first, also when nothing is added.
    Entry setValues(const std::vector<KVIPPValue>& values, const std::string& forKey, int32_t tag);
    Entry setValue(const std::optional<KVIPPValue>& value, const std::string& forKey, int32_t tag);
    using KVIPPPacket::setValue;
    // Append; earlier attributes with the key stay, the index names the new one.
    Entry addValues(const std::vector<KVIPPValue>& values, const std::string& forKey, int32_t tag);
    Entry addValue(const std::optional<KVIPPValue>& value, const std::string& forKey, int32_t tag);

    Entry addBool(bool value, const std::string& forKey);
    Entry addEnum(int64_t value, const std::string& forKey);
    Entry addInteger(int64_t value, const std::string& forKey);
    Entry addKeywords(const std::optional<std::vector<std::string>>& keywords, const std::string& forKey);
    Entry addKeyword(const std::optional<std::string>& keyword, const std::string& forKey);

    // Appends a separator for the group and the collection's attributes,
    // stamped with the group that was current before. Only collections.
    void addCollection(const KVIPPPacket& collection, int32_t asGroup);
    // Each merged key ends up as one attribute at the end, in the current group.
    void mergeAttributesFromPacket(const KVIPPPacket& packet,
                                   const std::optional<KVIPPKeySet>& withKeys = std::nullopt);

private:
    // The tests' way to the request-id counter (Tests/IPP/KVIPPTestBytes.h).
    friend struct KVIPPTesting;

    // Sets the process-wide counter that mutableRequestWithOperation takes
    // the next request-id from; for tests of the wrap-around.
    static void _setNextRequestId(int32_t next);
};
