/*
 * Checks how version texts become three numbers, how those numbers compare, and how they are read
 * from os-release files. Parsing is lenient: text without usable digits gives 0 and not an error.
 * The last test covers the path from file choice to the version kept for the process, and its
 * steps depend on their order, because that version is fixed at the first request.
 */
#include "GWOSRelease.h"
#include "GWSystemVersion.h"
#include "KVTestFiles.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(GWSystemVersion, VersionTextsSplitAtDots)
{
    // Each dot-separated part counts by its leading digits: "2rc1.5beta" gives 2 from "2rc1" and 5
    // from "5beta". Parts that are empty or start with a letter give 0, parts after the third are
    // ignored, and a number too large for int64_t stops at INT64_MAX.
    struct Case {
        const char* text;
        int64_t major, minor, patch;
        const char* readable;
    } cases[] = {
        {"10.9", 10, 9, 0, "10.9"},
        {"10.10.5", 10, 10, 5, "10.10.5"},
        {"10", 10, 0, 0, "10.0"},
        {"12", 12, 0, 0, "12.0"},
        {"22.04", 22, 4, 0, "22.4"},
        {"3.19.1.4", 3, 19, 1, "3.19.1"},
        {"", 0, 0, 0, "0.0"},
        {"rolling", 0, 0, 0, "0.0"},
        {"11.x.7", 11, 0, 7, "11.0.7"},
        {"2rc1.5beta", 2, 5, 0, "2.5"},
        {"..3", 0, 0, 3, "0.0.3"},
        {"99999999999999999999999.1", INT64_MAX, 1, 0, "9223372036854775807.1"},
    };
    for (const auto& c : cases) {
        GWSystemVersion v = GWSystemVersionFromString(c.text);
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.patch, c.patch) << c.text;
        // The readable text is rebuilt from the numbers, so "22.04" comes back as "22.4". The
        // minor part is shown even when it is 0, the patch only when it is not.
        EXPECT_EQ(v.readable, c.readable) << c.text;
    }
}

TEST(GWSystemVersion, AtLeastComparesComponentsInOrder)
{
    struct Case {
        const char* running;
        // The first differing component decides: 9.99.99 is below 10.6.0 because 9 < 10, whatever
        // follows. A missing part counts as 0, so "10.6" passes and "10" fails.
        bool atLeast10_6_0;
    } cases[] = {
        {"10.6.0", true}, {"10.6.8", true}, {"10.10.1", true}, {"11.0", true},
        {"10.5.8", false}, {"9.99.99", false}, {"10.6", true}, {"10", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GWSystemVersionAtLeast(GWSystemVersionFromString(c.running), 10, 6, 0), c.atLeast10_6_0) << c.running;
    }
    GWSystemVersion v = GWSystemVersionFromString("12.3.4");
    EXPECT_TRUE(GWSystemVersionAtLeast(v, 12, 3, 4));
    EXPECT_FALSE(GWSystemVersionAtLeast(v, 12, 3, 5));
    EXPECT_FALSE(GWSystemVersionAtLeast(v, 12, 4, 0));
    EXPECT_TRUE(GWSystemVersionAtLeast(v, 11, 99, 99));
}

TEST(GWSystemVersion, OSReleaseFilesGiveVersionID)
{
    KVTemporaryFolder dir("gwsysver-");
    struct Case {
        const char* contents;
        const char* readable;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12.0"},
        {"NAME=Ubuntu\nVERSION_ID=\"22.04\"\nID=ubuntu\n", "22.4"},
        {"# comment\nVERSION_ID='3.19.1'\n", "3.19.1"},
        {"VERSION_ID=10.10.5 # trailing comment\n", "10.10.5"},
        {"NAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=trixie\n", "0.0"},  // testing has no VERSION_ID
        {"garbage without equals\n\x01\x02\n=\nVERSION_ID=7.1\r\n", "7.1"},
    };
    for (const auto& c : cases) {
        // Each case writes the same file name again, so a result must come from a fresh read and
        // not from an earlier case.
        std::string path = dir.write("os-release", c.contents);
        EXPECT_EQ(GWSystemVersionFromOSRelease(path).readable, c.readable) << c.contents;
    }
    // A missing file gives the same zero version as a file without VERSION_ID.
    EXPECT_EQ(GWSystemVersionFromOSRelease(dir.path() + "/missing").readable, "0.0");
}

