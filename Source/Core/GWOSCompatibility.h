#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

struct GWRange {
    int64_t location = 0;
    int64_t length = 0;
};

inline constexpr int64_t kGWNotFound = std::numeric_limits<int64_t>::max();

// The first (lowest) occurrence of dataToFind in data within range, bytes
// compared exactly; {kGWNotFound, 0} when there is none, when either is
// empty, or when the range reaches past the end of data.
// Throws std::invalid_argument when dataToFind is none.
GWRange GWRangeOfData(std::optional<std::string_view> data, std::optional<std::string_view> dataToFind, GWRange range);
