#include "GWBundle.h"
#include "KVTestFiles.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

int shell(const std::string& command)
{
    int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The build's install rules, run into a folder of their own: what `make
// install` and the Debian package lay out below their prefix.
TEST(KVInstalledLayout, InstallLaysOutWhatTheProgramAndTheDesktopLookFor)
{
    KVTemporaryFolder prefix("kvinstall");
    ASSERT_EQ(shell("cmake --install '" KESTROVA_BINARY_DIR "' --prefix '" + prefix.path() + "' >/dev/null"), 0);

    const std::string executable = prefix / "bin/kestrova-diag";
    const char* files[] = {
        "bin/kestrova-diag",
        "share/man/man1/kestrova-diag.1.gz",
        "share/applications/kestrova-diag.desktop",
        "share/icons/hicolor/scalable/apps/kestrova-diag.svg",
        "share/icons/hicolor/16x16/apps/kestrova-diag.png",
        "share/icons/hicolor/48x48/apps/kestrova-diag.png",
        "share/icons/hicolor/256x256/apps/kestrova-diag.png",
        "share/doc/kestrova-diag/copyright",
    };
    for (const char* file : files) {
        EXPECT_TRUE(exists(prefix / file)) << file;
    }
    if (exists(KESTROVA_SOURCE_DIR "/Resources/com.holvek.kestrova.diags.policy.in")) {
        EXPECT_TRUE(exists(prefix / "share/polkit-1/actions/com.holvek.kestrova.diags.policy"));
    }

    // The installed executable finds its resources beside it, not in the
    // build tree it came from.
    const std::string resources = GWBundle::resourcePathForExecutable(executable);
    EXPECT_EQ(resources, prefix / "share/kestrova-diagnostic-utility");
    EXPECT_TRUE(GWBundle(executable, resources).pathForResource("kestrova-diag", "svg"));
    // The window's icon, read from there.
    EXPECT_TRUE(GWBundle(executable, resources).pathForResource("kestrova-diag-48", "png"));
    EXPECT_FALSE(exists(resources + "/Info.plist.in"));

    // The desktop entry starts the installed command and names the installed icon.
    const std::string entry = KVReadFile(prefix / "share/applications/kestrova-diag.desktop");
    EXPECT_NE(entry.find("\nExec=kestrova-diag\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=kestrova-diag\n"), std::string::npos) << entry;

    // The man page carries this build's version and names the resource folder.
    KVTemporaryFolder out("kvinstall");
    ASSERT_EQ(shell("gzip -dc '" + prefix.path() + "/share/man/man1/kestrova-diag.1.gz' >'" + out.path() + "/page'"), 0);
    const std::string page = KVReadFile(out / "page");
    EXPECT_TRUE(page.starts_with(".TH KESTROVA-DIAG 1 ")) << page.substr(0, 80);
    EXPECT_EQ(page.find("@KESTROVA"), std::string::npos) << "an unconfigured placeholder is left";
    for (const char* section : {".SH OPTIONS", ".SH EXIT STATUS", ".SH ENVIRONMENT", ".SH FILES"}) {
        EXPECT_NE(page.find(section), std::string::npos) << section;
    }
    // mandoc reads it without a warning (a date it cannot parse, an unknown
    // macro, a broken font change).
    EXPECT_EQ(shell("mandoc -T lint -W warning '" + out.path() + "/page' >'" + out.path() + "/lint' 2>&1"), 0)
        << KVReadFile(out / "lint");

    ASSERT_EQ(shell("'" + executable + "' --version >'" + out.path() + "/version'"), 0);
    EXPECT_TRUE(KVReadFile(out / "version").starts_with("kestrova-diag (Kestrova Diagnostic Utility) "));
}

}  // namespace
