/*
 * Finds a byte pattern inside a range of data with memchr and memcmp, after checks that turn
 * unusable ranges and empty inputs into the not-found result before any pointer is formed.
 */
#include "GWOSCompatibility.h"

#include <cstring>
#include <stdexcept>

GWRange GWRangeOfData(std::optional<std::string_view> data, std::optional<std::string_view> dataToFind, GWRange range)
{
    const GWRange notFound{kGWNotFound, 0};
    if (!data || data->empty()) {
        return notFound;
    }
    if (!dataToFind) {
        throw std::invalid_argument("dataToFind is nil");
    }
    if (dataToFind->empty() || range.location < 0 || range.length < 0) {
        return notFound;
    }
    const auto size = static_cast<int64_t>(data->size());
    const auto needle = static_cast<int64_t>(dataToFind->size());
    // Subtracting instead of adding location and length avoids overflow for huge values: with size
    // 10, location 8 allows a length of at most 2.
    if (range.location > size || range.length > size - range.location) {
        return notFound;
    }
    if (range.length == 0 || needle > range.length) {
        return notFound;
    }
    const char* bytes = data->data();
    if (needle == 1) {
        const void* hit = std::memchr(bytes + range.location, (*dataToFind)[0], static_cast<size_t>(range.length));
        if (!hit) {
            return notFound;
        }
        return {static_cast<const char*>(hit) - bytes, 1};
    }
    // The last offset tried still keeps the needle inside the range: location 2, length 5 and a
    // needle of 3 give offsets 2 to 4.
    for (int64_t offset = range.location; offset <= range.location + range.length - needle; ++offset) {
        if (std::memcmp(bytes + offset, dataToFind->data(), static_cast<size_t>(needle)) == 0) {
            return {offset, needle};
        }
    }
    return notFound;
}