TEST(GWSystemVersion, OSReleaseValuesFollowShellQuoting)
{
    // After the C++ escapes, the file holds \" and \$ inside double quotes, where the backslash is
    // dropped, and a backslash inside single quotes, where it is kept. Of the two ID lines the
    // later one wins, and a key with a hyphen is not accepted.
    GWOSRelease release = GWOSRelease::fromString(
        "NAME=\"Kestrova \\\"Test\\\" \\$Linux\"\n"
        "ID=plain\n"
        "  INDENTED = no\n"
        "SINGLE='a \\ b'\n"
        "ID=second\n"
        "BAD-KEY=x\n");
    EXPECT_EQ(release.value("NAME"), "Kestrova \"Test\" $Linux");
    EXPECT_EQ(release.value("ID"), "second");
    EXPECT_EQ(release.value("SINGLE"), "a \\ b");
    EXPECT_FALSE(release.value("BAD-KEY").has_value());
    EXPECT_FALSE(release.value("VERSION_ID").has_value());
}

TEST(GWSystemVersion, SystemVersionReadsBelowSystemRootFallingBackToUsrLib)
{
    // The system version is computed once per process, so this checks the
    // file choice through GWOSRelease and the once-computed value for
    // consistency with it.
    KVTemporaryFolder root("gwsysver-");
    // Only the usr/lib file exists at first, so the answer can come from nowhere but the second
    // candidate.
    root.write("usr/lib/os-release", "NAME=\"Fallback OS\"\nVERSION_ID=\"4.5.6\"\n");
    ::setenv("KESTROVA_SYSROOT", root.path().c_str(), 1);
    std::optional<GWOSRelease> fallback = GWOSRelease::systemRelease();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->value("NAME"), "Fallback OS");
    // A first candidate that opens but cannot be read is passed over too.
    ASSERT_EQ(::mkdir((root / "etc").c_str(), 0755), 0);
    // A directory in the file's place can be opened for reading, but reading from it fails.
    ASSERT_EQ(::mkdir((root / "etc/os-release").c_str(), 0755), 0);
    ASSERT_TRUE(GWOSRelease::systemRelease().has_value());
    EXPECT_EQ(GWOSRelease::systemRelease()->value("NAME"), "Fallback OS");
    // The directory has to go before a regular file can be written under the same path.
    ASSERT_EQ(::rmdir((root / "etc/os-release").c_str()), 0);

    root.write("etc/os-release", "NAME=\"Primary OS\"\nVERSION_ID=\"1.2\"\n");
    EXPECT_EQ(GWOSRelease::systemRelease()->value("NAME"), "Primary OS");
    // This must be the first request for the version in the process, made while the environment
    // variable still points at the fixture; an earlier one would have fixed another value.
    EXPECT_EQ(GWGetSystemVersion().readable, "1.2");
    ::unsetenv("KESTROVA_SYSROOT");

    // Computed once: the fixture stays the answer after the root is gone.
    EXPECT_EQ(&GWGetSystemVersion(), &GWGetSystemVersion());
    EXPECT_EQ(GWGetSystemVersion().readable, "1.2");
    // This form takes no version and compares against the one kept for the process, here 1.2.0.
    EXPECT_TRUE(GWSystemVersionAtLeast(1, 2, 0));
    EXPECT_FALSE(GWSystemVersionAtLeast(1, 2, 1));

    EXPECT_TRUE(GWLibDispatchUsable());
    EXPECT_FALSE(GWGarbageCollectionEnabled());
}
