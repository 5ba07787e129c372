#pragma once

#include <string>
#include <string_view>

// The places that are Kestrova's own: its preference file, the companion
// server's state and logs, the user's log folders, and the device URI scheme
// of its virtual print queues. Built on the platform table's generic pieces,
// so system paths are read below the system root like every other
// (KESTROVA_SYSROOT, see GWPlatformPaths).
class KVProductPaths {
public:
    // <home>/.config/com.holvek.kestrova.plist
    static std::string userPreferenceFile(const std::string& home);

    static std::string serverStateDirectory();      // /var/lib/Kestrova Pro Server
    static std::string serverStatePlist();          // .../state.plist
    static std::string serverManifestPlist();       // .../manifest.plist
    static std::string wideAreaDomainFile();        // .../diag.plist
    static std::string serverSystemLogDirectory();  // /var/log/Kestrova Pro

    // <home>/.local/state/log/Kestrova
    static std::string userLogDirectory(const std::string& home);
    // <home>/.local/state/log/Kestrova Pro
    static std::string serverUserLogDirectory(const std::string& home);

    // "kestrova:", the scheme of the product's own virtual queues.
    static std::string_view virtualPrinterScheme();
};
