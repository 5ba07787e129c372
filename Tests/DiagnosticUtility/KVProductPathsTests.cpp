/*
 * Compares the product's paths and its print queue scheme with values written out in full. Server
 * paths are asked for under several settings of KESTROVA_SYSROOT, user paths are built from the
 * home folder passed in, and device URIs are matched against the scheme of the virtual queues.
 */
#include "GWPrinters.h"
#include "KVProductPaths.h"
#include "KVTestFiles.h"

#include <gtest/gtest.h>
#include <string>

TEST(KVProductPaths, ServerFilesAreReadBelowTheSystemRoot)
{
    const struct {
        const char* name;
        std::string (*get)();
        const char* path;
    } rerooted[] = {
        {"serverStateDirectory", KVProductPaths::serverStateDirectory, "/var/lib/Kestrova Pro Server"},
        {"serverStatePlist", KVProductPaths::serverStatePlist, "/var/lib/Kestrova Pro Server/state.plist"},
        {"serverManifestPlist", KVProductPaths::serverManifestPlist, "/var/lib/Kestrova Pro Server/manifest.plist"},
        {"wideAreaDomainFile", KVProductPaths::wideAreaDomainFile, "/var/lib/Kestrova Pro Server/diag.plist"},
        {"serverSystemLogDirectory", KVProductPaths::serverSystemLogDirectory, "/var/log/Kestrova Pro"},
    };
    // Unset and "/" must both give the plain path, and both slashes ending "/srv/image//" must go,
    // so that the state file is /srv/image/var/lib/Kestrova Pro Server/state.plist.
    for (const char* setting : {static_cast<const char*>(nullptr), "/", "/srv/image//"}) {
        KVScopedEnvironment env("KESTROVA_SYSROOT", setting);
        // The null test has to come first, since a std::string cannot be made from a null pointer.
        const std::string prefix = setting && std::string(setting) != "/" ? "/srv/image" : "";
        SCOPED_TRACE(setting ? setting : "(unset)");
        for (const auto& entry : rerooted) {
            EXPECT_EQ(entry.get(), prefix + entry.path) << entry.name;
        }
    }
}

TEST(KVProductPaths, UserPlacesBelowAGivenHome)
{
    EXPECT_EQ(KVProductPaths::userPreferenceFile("/home/ann"), "/home/ann/.config/com.holvek.kestrova.plist");
    // A slash at the end of the home folder must not be doubled in the result.
    EXPECT_EQ(KVProductPaths::userPreferenceFile("/srv/image/home/ann/"),
              "/srv/image/home/ann/.config/com.holvek.kestrova.plist");
    EXPECT_EQ(KVProductPaths::userLogDirectory("/home/ann"), "/home/ann/.local/state/log/Kestrova");
    EXPECT_EQ(KVProductPaths::serverUserLogDirectory("/home/ann"), "/home/ann/.local/state/log/Kestrova Pro");
}

TEST(KVProductPaths, VirtualQueuesAreToldByTheirDeviceScheme)
{
    // Case does not count and a single slash after the colon is enough. "kestrov" is shorter than
    // the scheme, and the empty URI has none.
    const struct {
        const char* uri;
        bool isVirtual;
    } cases[] = {
        {"kestrova://relay/office", true},
        {"KESTROVA:/queue", true},
        {"ipp://printer.local/ipp/print", false},
        {"kestrov", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GWPrinters::deviceURIHasScheme(c.uri, KVProductPaths::virtualPrinterScheme()), c.isVirtual) << c.uri;
    }
    // No scheme marks no queue as virtual.
    EXPECT_FALSE(GWPrinters::deviceURIHasScheme("kestrova://relay/office", {}));
}
