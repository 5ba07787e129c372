#include "GWSystemVersion.h"

#include "GWOSRelease.h"
#include "GWOnce.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <optional>

namespace {

// What an integer-value reading of a text gives: optional white space, an
// optional sign, then as many digits as follow; saturates instead of
// overflowing.
int64_t leadingInteger(std::string_view part)
{
    size_t i = 0;
    while (i < part.size() && (part[i] == ' ' || part[i] == '\t' || part[i] == '\n')) {
        ++i;
    }
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
        negative = part[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
        int digit = part[i] - '0';
        if (value > (INT64_MAX - digit) / 10) {
            return negative ? INT64_MIN : INT64_MAX;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::string readableText(const GWSystemVersion& v)
{
    if (v.patch != 0) {
        return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    }
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

GWSystemVersion fromRelease(const std::optional<GWOSRelease>& release)
{
    std::optional<std::string> versionID = release ? release->value("VERSION_ID") : std::nullopt;
    return GWSystemVersionFromString(versionID.value_or(""));
}

}  // namespace

GWSystemVersion GWSystemVersionFromString(std::string_view productVersion)
{
    int64_t parts[3] = {0, 0, 0};
    if (!productVersion.empty()) {
        for (int64_t& part : parts) {
            size_t dot = productVersion.find('.');
            part = leadingInteger(productVersion.substr(0, dot));
            if (dot == std::string_view::npos) {
                break;
            }
            productVersion.remove_prefix(dot + 1);
        }
    }
    GWSystemVersion version{parts[0], parts[1], parts[2], {}};
    version.readable = readableText(version);
    return version;
}

GWSystemVersion GWSystemVersionFromOSRelease(const std::string& path)
{
    return fromRelease(GWOSRelease::fromFile(path));
}

const GWSystemVersion& GWGetSystemVersion()
{
    static std::atomic<bool> done{false};
    static GWSystemVersion version;
    if (!done.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(GWProcessLock("GWSystemVersion"));
        if (!done.load(std::memory_order_relaxed)) {
            version = fromRelease(GWOSRelease::systemRelease());
            done.store(true, std::memory_order_release);
        }
    }
    return version;
}

bool GWSystemVersionAtLeast(const GWSystemVersion& version, int64_t major, int64_t minor, int64_t patch)
{
    if (version.major != major) {
        return version.major > major;
    }
    if (version.minor != minor) {
        return version.minor > minor;
    }
    return version.patch >= patch;
}

bool GWSystemVersionAtLeast(int64_t major, int64_t minor, int64_t patch)
{
    return GWSystemVersionAtLeast(GWGetSystemVersion(), major, minor, patch);
}

bool GWLibDispatchUsable()
{
    return true;
}

bool GWGarbageCollectionEnabled()
{
    return false;
}
