#pragma once

// libcups reads and writes IPP messages through callbacks; these let it work
// on byte vectors, so tests and benchmarks can hand it the same bytes our
// codec sees. Header-only: the benchmarks use it without the test library.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cups/ipp.h>
#include <vector>

struct KVCupsMemoryReader {
    const std::vector<uint8_t>* data;
    size_t offset = 0;
};

inline ssize_t KVCupsReadFromMemory(void* context, ipp_uchar_t* buffer, size_t bytes)
{
    auto* reader = static_cast<KVCupsMemoryReader*>(context);
    size_t n = std::min(bytes, reader->data->size() - reader->offset);
    std::memcpy(buffer, reader->data->data() + reader->offset, n);
    reader->offset += n;
    return static_cast<ssize_t>(n);
}

inline ssize_t KVCupsWriteToMemory(void* context, ipp_uchar_t* buffer, size_t bytes)
{
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), buffer, buffer + bytes);
    return static_cast<ssize_t>(bytes);
}
