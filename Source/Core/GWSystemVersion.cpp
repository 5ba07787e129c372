/*
 * Turns the VERSION_ID text of os-release into three numbers and a readable form, and compares
 * versions number by number. The running system's version is computed once, behind an atomic flag
 * and a named process lock, and the comparison without a version argument uses it. Two fixed
 * answers at the end tell callers which platform facilities to count on.
 */
#include "GWSystemVersion.h"

#include "GWOSRelease.h"
#include "GWOnce.h"
#include "GWStrings.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace {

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
            // For the last part dot is npos, so substr takes the whole rest. "22.04" gives 22, 4
            // and 0, and its readable form, rebuilt from the numbers, is "22.4"; a fourth part is
            // never looked at.
            size_t dot = productVersion.find('.');
            part = GWDecimalValue<int64_t>(productVersion.substr(0, dot));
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
    // Pairs with the release store below: a thread that sees true also sees the finished version
    // and can skip the lock.
    if (!done.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(GWProcessLock("GWSystemVersion"));
        // Another thread may have filled the version while this one waited for the lock.
        if (!done.load(std::memory_order_relaxed)) {
            version = fromRelease(GWOSRelease::systemRelease());
            done.store(true, std::memory_order_release);
        }
    }
    return version;
}

bool GWSystemVersionAtLeast(const GWSystemVersion& version, int64_t major, int64_t minor, int64_t patch)
{
    // The first number that differs decides: 12.1 is at least 11.5 because 12 exceeds 11, and the
    // minor numbers are not compared.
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
