// The user's Kestrova preferences in a privileged gathering: the file lies in a
// folder its user controls, so the copy takes only what really is that file.

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "KVGatheringRun.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

TEST(KVGatheringUserPreferences, PrivilegedCopyTakesTheFileButNoLinkInItsPlace)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs a privileged gathering";
    }
    const std::string preferences = "Preferences/Kestrova/com.holvek.kestrova.plist";
    struct Case {
        const char* name;
        // Lays out root's home below the system root.
        void (*layOut)(const std::string& home, const std::string& outside);
        std::optional<std::string> copied;
    } cases[] = {
        {"plain file",
         [](const std::string& home, const std::string&) {
             KVWriteFile(home + "/.config/com.holvek.kestrova.plist", "mine");
         },
         "mine"},
        {"folder linked to the user's dotfiles",
         [](const std::string& home, const std::string&) {
             KVWriteFile(home + "/dotfiles/config/com.holvek.kestrova.plist", "linked");
             fs::create_directory_symlink(home + "/dotfiles/config", home + "/.config");
         },
         "linked"},
        {"link planted in the file's place",
         [](const std::string& home, const std::string& outside) {
             fs::create_directories(home + "/.config");
             fs::create_symlink(outside, home + "/.config/com.holvek.kestrova.plist");
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        KVTemporaryFolder work("kvprefs-");
        const std::string sysroot = work / "sysroot";
        const std::string outside = work.write("secret", "root only\n");
        c.layOut(sysroot + "/root", outside);

        KVGatheringRun run(work.path());
        run.setSystemRoot(sysroot);
        ASSERT_TRUE(run.gather(false, "Prefs")) << c.name << ": " << run.lastError();
        const std::string copy = run.unzipped() + "/" + preferences;
        if (c.copied) {
            EXPECT_EQ(KVReadFile(copy), *c.copied) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(copy)) << c.name;
        }
    }
}
