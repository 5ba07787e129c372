#include "KVIPPRange.h"

std::string KVIPPRange::description() const
{
    return std::to_string(_min) + " - " + std::to_string(_max);
}

size_t KVIPPRange::hash() const
{
    // Wrapping signed 32-bit sum, widened with its sign.
    int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(_min) + static_cast<uint32_t>(_max) + 1000u);
    return static_cast<size_t>(static_cast<int64_t>(sum));
}
