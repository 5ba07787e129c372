#pragma once

// Shared pieces of the fuzz targets: a property that fails ends the run the
// way a crash does, with the input saved by the fuzzer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

[[noreturn]] inline void KVFuzzPropertyFailed(const char* property)
{
    std::fprintf(stderr, "fuzz property failed: %s\n", property);
    std::abort();
}

#define KV_FUZZ_REQUIRE(condition)              \
    do {                                        \
        if (!(condition))                       \
            KVFuzzPropertyFailed(#condition);   \
    } while (0)

inline std::string_view KVFuzzText(const uint8_t* data, size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Turns logging on at the error level, written to /dev/null only, so that
// the failure lines (and what they take apart) run too. Preferences come
// from a folder of the run's own.
void KVFuzzEnableLogging();
