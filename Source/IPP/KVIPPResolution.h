#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// resolution: cross-feed and feed resolution and their units (3 dots per
// inch, 4 dots per centimetre; other units are kept as they are).
class KVIPPResolution {
public:
    KVIPPResolution() = default;
    KVIPPResolution(int32_t x, int32_t y, int32_t units) : _x(x), _y(y), _units(units) {}
    static KVIPPResolution resolutionWithX(int32_t x, int32_t y, int32_t units) { return KVIPPResolution(x, y, units); }

    int32_t x() const { return _x; }
    int32_t y() const { return _y; }
    int32_t units() const { return _units; }
    void setX(int32_t x) { _x = x; }
    void setY(int32_t y) { _y = y; }
    void setUnits(int32_t units) { _units = units; }

    std::string description() const;  // "300 x 600 dots per inch"
    bool operator==(const KVIPPResolution& other) const
    {
        return _y == other._y && _x == other._x && _units == other._units;
    }
    size_t hash() const
    {
        return static_cast<uint32_t>(static_cast<uint32_t>(_x) + static_cast<uint32_t>(_y) + static_cast<uint32_t>(_units));
    }

private:
    int32_t _x = 0;
    int32_t _y = 0;
    int32_t _units = 0;
};
