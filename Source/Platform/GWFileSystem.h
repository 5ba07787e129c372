#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

// Reads a file whole, or its first `limit` bytes; none when it cannot be
// opened or a read fails (errno then tells why).
std::optional<std::string> GWReadFile(const std::string& path, size_t limit = SIZE_MAX);

// Creates a folder and any missing parents, each with `mode`. An existing
// folder, also one another thread or process made a moment ago, counts as
// success; an existing file in the way does not.
bool GWCreateDirectories(const std::string& path, mode_t mode);
