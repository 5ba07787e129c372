#pragma once

// Shared pieces of the fuzz targets: a property that fails ends the run the
// way a crash does, with the input saved by the fuzzer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A number from 0 to `bound`, read from the input's last bytes (`which`
// counts pairs of them from the end), so that a seed taken from a real file
// stays that file while the fuzzer still moves what the number decides.
inline size_t KVFuzzChoice(const uint8_t* data, size_t size, size_t which, size_t bound)
{
    size_t value = 0;
    for (size_t i = 2 * which; i < 2 * which + 2 && i < size; ++i)
        value = value << 8 | data[size - 1 - i];
    return value % (bound + 1);
}

// A folder of this process's own below /tmp, made on the first call and
// removed when the process exits, for the targets that need files.
const std::string& KVFuzzTemporaryFolder();

// The whole contents of a file; none when it is not there.
std::optional<std::string> KVFuzzReadFile(const std::string& path);
// Writes the bytes at the offset of a file made empty first, so that what
// lies before them is a hole that reads as zeros.
void KVFuzzWriteFile(const std::string& path, std::string_view bytes, size_t offset = 0);

// The words of a line as the C library's isspace splits them, less the line
// feed: what resolv.conf's and the route table's readers take a field to be.
inline std::vector<std::string> KVFuzzWordsOf(std::string_view line)
{
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        const size_t start = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        if (i > start)
            words.emplace_back(line.substr(start, i - start));
    }
    return words;
}
