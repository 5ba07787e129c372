#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "GWFileManager.h"
#include "GWTask.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

class GWFileManagerArchiveTest : public ::testing::Test {
protected:
    KVTemporaryFolder _folder{"gwarchive-"};
    fs::path _root{_folder.path()};
};

}  // namespace

// The staging folder is named after the archive the caller asked for, so its
// name may look like zip options; it must still be packed as a plain name.
TEST_F(GWFileManagerArchiveTest, FolderNamesThatLookLikeOptionsArePackedAsNames)
{
    GWFileManager fm;
    fm.setWritablePaths({_root.string()});
    int archives = 0;
    for (const std::string name : {"Report", "-rm", "-T", "--help"}) {
        fs::path folder = _root / "box" / name;
        fs::create_directories(folder);
        std::ofstream(folder / "a.txt") << "kept\n";
        fs::path archive = _root / "out" / (std::to_string(++archives) + ".zip");

        ASSERT_TRUE(fm.archiveContentsOfPath(folder.string(), archive.string())) << name;
        int status = -1;
        std::string listing = GWTask::outputOf("/usr/bin/unzip", {"-Z1", archive.string()}, &status);
        EXPECT_EQ(status, 0) << name;
        EXPECT_EQ(listing, name + "/\n" + name + "/a.txt\n") << name;
        // Nothing was moved into the archive or otherwise touched.
        EXPECT_TRUE(fs::exists(folder / "a.txt")) << name;
    }
}
