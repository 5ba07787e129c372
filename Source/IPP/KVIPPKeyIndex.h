#pragma once

// The name index of a packet: from an attribute name to the attribute last
// added under it. An open-addressing table in one block, so that building
// it costs no allocation per attribute; the names it holds are views of the
// keys of the attributes it points to, which the packet keeps alive.

#include <cstdint>
#include <string_view>
#include <vector>

class KVIPPAttribute;

class KVIPPKeyIndex {
public:
    struct Slot {
        std::string_view key;
        const KVIPPAttribute* attribute = nullptr;
        uint64_t hash = 0;
    };

    void reserve(size_t count);
    // Maps the key to the attribute, replacing an earlier mapping.
    void set(std::string_view key, const KVIPPAttribute* attribute);
    const KVIPPAttribute* find(std::string_view key) const;
    // True when there was a mapping to remove.
    bool erase(std::string_view key);
    size_t size() const { return _count; }

    // Visits every mapping, in no defined order.
    template <class Visitor>
    void forEach(Visitor&& visit) const
    {
        for (const Slot& slot : _slots)
            if (slot.attribute)
                visit(slot.key, slot.attribute);
    }

private:
    static uint64_t _hash(std::string_view key);
    size_t _slotFor(std::string_view key, uint64_t hash) const;
    void _grow(size_t capacity);

    std::vector<Slot> _slots;
    size_t _count = 0;
};
