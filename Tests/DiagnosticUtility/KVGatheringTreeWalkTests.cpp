// The collected trees at the edges of what one call or one descriptor limit
// takes (trees deeper than the open-file limit, paths longer than PATH_MAX, a
// folder the account may not list), seen through the real executable on a
// fixture system tree: each file is in the archive or named in its manifest
// with the reason, and the exit status says which.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "GWDataEncoding.h"
#include "GWPlist.h"
#include "KVGatheringRun.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = KESTROVA_SOURCE_DIR "/Tests/DiagnosticUtility/Fixtures";
constexpr const char* kContents = "a line from the bottom of the tree\n";

void writeFileAt(int at, const std::string& name, std::string_view contents = kContents)
{
    int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
}

// The files at the bottom of a chain: a log, and a rotated log beside a file
// of its text's name (which keeps it compressed), each with its contents.
std::vector<std::pair<std::string, std::string>> bottomFiles()
{
    auto compressed = GWGzipEncode(std::string_view("an older line\n"));
    EXPECT_TRUE(compressed);
    return {{"bottom_log", kContents},
            {"rotated.log", "the current line\n"},
            {"rotated.log.gz", compressed ? std::string(compressed->begin(), compressed->end()) : std::string()}};
}

// Folders `count` deep, each named `name`, below `top` (which must exist),
// and in the last the bottomFiles(); made relative to descriptors, since the
// whole path may be longer than one call takes. In each of the first
// `sides` folders, beside the next one, the folders "a" (made before it) and
// "b" (made after it) each hold a file "side_log", so that whichever order a
// listing gives, the walk comes back to the folder for one of them. The
// bottom folder's path; the side files' paths below `top` in `sidePaths`.
std::string makeChain(const fs::path& top, size_t count, const std::string& name, size_t sides,
                      std::vector<std::string>* sidePaths)
{
    std::string path = top.string();
    std::string relative;
    int at = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(at, 0) << path;
    auto makeSide = [&](int in, const char* side) {
        EXPECT_EQ(::mkdirat(in, side, 0755), 0) << std::strerror(errno);
        int folder = ::openat(in, side, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        writeFileAt(folder, "side_log");
        ::close(folder);
        sidePaths->push_back(relative + side + "/side_log");
    };
    for (size_t i = 0; i < count && at >= 0; ++i) {
        if (i < sides) {
            makeSide(at, "a");
        }
        EXPECT_EQ(::mkdirat(at, name.c_str(), 0755), 0) << std::strerror(errno);
        if (i < sides) {
            makeSide(at, "b");
        }
        int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
        path += "/" + name;
        relative += name + "/";
    }
    for (const auto& [file, contents] : bottomFiles()) {
        writeFileAt(at, file, contents);
    }
    ::close(at);
    return path;
}

// The contents of a file whose path may be longer than one call takes, read
// a folder at a time from `top`; empty when it cannot be read.
std::string readBelow(const fs::path& top, const std::string& relative)
{
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t from = 0;
    while (at >= 0) {
        size_t slash = relative.find('/', from);
        std::string name = relative.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        int next = ::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | (slash == std::string::npos ? 0 : O_DIRECTORY));
        ::close(at);
        at = next;
        if (slash == std::string::npos) {
            break;
        }
        from = slash + 1;
    }
    if (at < 0) {
        return {};
    }
    std::string contents;
    char buffer[4096];
    for (ssize_t n; (n = ::read(at, buffer, sizeof buffer)) > 0;) {
        contents.append(buffer, static_cast<size_t>(n));
    }
    ::close(at);
    return contents;
}

class KVGatheringTreeWalkTest : public ::testing::Test {
protected:
    ~KVGatheringTreeWalkTest() override
    {
        // The standard library's removal takes no path longer than PATH_MAX;
        // rm walks by descriptors.
        std::system(("rm -rf '" + _work.string() + "'/*").c_str());
    }

    KVTemporaryFolder _folder{"kvtreewalk-"};
    const fs::path _work = _folder.path();
};

