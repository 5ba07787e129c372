/*
 * Checks how a resource folder is chosen from an executable's path and how files are then looked
 * up in it, using an install tree built in a temporary folder and, last, the running test program
 * itself.
 */
#include "GWBundle.h"
#include "KVTestFiles.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(GWBundle, ResourceFolderBesideAnInstalledExecutableElseTheSourceTree)
{
    KVTemporaryFolder prefix("gwbundle-");
    const std::string shared = prefix.path() + "/share/kestrova-diagnostic-utility";
    std::filesystem::create_directories(shared);
    std::filesystem::create_directories(prefix.path() + "/bin");
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // look-ups below.
    std::ofstream(shared + "/testpage.pdf") << "%PDF-1.4\n";

    // No kestrova-diag file is created in the tree, so the answer has to come from the path and
    // the folders around it.
    EXPECT_EQ(GWBundle::resourcePathForExecutable(prefix.path() + "/bin/kestrova-diag"), shared);
    // Not in a bin folder: the share folder next to it is not taken.
    EXPECT_EQ(GWBundle::resourcePathForExecutable(prefix.path() + "/kestrova-diag"),
              std::string(KESTROVA_SOURCE_DIR) + "/Resources");
    EXPECT_EQ(GWBundle::resourcePathForExecutable(KESTROVA_EXECUTABLE), std::string(KESTROVA_SOURCE_DIR) + "/Resources");

    GWBundle bundle(prefix.path() + "/bin/kestrova-diag", shared);
    EXPECT_EQ(bundle.pathForResource("testpage", "pdf"), shared + "/testpage.pdf");
    EXPECT_EQ(bundle.pathForResource("testpage.pdf"), shared + "/testpage.pdf");
    EXPECT_EQ(bundle.pathForResource("missing", "pdf"), std::nullopt);
    EXPECT_EQ(bundle.pathForResource("../share/kestrova-diagnostic-utility/testpage", "pdf"), std::nullopt);
    EXPECT_EQ(bundle.pathForResource(""), std::nullopt);
    // The folder holds nothing but testpage.pdf.
    EXPECT_FALSE(bundle.infoDictionary().has_value());

    std::shared_ptr<GWBundle> main = GWBundle::mainBundle();
    // canonical() follows the /proc link to the real path of this test program.
    EXPECT_EQ(main->executablePath(), std::filesystem::canonical("/proc/self/exe").string());
}
