/*
 * Stores a growable run of values in raw memory, either in one slot inside the object or in a heap
 * block. _data points at whichever is in use, the first _size places hold constructed values, and
 * _capacity is 1 for the inline slot. Growth, copying and moving all keep these three fields in
 * step by hand. Assignment first releases the old contents, because _assign and _take expect an
 * empty list on its inline slot.
 */
#pragma once

// The values of one attribute: a vector that keeps its first value inside
// the attribute itself, since nearly every attribute holds exactly one.

#include "KVIPPValue.h"

#include <cstdint>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

class KVIPPValueList {
public:
    using value_type = KVIPPValue;
    using iterator = KVIPPValue*;
    using const_iterator = const KVIPPValue*;
    using size_type = size_t;

    KVIPPValueList() {}
    KVIPPValueList(std::initializer_list<KVIPPValue> values) { _assign(values.begin(), values.end()); }
    explicit KVIPPValueList(const std::vector<KVIPPValue>& values) { _assign(values.begin(), values.end()); }
    // Moves the values out one by one; the vector keeps its size but its elements are left
    // moved-from.
    explicit KVIPPValueList(std::vector<KVIPPValue>&& values)
    {
        reserve(values.size());
        for (auto& v : values)
            push_back(std::move(v));
    }
    KVIPPValueList(const KVIPPValueList& other) { _assign(other.begin(), other.end()); }
    KVIPPValueList(KVIPPValueList&& other) noexcept { _take(std::move(other)); }
    KVIPPValueList& operator=(const KVIPPValueList& other)
    {
        if (this != &other) {
            _release();
            _assign(other.begin(), other.end());
        }
        return *this;
    }
    KVIPPValueList& operator=(KVIPPValueList&& other) noexcept
    {
        if (this != &other) {
            _release();
            _take(std::move(other));
        }
        return *this;
    }
    ~KVIPPValueList() { _release(); }

    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    KVIPPValue* data() { return _data; }
    const KVIPPValue* data() const { return _data; }
    // Iterators and pointers end with the next growth. Moving the list also ends them for an
    // inline value, whereas a heap block keeps its address.
    iterator begin() { return _data; }
    iterator end() { return _data + _size; }
    const_iterator begin() const { return _data; }
    const_iterator end() const { return _data + _size; }
    KVIPPValue& operator[](size_t i) { return _data[i]; }
    const KVIPPValue& operator[](size_t i) const { return _data[i]; }
    KVIPPValue& front() { return _data[0]; }
    const KVIPPValue& front() const { return _data[0]; }
    // The list must not be empty: with _size 0 the index would wrap around.
    const KVIPPValue& back() const { return _data[_size - 1]; }

    // Never shrinks. A list with one inline value that reserves 3 moves it to a heap block of
    // capacity 3; a fourth value then doubles that to 6.
    void reserve(size_t capacity)
    {
        if (capacity <= _capacity)
            return;
        auto* grown = static_cast<KVIPPValue*>(::operator new(capacity * sizeof(KVIPPValue)));
        for (size_t i = 0; i < _size; ++i) {
            new (grown + i) KVIPPValue(std::move(_data[i]));
            _data[i].~KVIPPValue();
        }
        // The values were already destroyed one by one, so only raw memory is freed. The inline
        // slot is part of the object and must not be deleted.
        if (_data != _inlineSlot())
            ::operator delete(_data);
        _data = grown;
        _capacity = capacity;
    }
    void push_back(const KVIPPValue& value) { emplace_back(value); }
    void push_back(KVIPPValue&& value) { emplace_back(std::move(value)); }
    template <class... Args>
    KVIPPValue& emplace_back(Args&&... args)
    {
        if (_size == _capacity) {
            // The arguments may name an element of this list, which growing
            // moves away: the new value is made before that.
            KVIPPValue value(std::forward<Args>(args)...);
            // Doubling always makes room because the capacity starts at 1 and is never 0: 1, 2, 4
            // and so on.
            reserve(_capacity * 2);
            KVIPPValue* slot = new (_data + _size) KVIPPValue(std::move(value));
            ++_size;
            return *slot;
        }
        KVIPPValue* slot = new (_data + _size) KVIPPValue(std::forward<Args>(args)...);
        ++_size;
        return *slot;
    }
    // Destroys the values but keeps the memory and capacity for reuse; _release also gives back
    // the block.
    void clear()
    {
        for (size_t i = 0; i < _size; ++i)
            _data[i].~KVIPPValue();
        _size = 0;
    }

    // Order and duplicates count, capacity does not: a list in a heap block can equal one in its
    // inline slot.
    bool operator==(const KVIPPValueList& other) const
    {
        if (_size != other._size)
            return false;
        for (size_t i = 0; i < _size; ++i)
            if (!(_data[i] == other._data[i]))
                return false;
        return true;
    }
    std::vector<KVIPPValue> vector() const { return std::vector<KVIPPValue>(begin(), end()); }

private:
    KVIPPValue* _inlineSlot() { return reinterpret_cast<KVIPPValue*>(_inline); }

    template <class It>
    void _assign(It first, It last)
    {
        // One reservation up front means the loop does not grow again. For zero or one value it
        // does nothing and the inline slot is used.
        reserve(static_cast<size_t>(last - first));
        for (; first != last; ++first)
            push_back(*first);
    }
    void _take(KVIPPValueList&& other)
    {
        // An inline value lives inside the other object, so its memory cannot be taken over and
        // the value itself is moved.
        if (other._data == other._inlineSlot()) {
            _data = _inlineSlot();
            _capacity = 1;
            _size = 0;
            if (other._size) {
                new (_data) KVIPPValue(std::move(other._data[0]));
                _size = 1;
            }
            other.clear();
        } else {
            _data = other._data;
            _size = other._size;
            _capacity = other._capacity;
            // The other list goes back to its own slot, otherwise both destructors would free the
            // same block.
            other._data = other._inlineSlot();
            other._size = 0;
            other._capacity = 1;
        }
    }
    // Leaves the list as if newly constructed, so it can be filled again or destroyed.
    void _release()
    {
        clear();
        if (_data != _inlineSlot())
            ::operator delete(_data);
        _data = _inlineSlot();
        _capacity = 1;
    }

    KVIPPValue* _data = _inlineSlot();
    size_t _size = 0;
    size_t _capacity = 1;
    // Plain bytes rather than a KVIPPValue, so an empty list constructs no value.
    alignas(KVIPPValue) unsigned char _inline[sizeof(KVIPPValue)];
};
