/*
 * Checks which paths and tools GWPlatformPaths answers with as the environment and the state of
 * the machine change. KESTROVA_SYSROOT has to prefix the paths in kRerooted and leave those in
 * kLive alone, while other tests vary the XDG variables, KESTROVA_NETWORK_STATE and PATH. Whatever
 * depends on the contents of /etc, /run or /usr/sbin runs in a child with a private mount, which
 * returns its failed checks as bits of one number, or kKVNoPrivateMounts where the test has to be
 * skipped.
 */
#include "GWPlatformPaths.h"
#include "GWUsers.h"
#include "KVPrivateMount.h"
#include "KVTestFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Getter = std::string (*)();

// Pairs a getter with the path it gives when no system root is set.
struct Named {
    const char* name;
    Getter get;
    const char* path;
};

// These follow KESTROVA_SYSROOT: with /srv/image, cupsdConf becomes
// /srv/image/etc/cups/cupsd.conf.
const Named kRerooted[] = {
    {"cupsConfigDirectory", GWPlatformPaths::cupsConfigDirectory, "/etc/cups"},
    {"cupsPrintersConf", GWPlatformPaths::cupsPrintersConf, "/etc/cups/printers.conf"},
    {"cupsdConf", GWPlatformPaths::cupsdConf, "/etc/cups/cupsd.conf"},
    {"cupsPPDDirectory", GWPlatformPaths::cupsPPDDirectory, "/etc/cups/ppd"},
    {"cupsSpoolDirectory", GWPlatformPaths::cupsSpoolDirectory, "/var/spool/cups"},
    {"cupsLogDirectory", GWPlatformPaths::cupsLogDirectory, "/var/log/cups"},
    {"crashReportDirectory", GWPlatformPaths::crashReportDirectory, "/var/crash"},
};

// These stay the same whatever KESTROVA_SYSROOT says. /var/log itself is among them, although the
// CUPS log folder and the system log files below it are rerooted.
const Named kLive[] = {
    {"systemLogRoot", GWPlatformPaths::systemLogRoot, "/var/log"},
    {"systemDataRoot", GWPlatformPaths::systemDataRoot, "/var/lib"},
    {"resolvConf", GWPlatformPaths::resolvConf, "/etc/resolv.conf"},
    {"resolvedResolvConf", GWPlatformPaths::resolvedResolvConf, "/run/systemd/resolve/resolv.conf"},
    {"dmiProductName", GWPlatformPaths::dmiProductName, "/sys/devices/virtual/dmi/id/product_name"},
    {"procSelfExe", GWPlatformPaths::procSelfExe, "/proc/self/exe"},
};

}  // namespace

TEST(GWPlatformPaths, SystemRootReroutesSystemFilesOnly)
{
    // Unset, empty and "/" all mean that there is no other root. Closing slashes are cut before
    // joining, so "/srv/image//" gives /srv/image/etc/cups and not a run of slashes in the middle.
    const struct {
        const char* setting;  // nullptr: unset
        const char* prefix;
    } roots[] = {
        {nullptr, ""}, {"", ""}, {"/", ""}, {"/srv/image", "/srv/image"}, {"/srv/image//", "/srv/image"},
    };
    for (const auto& root : roots) {
        KVScopedEnvironment env("KESTROVA_SYSROOT", root.setting);
        const std::string prefix = root.prefix;
        SCOPED_TRACE(root.setting ? root.setting : "(unset)");
        EXPECT_EQ(GWPlatformPaths::systemRoot().has_value(), !prefix.empty());

        for (const Named& entry : kRerooted) {
            EXPECT_EQ(entry.get(), prefix + entry.path) << entry.name;
        }
        for (const Named& entry : kLive) {
            EXPECT_EQ(entry.get(), entry.path) << entry.name;
        }
        EXPECT_EQ(GWPlatformPaths::systemPath("/etc/cups/printers.conf"), prefix + "/etc/cups/printers.conf");
        // A relative path has no place below a root and comes back as it is.
        EXPECT_EQ(GWPlatformPaths::systemPath("relative/file"), "relative/file");
        EXPECT_EQ(GWPlatformPaths::systemLogFiles(),
                  (std::vector<std::string>{prefix + "/var/log/syslog", prefix + "/var/log/messages"}));
        // The comparison fixes the order too: the file in /etc comes before the one in /usr/lib.
        EXPECT_EQ(GWPlatformPaths::osReleasePaths(),
                  (std::vector<std::string>{prefix + "/etc/os-release", prefix + "/usr/lib/os-release"}));
        EXPECT_EQ(GWPlatformPaths::procCommFile(42), "/proc/42/comm");

        // Accounts come from the running system; only their home is rerooted.
        std::optional<std::string> rootHome = GWHomeDirectoryForUserName("root");
        // The value is dereferenced below, so the test has to stop here without one.
        ASSERT_TRUE(rootHome.has_value());
        EXPECT_EQ(GWPlatformPaths::homeDirectoryForUserName("root"), prefix + *rootHome);
        EXPECT_EQ(GWPlatformPaths::homeDirectoryForUserID(0), prefix + *rootHome);
        EXPECT_FALSE(GWPlatformPaths::homeDirectoryForUserName("no-such-account-kv").has_value());
    }
}

