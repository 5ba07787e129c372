#pragma once

#include "GWBundle.h"
#include "GWPlist.h"
#include "GWSystemVersion.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class GWOSRelease;

// Facts about the running program and the machine, for every other part of
// the library. Class operations only; values read once stay for the life of
// the process. Each gives none when its source is missing.
class GWEnvironment {
public:
    GWEnvironment() = delete;

    // --- suite and application ---------------------------------------------
    static void setSuiteName(const std::optional<std::string>& name, const std::optional<std::string>& identifier);
    static std::optional<std::string> suiteName();
    static std::optional<std::string> suiteIdentifier();
    static void setAppName(const std::optional<std::string>& name, const std::optional<std::string>& identifier);

    // The name set by setAppName, unchanged; otherwise "CFBundleName" of the
    // info dictionary, else processName(), cut before its first " Demo".
    static std::optional<std::string> appName();
    static std::optional<std::string> appIdentifier();
    static std::optional<std::string> appReadableVersion();  // "CFBundleShortVersionString"
    static std::optional<std::string> appBuildVersion();     // "CFBundleVersion"
    // The info dictionary: the main bundle's own when it has entries, else the
    // one embedded in the executable.
    static std::optional<GWPlist> infoDictionary();

    static std::shared_ptr<GWBundle> mainBundle();
    static void setMainBundle(std::shared_ptr<GWBundle> bundle);

    // root: /var/lib/<suite>/<app>; others: $XDG_DATA_HOME (~/.local/share)
    // /<suite>/<app>, or that folder unchanged inside a Flatpak sandbox.
    // Created when missing; none when it cannot be.
    static std::optional<std::string> applicationSupportDirectoryPath();

    // --- process -------------------------------------------------------------
    static std::optional<std::string> executablePath();
    static std::optional<std::string> processName();
    static std::optional<std::string> parentProcessName();
    static bool runningUnderDebugger();
    static std::string runningArchitecture();

    // --- machine --------------------------------------------------------------
    static std::optional<std::string> cpuFamily();
    static std::optional<std::string> hwModel();
    static std::optional<std::string> hwMachine();
    static std::optional<uint64_t> physicalMemory();
    static std::optional<GWPlist> systemVersionDict();
    static std::optional<std::string> readableSystemName();
    static std::optional<std::string> readableSystemBuild();
    static std::string readableSystemVersion();
    static bool isCursedWithDiscoveryd();
    static double secondsSinceBoot();

    // --- the rules, over given inputs (for tests) ---------------------------
    static bool isDebuggerProcessName(std::string_view parentName);
    // The appName rule over a stored name, an info dictionary and a process name.
    static std::optional<std::string> appNameFrom(const std::optional<std::string>& storedName,
                                                  const std::optional<GWPlist>& infoDictionary,
                                                  const std::optional<std::string>& processName);
    // Family name of a CPUID leaf-1 signature ("Haswell"), or "0x%08lx" of it.
    static std::string cpuFamilyForSignature(uint32_t signature, bool isIntel);
    static bool isCursedWithDiscoveryd(const GWSystemVersion& version);
    // The dictionary with "ProductName", "ProductVersion", "ProductBuildVersion".
    static std::optional<GWPlist> systemVersionDictFrom(const std::optional<GWOSRelease>& release,
                                                        const std::optional<std::string>& kernelRelease);
    // The info dictionary in an executable file's ".info_plist" section.
    static std::optional<GWPlist> infoDictionaryOfExecutable(const std::string& path);
    // The support folder path (not created) for a given user and data folder.
    static std::optional<std::string> applicationSupportDirectoryPathFor(bool superuser, const std::string& userDataHome,
                                                                         const std::optional<std::string>& suite,
                                                                         const std::optional<std::string>& app);
};
