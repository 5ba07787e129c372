#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The running system's version: "VERSION_ID" of os-release split at ".".
struct GWSystemVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    // "major.minor.patch", or "major.minor" when the patch number is 0.
    std::string readable;
};

// Computed on first use, then the same for the life of the process.
const GWSystemVersion& GWGetSystemVersion();

// Whether the running system's version is at least the given one.
bool GWSystemVersionAtLeast(int64_t major, int64_t minor, int64_t patch);
// Same comparison for a given version.
bool GWSystemVersionAtLeast(const GWSystemVersion& version, int64_t major, int64_t minor, int64_t patch);

// The platform's once primitive and work queues are always available on Linux.
bool GWLibDispatchUsable();
// Linux processes never run under a garbage collector.
bool GWGarbageCollectionEnabled();

// A version text split at every "."; the leading integer of each of the first
// three parts counts, missing parts and parts without digits give 0.
GWSystemVersion GWSystemVersionFromString(std::string_view productVersion);
// The version an os-release file names; 0.0 when the file or its
// "VERSION_ID" is missing.
GWSystemVersion GWSystemVersionFromOSRelease(const std::string& path);