TEST(GWPlatformPaths, AccountsWithLongEntriesAreFound)
{
    // Longer than the buffer size the system suggests for an account entry.
    const std::string home = "/home/" + std::string(200, 'h') + "/" + std::string(200, 'i') + "/" +
                             std::string(200, 'j') + "/kvlong";
    // Home and comment come to 3615 bytes, while glibc suggests 1024. getpwnam_r answers a buffer
    // that is too small with ERANGE, so a lookup through it has to try again with a larger one.
    const std::string comment(3000, 'c');
    // The new line follows a copy of the real accounts, which therefore stay known inside the
    // mount.
    KVTemporaryFolder dir("gwpaths-");
    const std::string passwdFile =
        dir.write("passwd", KVReadFile("/etc/passwd") + "kvlongentry:x:4242:4242:" + comment + ":" + home + ":/bin/sh\n");

    // The child sees the file in place of /etc/passwd through a private mount.
    int failures = KVResultInPrivateMount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr, [&] {
        // Each lookup has a bit of its own: a result of 5 means that the lookup by name (1) and
        // the invoking user (4) failed.
        int failed = 0;
        failed |= GWHomeDirectoryForUserName("kvlongentry") == home ? 0 : 1;
        failed |= GWHomeDirectoryForUserID(4242) == home ? 0 : 2;
        failed |= GWInvokingUserIDFrom("4242", nullptr, 0) == uid_t(4242) ? 0 : 4;
        failed |= GWPrimaryGroupForUserID(4242) == gid_t(4242) ? 0 : 8;
        return failed;
    });
    // Comes before the comparison with 0, since a machine that forbids private mounts says nothing
    // about the lookups.
    if (failures == kKVNoPrivateMounts) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(failures, 0) << "failed lookups (bits: name, id, invoking user, group)";
}

TEST(GWPlatformPaths, UserPlacesBelowAGivenHome)
{
    EXPECT_EQ(GWPlatformPaths::userPreferenceFile("/home/ann", "com.holvek.kestrova.pro"),
              "/home/ann/.config/com.holvek.kestrova.pro.plist");
    EXPECT_EQ(GWPlatformPaths::userLogDirectory("/home/ann", "Kestrova Pro"), "/home/ann/.local/state/log/Kestrova Pro");
    EXPECT_EQ(GWPlatformPaths::userDiagnosticReportsDirectory("/home/ann"), "/home/ann/.local/state/DiagnosticReports");

    {
        // One variable for each outcome: unset falls back to the place below the given home, an
        // absolute value is taken as it is, and a relative one counts as unset.
        KVScopedEnvironment config("XDG_CONFIG_HOME", nullptr);
        KVScopedEnvironment data("XDG_DATA_HOME", "/xdg/data");
        KVScopedEnvironment state("XDG_STATE_HOME", "relative/state");  // ignored: not absolute
        EXPECT_EQ(GWPlatformPaths::xdgConfigHome("/home/ann"), "/home/ann/.config");
        EXPECT_EQ(GWPlatformPaths::xdgDataHome("/home/ann"), "/xdg/data");
        EXPECT_EQ(GWPlatformPaths::xdgStateHome("/home/ann"), "/home/ann/.local/state");
    }

    {
        KVScopedEnvironment state("KESTROVA_NETWORK_STATE", nullptr);
        EXPECT_FALSE(GWPlatformPaths::networkStatePath().has_value());
    }
    {
        KVScopedEnvironment state("KESTROVA_NETWORK_STATE", "/tmp/state.plist");
        EXPECT_EQ(GWPlatformPaths::networkStatePath(), "/tmp/state.plist");
    }
}

