/*
 * Checks the helpers other tests rely on for files and environment variables: scoped settings that
 * are undone, temporary folders that remove themselves, and sorted listings. The scoped objects
 * act in their constructors and destructors, so the tests use nested blocks and look at the state
 * inside and after each one.
 */
#include "KVTestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Keeps an unset variable (nullopt) apart from one set to empty text. The value is copied because
// a later setenv may invalidate the pointer getenv returned.
std::optional<std::string> environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

TEST(KVScopedEnvironment, PutsBackTheOldValueOrItsAbsence)
{
    const char* name = "KV_TEST_FILES_SETTING";
    struct Case {
        const char* before;  // nullptr: unset
        // A null pointer asks for the variable to be unset within the scope.
        const char* during;
    } cases[] = {{nullptr, "new"}, {nullptr, nullptr}, {"old", "new"}, {"old", nullptr}, {"", "new"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before ? c.before : "(unset)") + " -> " + (c.during ? c.during : "(unset)"));
        if (c.before) {
            ::setenv(name, c.before, 1);
        } else {
            ::unsetenv(name);
        }
        {
            KVScopedEnvironment outer(name, c.during);
            EXPECT_EQ(environmentValue(name), c.during ? std::optional<std::string>(c.during) : std::nullopt);
            {
                // Nested scopes on one name unwind in reverse order, so the inner one must restore
                // the outer one's value and not the original.
                KVScopedEnvironment inner(name, "inner");
                EXPECT_EQ(environmentValue(name), "inner");
            }
            EXPECT_EQ(environmentValue(name), c.during ? std::optional<std::string>(c.during) : std::nullopt);
        }
        // The row that starts with "" must end as set but empty, not as unset.
        EXPECT_EQ(environmentValue(name), c.before ? std::optional<std::string>(c.before) : std::nullopt);
    }
    ::unsetenv(name);
}

TEST(KVTemporaryFolder, PrivateFolderInTheTemporaryDirectoryGoneWithItsContents)
{
    // Created before TMPDIR changes, so it lies in the usual temporary directory and the folder
    // under test lands inside it.
    KVTemporaryFolder base("kvfiles-base-");
    std::string path;
    {
        KVScopedEnvironment tmpdir("TMPDIR", base.path().c_str());
        KVTemporaryFolder folder("kvfiles-");
        path = folder.path();
        EXPECT_EQ(fs::path(path).parent_path(), base.path());
        EXPECT_TRUE(fs::path(path).filename().string().starts_with("kvfiles-")) << path;
        EXPECT_EQ(folder / "a/b", path + "/a/b");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask removes the file type bits; what is left must give access to the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // Missing parent folders are created on the way, and the zero byte is kept because the
        // length travels with the string.
        EXPECT_EQ(folder.write("deep/er/file", std::string("a\0b", 3)), path + "/deep/er/file");
        EXPECT_EQ(KVReadFile(path + "/deep/er/file"), std::string("a\0b", 3));
        KVWriteFile(path + "/deep/er/file", "shorter");
        EXPECT_EQ(KVReadFile(path + "/deep/er/file"), "shorter");
        EXPECT_EQ(KVReadFile(path + "/missing"), "");
        // Opens, but every read fails.
        EXPECT_EQ(KVReadFile(path + "/deep"), "");
    }
    // The path was copied out of the inner block so it can be looked up once the folder object is
    // gone.
    EXPECT_FALSE(fs::exists(path));
}

TEST(KVTestFiles, ListingsAreSortedRelativeAndDoNotEnterLinks)
{
    KVTemporaryFolder folder("kvfiles-");
    KVWriteFile(folder / "b/z", "z");
    KVWriteFile(folder / "b/a", "a");
    KVWriteFile(folder / "a", "a");
    // The link leads back to the top folder, so a listing that followed it would go round through
    // b/up/b/up and on.
    fs::create_directory_symlink(folder.path(), folder / "b/up");

    EXPECT_EQ(KVRelativePathsBelow(folder.path()), (std::vector<std::string>{"a", "b", "b/a", "b/up", "b/z"}));
    EXPECT_EQ(KVFileNamesIn(folder.path()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(KVFileNamesIn(folder / "b"), (std::vector<std::string>{"a", "up", "z"}));
    // A path that does not exist and a path that is a plain file both give an empty list.
    for (const std::string& missing : {folder / "missing", folder / "a"}) {
        EXPECT_EQ(KVRelativePathsBelow(missing), std::vector<std::string>{}) << missing;
        EXPECT_EQ(KVFileNamesIn(missing), std::vector<std::string>{}) << missing;
    }
}
