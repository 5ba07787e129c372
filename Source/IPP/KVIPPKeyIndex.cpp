#include "KVIPPKeyIndex.h"

uint64_t KVIPPKeyIndex::_hash(std::string_view key)
{
    // FNV-1a: attribute names are short.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h ^ (h >> 29);
}

// The slot holding the key, or the empty slot where it would go.
size_t KVIPPKeyIndex::_slotFor(std::string_view key, uint64_t hash) const
{
    const size_t mask = _slots.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (_slots[i].attribute && !(_slots[i].hash == hash && _slots[i].key == key))
        i = (i + 1) & mask;
    return i;
}

void KVIPPKeyIndex::_grow(size_t capacity)
{
    std::vector<Slot> old;
    old.swap(_slots);
    _slots.assign(capacity, Slot{});
    for (const Slot& slot : old)
        if (slot.attribute)
            _slots[_slotFor(slot.key, slot.hash)] = slot;
}

void KVIPPKeyIndex::reserve(size_t count)
{
    size_t capacity = 16;
    while (capacity < count * 2)
        capacity *= 2;
    if (capacity > _slots.size())
        _grow(capacity);
}

void KVIPPKeyIndex::set(std::string_view key, const KVIPPAttribute* attribute)
{
    if ((_count + 1) * 2 > _slots.size())
        _grow(_slots.empty() ? 16 : _slots.size() * 2);
    uint64_t hash = _hash(key);
    Slot& slot = _slots[_slotFor(key, hash)];
    if (!slot.attribute)
        ++_count;
    // The view must be of the key of the attribute it names.
    slot = Slot{key, attribute, hash};
}

const KVIPPAttribute* KVIPPKeyIndex::find(std::string_view key) const
{
    if (_slots.empty())
        return nullptr;
    return _slots[_slotFor(key, _hash(key))].attribute;
}

bool KVIPPKeyIndex::erase(std::string_view key)
{
    if (_slots.empty())
        return false;
    const size_t mask = _slots.size() - 1;
    size_t hole = _slotFor(key, _hash(key));
    if (!_slots[hole].attribute)
        return false;
    _slots[hole] = Slot{};
    --_count;
    // Backward-shift deletion: move later members of the probe run into the
    // hole so that every key stays reachable from its home slot.
    for (size_t i = (hole + 1) & mask; _slots[i].attribute; i = (i + 1) & mask) {
        size_t home = static_cast<size_t>(_slots[i].hash) & mask;
        bool between = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (!between) {
            _slots[hole] = _slots[i];
            _slots[i] = Slot{};
            hole = i;
        }
    }
    return true;
}