TEST(GWPlatformPaths, DNSConfigurationComesFromResolvedOnlyWhileItRuns)
{
    // The child sees its own /run and, later, its own /usr/sbin with a
    // stand-in resolvectl, through private mounts.
    int failures = KVResultInPrivateMount("tmpfs", "/run", "tmpfs", 0, "mode=0755", [] {
        using Tool = GWPlatformPaths::Tool;
        // Asks for the command anew at each call, because the answer is to follow the files
        // present at that moment.
        auto dnsCommandIs = [](Tool tool, std::vector<std::string> arguments) {
            auto command = GWPlatformPaths::command(GWPlatformPaths::SystemOutput::DNSConfiguration);
            return command.tool == tool && command.arguments == arguments;
        };
        const char* serviceFile = "/run/systemd/resolve/resolv.conf";
        // Makes an empty file. If creat fails, close gets its -1 and fails too, so one comparison
        // covers both calls.
        auto place = [](const char* path, mode_t mode) { return ::close(::creat(path, mode)) == 0; };
        // The fresh tmpfs is empty, so both levels have to be made. Bit 8 stands for a failed
        // set-up, not for a wrong command.
        if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/resolve", 0755) != 0) {
            return 8;
        }
        int failed = 0;
        // The case of a missing tool can be tried only where the machine has no resolvectl at a
        // place that is searched. The service file alone must then not be enough; it is removed
        // afterwards because the next check needs it absent.
        if (!GWPlatformPaths::toolPath(Tool::Resolvectl)) {
            if (!place(serviceFile, 0644)) {
                return 8;
            }
            failed |= dnsCommandIs(Tool::Cat, {"/etc/resolv.conf"}) ? 0 : 4;
            ::unlink(serviceFile);
        }
        // From here /usr/sbin holds nothing but an empty resolvectl. It only has to be found, so
        // the execute bits matter and its contents do not.
        if (::mount("tmpfs", "/usr/sbin", "tmpfs", 0, "mode=0755") != 0 || !place("/usr/sbin/resolvectl", 0755)) {
            return failed | 8;
        }
        // The tool is there but the service file is not, so resolv.conf remains the source.
        failed |= dnsCommandIs(Tool::Cat, {"/etc/resolv.conf"}) ? 0 : 1;
        if (!place(serviceFile, 0644)) {
            return failed | 8;
        }
        // Tool and service file are both present, the one state in which resolvectl is to be
        // asked.
        failed |= dnsCommandIs(Tool::Resolvectl, {"status"}) ? 0 : 2;
        return failed;
    });
    if (failures == kKVNoPrivateMounts) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(failures, 0) << "wrong command (bits: resolved not running, running, its tool missing, set-up failed)";
}

TEST(GWPlatformPaths, ToolsAreFoundAtFixedAbsolutePaths)
{
    // PATH plays no part in the lookup.
    KVScopedEnvironment path("PATH", "/nonexistent");
    // Tools belong to the running machine, so a root that does not exist must not hide them.
    KVScopedEnvironment root("KESTROVA_SYSROOT", "/nonexistent-root");

    std::optional<std::string> cat = GWPlatformPaths::toolPath(GWPlatformPaths::Tool::Cat);
    ASSERT_TRUE(cat.has_value());
    EXPECT_TRUE(*cat == "/usr/bin/cat" || *cat == "/bin/cat") << *cat;
    EXPECT_EQ(GWPlatformPaths::toolPath("cat"), cat);
    // A lookup by text takes a bare name from the table; a path is refused even when it leads to a
    // listed tool.
    EXPECT_EQ(GWPlatformPaths::toolPath("/usr/bin/cat"), std::nullopt);
    EXPECT_EQ(GWPlatformPaths::toolPath("sh"), std::nullopt);  // not in the table
    EXPECT_EQ(GWPlatformPaths::toolPath(""), std::nullopt);

    struct stat st {};
    // zip need not be installed, so the expected answer is worked out from the machine.
    const bool zipInstalled = ::stat("/usr/bin/zip", &st) == 0;
    EXPECT_EQ(GWPlatformPaths::toolPath(GWPlatformPaths::Tool::Zip),
              zipInstalled ? std::optional<std::string>("/usr/bin/zip") : std::nullopt);

    // Every entry resolves to an executable candidate of its own name, or none.
    for (int i = 0; i <= static_cast<int>(GWPlatformPaths::Tool::Pkexec); ++i) {
        // The loop relies on Pkexec being the last enumerator and on values that run from 0
        // without gaps. A tool added behind Pkexec would go unchecked, and a gap would cast a
        // number that names no tool.
        auto tool = static_cast<GWPlatformPaths::Tool>(i);
        std::string name(GWPlatformPaths::toolName(tool));
        ASSERT_FALSE(name.empty()) << i;
        std::optional<std::string> found = GWPlatformPaths::toolPath(tool);
        if (found) {
            EXPECT_EQ(found->front(), '/') << name;
            // The slash makes the whole file name count: without it, /usr/bin/zcat would pass for
            // cat.
            EXPECT_TRUE(found->ends_with("/" + name)) << *found;
            EXPECT_EQ(::access(found->c_str(), X_OK), 0) << *found;
        }
    }
}