TEST_F(KVGatheringTreeWalkTest, EveryFileIsArchivedOrNamedWithItsReason)
{
    if (std::string reason = KVPrivateMountNamespaceSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // Root lists any folder whatever its mode: the row for a folder that may
    // not be listed runs as an account the mode keeps out.
    std::optional<std::pair<uid_t, gid_t>> account;
    if (::geteuid() == 0) {
        const struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        account = std::make_pair(nobody->pw_uid, nobody->pw_gid);
    }
    const std::string longName(200, 'n');
    struct Case {
        const char* name;
        const char* limits;       // shell commands that set the run's descriptor limits
        size_t padding;           // folders of 200 bytes above the fixture root
        std::string folder;       // each folder of the chain below var/log/cups/tree
        size_t depth;             // folders in the chain; 0 for none
        size_t sides;             // folders of the chain with side branches (see makeChain)
        bool archived;            // the bottom files are in the archive; else named as "too large"
        const char* unlistable;   // a folder below the root made mode 0000, run as nobody under root
    } cases[] = {
        {"a tree deeper than the soft descriptor limit", "ulimit -S -n 128", 0, "d", 300, 40, true, nullptr},
        {"a tree deeper than the hard descriptor limit", "ulimit -n 1024", 0, "d", 1100, 100, false, nullptr},
        {"a path past PATH_MAX whose staged copy is shorter", "true", 4, longName, 17, 0, true, nullptr},
        {"a path past PATH_MAX whose staged copy is too", "true", 0, longName, 21, 0, false, nullptr},
        {"a folder the account may not list", "true", 0, "d", 0, 0, false, "var/log/cups/old"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path row = _work / ("row-" + std::to_string(index));
        fs::path root = row;
        for (size_t i = 0; i < c.padding; ++i) {
            root /= std::string(200, 'p');
        }
        root /= "root";
        fs::create_directories(root.parent_path());
        fs::copy(kFixtures + "/sysroot", root, fs::copy_options::recursive);
        fs::create_directories(root / "var/log/cups/tree");
        std::string bottom;
        std::vector<std::string> sides;
        if (c.depth > 0) {
            bottom = makeChain(root / "var/log/cups/tree", c.depth, c.folder, c.sides, &sides);
        }
        KVGatheringRun run(row.string());
        if (c.unlistable) {
            if (account) {
                ASSERT_EQ(std::system(("chmod -R a+rX '" + _work.string() + "'").c_str()), 0);
                run.setAccount(account->first, account->second);
            }
            fs::permissions(root / c.unlistable, fs::perms::none);
        }
        run.setSystemRoot(root.string());
        run.setPrelude(c.limits);
        run.setExpectedStatus(c.archived ? 0 : 2);
        const bool unzipped = run.gather(false, "Tree" + std::to_string(index++));
        if (c.unlistable) {
            fs::permissions(root / c.unlistable, fs::perms::owner_all);
        }
        EXPECT_EQ(run.status(), c.archived ? 0 : 2) << run.lastError();
        if (!unzipped) {
            ADD_FAILURE() << run.lastError();
            continue;
        }
        auto manifest = GWPlist::fromFile(run.unzipped() + "/.manifest.plist");
        ASSERT_TRUE(manifest && manifest->objectForKey("complete"));
        EXPECT_EQ(manifest->objectForKey("complete")->booleanValue(), c.archived);
        // What the tree does not hold deep down is collected all the same.
        EXPECT_EQ(KVReadFile(run.unzipped() + "/Logs/CUPS/access_log"), KVReadFile((root / "var/log/cups/access_log").string()));

        std::vector<std::pair<std::string, std::string>> wanted;
        for (const auto& [source, reason] : KVManifestSkips(run.unzipped())) {
            if (reason != "missing" && reason != "crash-report rule" && reason != "job data off" &&
                reason != "link out of the tree" && reason != "not UTF-8") {
                wanted.emplace_back(source, reason);
            }
        }
        using Skips = std::vector<std::pair<std::string, std::string>>;
        if (c.unlistable) {
            EXPECT_EQ(wanted, (Skips{{(root / c.unlistable).string(), "not permitted"}}));
            continue;
        }
        // Each side branch comes after a descent that closed the folders
        // above it, and is collected all the same.
        for (const auto& side : sides) {
            EXPECT_EQ(readBelow(run.unzipped(), "Logs/CUPS/tree/" + side), kContents) << side.size() << " bytes";
        }
        const std::string relative = "Logs/CUPS/tree" + bottom.substr((root / "var/log/cups/tree").string().size());
        Skips tooLarge;
        for (const auto& [file, contents] : bottomFiles()) {
            if (c.archived) {
                EXPECT_EQ(readBelow(run.unzipped(), relative + "/" + file), contents) << file;
            } else {
                EXPECT_EQ(readBelow(run.unzipped(), relative + "/" + file), "") << file;
                tooLarge.emplace_back(bottom + "/" + file, "too large");
            }
        }
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(wanted, tooLarge);
    }
}

}  // namespace
