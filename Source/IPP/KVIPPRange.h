/*
 * Keeps a pair of signed 32-bit bounds exactly as given, so a lower bound above the upper one is
 * stored unchanged.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// rangeOfInteger: a lower and an upper bound.
class KVIPPRange {
public:
    KVIPPRange() = default;
    KVIPPRange(int32_t min, int32_t max) : _min(min), _max(max) {}
    static KVIPPRange rangeWithMin(int32_t min, int32_t max) { return KVIPPRange(min, max); }

    int32_t min() const { return _min; }
    int32_t max() const { return _max; }
    void setMin(int32_t min) { _min = min; }
    void setMax(int32_t max) { _max = max; }

    std::string description() const;  // "%d - %d"
    bool operator==(const KVIPPRange& other) const { return _min == other._min && _max == other._max; }
    // Built from the sum of the bounds, so 1 to 5 and 2 to 4 collide.
    size_t hash() const;

private:
    int32_t _min = 0;
    int32_t _max = 0;
};
