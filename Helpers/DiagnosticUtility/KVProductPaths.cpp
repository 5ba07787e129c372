/*
 * Joins fixed names to the roots that GWPlatformPaths supplies, so that the product's file and
 * folder names are kept in one place. System paths are put together first and then passed once
 * through systemPath(). The paths in a user's home are built from the home directory the caller
 * gives and are not passed through it here.
 */
#include "KVProductPaths.h"

#include "GWPlatformPaths.h"

namespace {

constexpr const char* kPreferenceDomain = "com.holvek.kestrova";
constexpr const char* kLogName = "Kestrova";
constexpr const char* kServerLogName = "Kestrova Pro";
constexpr const char* kServerStateFolder = "Kestrova Pro Server";
constexpr const char* kServerStatePlist = "state.plist";
constexpr const char* kServerManifestPlist = "manifest.plist";
constexpr const char* kWideAreaDomainFile = "diag.plist";
// The colon is part of the value, so a prefix test against it does not match a longer scheme name
// that starts with the same letters.
constexpr std::string_view kVirtualPrinterScheme = "kestrova:";

// The server's state folder, not yet below the system root.
std::string serverStatePath(const char* name)
{
    std::string folder = GWPlatformPaths::systemDataRoot() + "/" + kServerStateFolder;
    // A null name stands for the folder itself, as serverStateDirectory() needs it.
    return name ? folder + "/" + name : folder;
}

}  // namespace

std::string KVProductPaths::userPreferenceFile(const std::string& home)
{
    return GWPlatformPaths::userPreferenceFile(home, kPreferenceDomain);
}

std::string KVProductPaths::serverStateDirectory() { return GWPlatformPaths::systemPath(serverStatePath(nullptr)); }
std::string KVProductPaths::serverStatePlist() { return GWPlatformPaths::systemPath(serverStatePath(kServerStatePlist)); }

std::string KVProductPaths::serverManifestPlist()
{
    return GWPlatformPaths::systemPath(serverStatePath(kServerManifestPlist));
}

std::string KVProductPaths::wideAreaDomainFile()
{
    return GWPlatformPaths::systemPath(serverStatePath(kWideAreaDomainFile));
}

std::string KVProductPaths::serverSystemLogDirectory()
{
    // The log folder lies outside the state folder, so this path is joined here and not by
    // serverStatePath().
    return GWPlatformPaths::systemPath(GWPlatformPaths::systemLogRoot() + "/" + kServerLogName);
}

std::string KVProductPaths::userLogDirectory(const std::string& home)
{
    return GWPlatformPaths::userLogDirectory(home, kLogName);
}

std::string KVProductPaths::serverUserLogDirectory(const std::string& home)
{
    return GWPlatformPaths::userLogDirectory(home, kServerLogName);
}

std::string_view KVProductPaths::virtualPrinterScheme() { return kVirtualPrinterScheme; }
