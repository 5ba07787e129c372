/*
 * Exercises GWFileManager, and GWTempFile briefly, against real files, links, pipes and sparse
 * files, and compares what is on disk afterwards with what the calls returned. A test typically
 * builds a tree in a KVTemporaryFolder, gives a manager its writable paths, calls it, and reads
 * the outcome back through std::filesystem, stat or KVReadFile rather than through the manager.
 * Writes depend on the whitelist, so setWritablePaths comes before them; relative paths also need
 * setDefaultPath. Several tests change files in the middle of an operation, through the manager's
 * stop condition or its skip observer, to reach states that timing alone would rarely give.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "GWDataEncoding.h"
#include "GWDescriptorIO.h"
#include "GWFileManager.h"
#include "GWFileSystem.h"
#include "GWPath.h"
#include "GWTask.h"
#include "GWTempFile.h"
#include "KVPrivateMount.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

// Scans promise no order, so results are sorted before they are compared with a list written in
// sorted order. The list is taken by value, which leaves the caller's own untouched.
std::vector<std::string> sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

}  // namespace

// Pins down both halves of the whitelist: how its entries are normalised, and which paths count as
// inside. A refusal here returns false and leaves the caller's error as it was, which sets it
// apart from an operation that was tried and failed.
TEST(GWFileManager, WhitelistAdmitsOnlyItemsStrictlyInsideItsFolders)
{
    KVTemporaryFolder tmp("gwfm-");
    std::string box = tmp / "box";
    fs::create_directories(box);
    GWFileManager fm;
    // The first two entries name the same folder and must come back as one; "other/./" must lose
    // its dot part. The stored form ends in one slash, so a prefix match on "box/" cannot also
    // take in "boxes/".
    fm.setWritablePaths({box, box + "/", tmp / "other/./"});
    EXPECT_EQ(fm.writablePaths(), (std::vector<std::string>{box + "/", tmp / "other/"}));

    EXPECT_TRUE(fm.createFileAtPath(box + "/a/b.txt", "x"));
    EXPECT_TRUE(fs::is_directory(box + "/a"));
    EXPECT_EQ(KVReadFile(box + "/a/b.txt"), "x");

    // In order: the whitelisted folder itself, a sibling that merely shares its first letters, a
    // path that starts inside but climbs out through "..", a relative path with no default path
    // set, and the empty path.
    struct Refused {
        std::string path;
    } refused[] = {{box}, {tmp / "boxes/x"}, {box + "/../etc/x"}, {"relative/x"}, {""}};
    for (const auto& c : refused) {
        // Filled with values the manager would not produce, so that any write to the error shows
        // up below.
        GWError error{"untouched", 7, {}};
        EXPECT_FALSE(fm.createFileAtPath(c.path, "x", nullptr, &error)) << c.path;
        EXPECT_EQ(error.domain, "untouched") << c.path;
    }
    // A refused call must not leave parent folders behind either. "box/../etc/x" would have made
    // "etc" next to "box".
    EXPECT_FALSE(fs::exists(tmp / "boxes"));
    EXPECT_FALSE(fs::exists(tmp / "etc"));
    EXPECT_FALSE(fm.createDirectoryAtPath(box, true));
    EXPECT_FALSE(fm.removeItemAtPath(tmp / "victim"));
}

// A relative path has no meaning until a default path is set, and loses it again when that is
// cleared. The process's working folder must not be used in its place.
TEST(GWFileManager, RelativePathsResolveAgainstTheDefaultPath)
{
    KVTemporaryFolder tmp("gwfm-");
    GWFileManager fm;
    fm.setWritablePaths({tmp.path()});
    EXPECT_FALSE(fm.createFileAtPath("Logs/x.txt", "x"));

    // The surplus "//./" must shrink to one closing slash, the same form the writable paths are
    // kept in.
    fm.setDefaultPath(tmp.path() + "//./");
    EXPECT_EQ(fm.defaultPath(), tmp.path() + "/");
    EXPECT_TRUE(fm.createFileAtPath("Logs/x.txt", "x"));
    EXPECT_TRUE(fm.fileExistsAtPath(tmp / "Logs/x.txt"));
    // "Logs" is a folder, so the three questions differ: the directory and item checks say yes,
    // the file check says no.
    EXPECT_TRUE(fm.directoryExistsAtPath("Logs"));
    EXPECT_FALSE(fm.fileExistsAtPath("Logs"));
    EXPECT_TRUE(fm.itemExistsAtPath("Logs"));

    // The folder is still on disk after this; what is gone is the base that "Logs" was resolved
    // against.
    fm.setDefaultPath(std::nullopt);
    EXPECT_FALSE(fm.defaultPath());
    EXPECT_FALSE(fm.itemExistsAtPath("Logs"));
}

// HOME is pointed at a temporary folder before the manager is made, so both "~" and the manager's
// initial whitelist can be checked without touching the real home folder. No setWritablePaths call
// is made, since the initial whitelist is what is under test.
TEST(GWFileManager, TildeExpandsToTheHomeFolder)
{
    KVTemporaryFolder home("gwfm-");
    KVScopedEnvironment homeSetting("HOME", home.path().c_str());
    GWFileManager fm;
    fm.setDefaultPath("~/Documents");
    EXPECT_EQ(fm.defaultPath(), home.path() + "/Documents/");
    // A plain manager may write under the home folder and nowhere else.
    EXPECT_TRUE(fm.createFileAtPath("~/notes/a.txt", "x"));
    EXPECT_FALSE(fm.createFileAtPath("/tmp/gwfm-not-allowed.txt", "x"));
    EXPECT_FALSE(fs::exists("/tmp/gwfm-not-allowed.txt"));
}

// Puts a pipe and a socket beside regular files. Neither may be listed, and ".DS_Store" is left
// out although it is a regular file.
TEST(GWFileManager, ScansListRegularFilesOnly)
{
    KVTemporaryFolder tmp("gwfm-");
    KVWriteFile(tmp / "a.log", "a");
    KVWriteFile(tmp / ".DS_Store", "junk");
    KVWriteFile(tmp / "sub/b.log", "b");
    KVWriteFile(tmp / "sub/deeper/c.log", "c");
    ::mkfifo((tmp / "fifo").c_str(), 0600);
    // Binding a Unix socket creates an entry of its own kind in the folder, which stays there
    // until it is removed.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sockPath = tmp / "sock";
    // sun_path is a short fixed array, so a long temporary folder name would overrun it in the
    // copy below. Strictly less also leaves room for the closing zero, which addr{} has already
    // put there.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    GWFileManager fm;
    // The plain listing stays in the top folder, while the recursive one below goes down through
    // "sub" and "sub/deeper". Both give full paths.
    EXPECT_EQ(fm.contentsOfDirectoryAtPath(tmp.path()), (std::vector<std::string>{tmp / "a.log"}));
    EXPECT_EQ(sorted(*fm.subpathsOfDirectoryAtPath(tmp.path())),
              (std::vector<std::string>{tmp / "a.log", tmp / "sub/b.log", tmp / "sub/deeper/c.log"}));
    // A missing folder gives an empty list, but an empty path gives no list at all. Callers that
    // dereference the result rely on that difference.
    EXPECT_EQ(fm.contentsOfDirectoryAtPath(tmp / "missing"), std::vector<std::string>{});
    EXPECT_FALSE(fm.contentsOfDirectoryAtPath(""));
    ::close(sock);
}

// A walk that follows these links without noting where it has been would go round for ever, or
// list the same file under ever longer paths.
TEST(GWFileManager, RecursiveScanEndsOnLinkCycles)
{
    KVTemporaryFolder tmp("gwfm-");
    KVWriteFile(tmp / "tree/a.log", "a");
    KVWriteFile(tmp / "tree/sub/b.log", "b");
    // A relative link is resolved from the folder that holds it, so ".." in "tree/sub" leads to
    // "tree". The second link reaches the same folder by an absolute path.
    fs::create_directory_symlink("..", tmp / "tree/sub/up");
    fs::create_directory_symlink(tmp / "tree", tmp / "tree/sub/root");

    GWFileManager fm;
    // Each file is expected once, by its direct path and not by one that passes through "up" or
    // "root".
    EXPECT_EQ(sorted(*fm.subpathsOfDirectoryAtPath(tmp / "tree")),
              (std::vector<std::string>{tmp / "tree/a.log", tmp / "tree/sub/b.log"}));
}

// Confinement is judged by where a link leads, not by its being a link: one that stays within the
// scanned folder is still listed.
TEST(GWFileManager, ConfinedScanSkipsLinksThatLeaveTheFolder)
{
    KVTemporaryFolder tmp("gwfm-");
    KVWriteFile(tmp / "secret", "root only");
    KVWriteFile(tmp / "logs/own.log", "mine");
    KVWriteFile(tmp / "logs/sub/inner.log", "inner");
    fs::create_symlink(tmp / "secret", tmp / "logs/planted.log");
    fs::create_symlink("sub/inner.log", tmp / "logs/alias.log");
    fs::create_directory_symlink(tmp.path(), tmp / "logs/sub/everything");
    fs::create_directory_symlink(tmp / "logs", tmp / "linked-logs");

    GWFileManager fm;
    fm.setConfinesScansToFolder(true);
    // "alias.log" points to "sub/inner.log" and is kept under its own name. "planted.log" and the
    // folder link "everything" lead out of "logs", so neither they nor anything behind them
    // appears.
    EXPECT_EQ(sorted(*fm.subpathsOfDirectoryAtPath(tmp / "logs")),
              (std::vector<std::string>{tmp / "logs/alias.log", tmp / "logs/own.log", tmp / "logs/sub/inner.log"}));
    // When the scanned folder is itself a link, a confined scan yields an empty list, even though
    // the link's target holds files.
    EXPECT_EQ(fm.subpathsOfDirectoryAtPath(tmp / "linked-logs"), std::vector<std::string>{});

    // The same manager with confinement off lists "planted.log", which shows that the setting, and
    // not something about the link, kept it out above.
    fm.setConfinesScansToFolder(false);
    auto followed = *fm.contentsOfDirectoryAtPath(tmp / "logs");
    EXPECT_NE(std::find(followed.begin(), followed.end(), tmp / "logs/planted.log"), followed.end());
}

// A walk holds only a few folders open and opens the others again, from the
// folder above, when it comes back to them. One that another folder has taken
// the place of meanwhile (moved away, a new one made in its place) is named as
// left out (ESTALE), and one swapped for a link is a link out of the tree
// (EXDEV); neither is walked. Here the change is made while the walk lists a
// folder 30 deep (where a pipe makes it call the observer), and it concerns a
// folder 1 deep whose sub-folder "x" is walked after the long "d" chain.
TEST(GWFileManager, WalkNamesWhatChangedBehindItAsLeftOut)
{
    enum class Change { Replaced, Linked };
    const struct {
        const char* name;
        Change change;
        std::string changed;  // relative to the tree
        int code;
    } cases[] = {
        {"the folder moved and another made in its place", Change::Replaced, "L", ESTALE},
        {"its sub-folder swapped for a link", Change::Linked, "L/x", EXDEV},
    };
    // Both cases build a fresh tree, because the observer rearranges it while it is being walked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVTemporaryFolder tmp("gwfm-");
        const std::string tree = tmp / "tree";
        std::string deep = tree + "/L";
        // The depth must exceed the number of folders a walk keeps open. Otherwise "L" would still
        // be open on the way back and would not have to be opened again, and the swap would go
        // unnoticed.
        for (int i = 0; i < 30; ++i) {
            deep += "/d";
        }
        KVWriteFile(deep + "/bottom.log", "bottom");
        ASSERT_EQ(::mkfifo((deep + "/pipe").c_str(), 0600), 0);
        KVWriteFile(tree + "/L/x/side.log", "side");
        KVWriteFile(tmp / "outside/other.log", "not the tree's");

        GWFileManager fm;
        fm.setConfinesScansToFolder(true);
        std::vector<std::pair<std::string, int>> skipped;
        fm.setScanSkipObserver([&](const std::string& path, int code) {
            skipped.emplace_back(path, code);
            // The pipe is reported with EINVAL, and that one call makes the change. The later
            // report, with ESTALE or EXDEV, must return here, or the renames would run a second
            // time and fail.
            if (code != EINVAL) {
                return;
            }
            if (c.change == Change::Replaced) {
                // Writing "new.log" creates "L" and "L/x" afresh, so the path exists again but
                // belongs to a different folder than the one the walk came through.
                fs::rename(tree + "/L", tmp / "L.moved");
                KVWriteFile(tree + "/L/x/new.log", "new");
            } else {
                // Here "L" remains the same folder and can be opened again; the walk meets the
                // change one step later, at "x". That is why this case names "L/x" and the other
                // names "L".
                fs::rename(tree + "/L/x", tmp / "x.moved");
                fs::create_directory_symlink(tmp / "outside", tree + "/L/x");
            }
        });
        auto listed = fm.subpathsOfDirectoryAtPath(tree);
        ASSERT_TRUE(listed);
        // "bottom.log" sits in the folder being listed when the change is made and is still found.
        // "side.log", "new.log" and "other.log" must all be absent, whichever folder now stands at
        // the path.
        EXPECT_EQ(*listed, std::vector<std::string>{deep + "/bottom.log"});
        // The order matters too: the pipe is reported on the way down, the changed folder on the
        // way back up.
        EXPECT_EQ(skipped, (std::vector<std::pair<std::string, int>>{{deep + "/pipe", EINVAL},
                                                                     {tree + "/" + c.changed, c.code}}));
    }
}

// What a confined scan listed may be swapped for a link or a pipe before it is
// read; the read must then take nothing from outside the folder, and not wait.
TEST(GWFileManager, ConfinedReadTakesOnlyRegularFilesInsideTheFolder)
{
    KVTemporaryFolder tmp("gwfm-");
    // Links in the temporary folder's own path are resolved first, which leaves the links made
    // below as the ones the reads meet.
    const std::string root = fs::canonical(tmp.path()).string();
    const std::string logs = root + "/logs";
    KVWriteFile(root + "/secret", "root only");
    KVWriteFile(root + "/elsewhere/x.log", "outside");
    KVWriteFile(logs + "/own.log", "mine");
    KVWriteFile(logs + "/sub/inner.log", "inner");
    fs::create_symlink("sub/inner.log", logs + "/alias.log");
    fs::create_symlink(root + "/secret", logs + "/swapped.log");
    fs::create_directory_symlink(root + "/elsewhere", logs + "/swapped-sub");
    fs::create_directory_symlink(logs, root + "/linked-logs");
    ASSERT_EQ(::mkfifo((logs + "/pipe.log").c_str(), 0600), 0);

    // Should the read ever wait on the pipe, a writer's open and close after a
    // while lets it go on, so the test ends either way.
    std::atomic<bool> done{false};
    // Gives up after 50 waits of 100 ms, about five seconds. Until the join below, checks in this
    // test must be EXPECT and not ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    std::thread unblocker([&] {
        for (int i = 0; i < 50 && !done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // With O_NONBLOCK, opening a pipe for writing fails at once when no reader is there, so
        // this thread cannot get stuck itself. It succeeds just when a read is waiting, which is
        // when it is needed.
        if (int fd = ::open((logs + "/pipe.log").c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
            ::close(fd);
        }
    });

    GWFileManager fm;
    using Maybe = std::optional<std::string>;
    // Empty contents mean the read must give nothing. "alias.log" yields "inner" because its
    // target lies inside "logs"; "swapped-sub/x.log" yields nothing because a folder on the way is
    // a link that leads out, though the file at the end is a regular one.
    struct Case {
        std::string path;
        std::string folder;
        Maybe contents;
    } cases[] = {
        {logs + "/own.log", logs, "mine"},
        {logs + "/sub/inner.log", logs, "inner"},
        {logs + "/alias.log", logs, "inner"},
        {logs + "/swapped.log", logs, {}},
        {logs + "/swapped-sub/x.log", logs, {}},
        {logs + "/pipe.log", logs, {}},
        {logs + "/sub", logs, {}},
        {logs + "/missing.log", logs, {}},
        {logs + "/../secret", logs, {}},
        {root + "/linked-logs/own.log", root + "/linked-logs", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fm.contentsOfFileAtPath(c.path, c.folder), c.contents) << c.path;
    }
    // Set before the join, so that the thread leaves at its next check instead of sitting out its
    // five seconds.
    done.store(true);
    unblocker.join();

    // A date in whole seconds comes through the conversion between the two clocks unrounded, so it
    // can be compared exactly.
    const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1388656800));
    fs::last_write_time(logs + "/own.log", fs::file_time_type::clock::from_sys(date));
    GWFileAttributes dates;
    // The attributes are handed out by the same call as the contents, so a caller need not look
    // the path up a second time, when something else might stand there.
    ASSERT_EQ(fm.contentsOfFileAtPath(logs + "/own.log", logs, &dates), Maybe("mine"));
    EXPECT_EQ(dates.modificationDate, date);
}

// Also checks that the source of a copy may lie outside the whitelist, since the destination is
// what gets written.
TEST(GWFileManager, CopyKeepsTheModificationDate)
{
    KVTemporaryFolder tmp("gwfm-");
    KVWriteFile(tmp / "src/x.log", "contents\0with nul");
    // Some 400 days back, far enough that a copy stamped with the current time cannot pass by
    // chance.
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(tmp / "src/x.log", old);

    GWFileManager fm;
    fm.setWritablePaths({tmp / "dst"});
    fm.setDefaultPath(tmp / "dst");
    // The relative destination is resolved against the default path, and its missing parents "a/b"
    // are created along with "dst".
    ASSERT_TRUE(fm.copyContentsOfFileAtPath(tmp / "src/x.log", "a/b/x.log"));
    EXPECT_EQ(KVReadFile(tmp / "dst/a/b/x.log"), KVReadFile(tmp / "src/x.log"));
    EXPECT_EQ(fs::last_write_time(tmp / "dst/a/b/x.log"), old);
    auto attributes = fm.attributesOfItemAtPath("a/b/x.log");
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->type, GWFileAttributes::Type::Regular);
    EXPECT_EQ(attributes->size, KVReadFile(tmp / "src/x.log").size());

    GWError error;
    // A source that cannot be opened is a real failure and fills in the error, and no empty file
    // may be left at the destination.
    EXPECT_FALSE(fm.copyContentsOfFileAtPath(tmp / "src/missing", "missing", &error));
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_FALSE(fs::exists(tmp / "dst/missing"));
    // Outside the whitelist nothing is written, whatever the source.
    EXPECT_FALSE(fm.copyContentsOfFileAtPath(tmp / "src/x.log", tmp / "src/y.log"));
}

// The stop condition is asked before every piece of a copy, which lets a
// test change the source at a known point of it: before anything is copied,
// or after the first piece of a file larger than one.
TEST(GWFileManager, CopyOfAFileChangedWhileReadHoldsOnlyWhatWasRead)
{
    constexpr off_t kMiB = off_t(1) << 20;
    struct Case {
        const char* name;
        off_t data;      // bytes of 'x' from the start
        off_t size;      // the size at open; past `data` is a hole
        int changeAt;    // the stop condition's call that changes the file; 0: none
        off_t changeTo;  // truncated to it, or grown to it with 'y'
        bool shrinks;
    };
    // 17 MiB and one byte is more than the 16 MiB a copy handles at once, so the second call of
    // the stop condition comes with the first piece copied and the rest outstanding. In the second
    // case the copy therefore ends up longer than the 100 bytes left in the source, yet shorter
    // than the size at open.
    const Case cases[] = {
        {"truncated before the first piece", 64 << 10, 64 << 10, 1, 10, true},
        {"truncated after the first piece", 17 * kMiB + 1, 17 * kMiB + 1, 2, 100, true},
        {"grown after the first piece", 17 * kMiB + 1, 17 * kMiB + 1, 2, 18 * kMiB, false},
        {"ending in a hole, untouched", 4096, 8 * kMiB, 0, 0, false},
    };
    KVTemporaryFolder tmp("gwfm-");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = tmp / "src/changing.log";
        const std::string copy = tmp / "dst/changing.log";
        KVWriteFile(source, std::string(static_cast<size_t>(c.data), 'x'));
        // Where size exceeds data, this extends the file with a hole: 4096 bytes of 'x' in a file
        // of 8 MiB. In the other cases the two are equal and nothing changes.
        ASSERT_EQ(::truncate(source.c_str(), c.size), 0);
        fs::remove(copy);

        GWFileManager fm;
        fm.setWritablePaths({tmp / "dst"});
        int calls = 0;
        fm.setStopCondition([&] {
            // Calls are counted from 1, so a changeAt of 0 never matches and the file stays
            // untouched.
            if (++calls == c.changeAt) {
                if (c.changeTo < c.size) {
                    EXPECT_EQ(::truncate(source.c_str(), c.changeTo), 0);
                } else {
                    KVWriteFile(source, std::string(static_cast<size_t>(c.changeTo), 'y'));
                }
            }
            // The copy is never asked to stop; the condition serves purely as a hook.
            return false;
        });
        GWError error;
        // Opened ahead of the copy, so the size the copy goes by is settled before the first call
        // of the stop condition can alter the file.
        auto file = fm.openFileAtPath(source, std::nullopt, &error);
        ASSERT_TRUE(file) << error.description();
        std::optional<uint64_t> shrankTo;
        // A source that shrinks does not make the copy fail. It succeeds and reports the shorter
        // length through shrankTo, which stays empty when the full size was copied, as it must for
        // the file ending in a hole.
        ASSERT_TRUE(fm.copyContentsOfFile(*file, copy, &error, &shrankTo)) << error.description();

        struct stat copied {};
        ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
        EXPECT_EQ(shrankTo.has_value(), c.shrinks);
        if (c.shrinks) {
            // What was read before the cut, whole, and nothing in place of
            // what went away.
            EXPECT_EQ(shrankTo, static_cast<uint64_t>(copied.st_size));
            EXPECT_GE(copied.st_size, c.changeTo);
            EXPECT_LT(copied.st_size, c.size);
            const std::string held = KVReadFile(copy);
            EXPECT_EQ(held.size(), static_cast<size_t>(copied.st_size));
            // Zeros here would mean the copy was padded out to the size it expected.
            EXPECT_EQ(held.find_first_not_of('x'), std::string::npos) << "not 'x' from there on";
        } else {
            // A source that grew is copied up to its size at open; the bytes added later are left
            // for another copy.
            EXPECT_EQ(copied.st_size, c.size);
        }
    }
}

// Members larger than the read piece (random bytes do not shrink), so that
// members and the stream's end fall in the middle of pieces.
TEST(GWFileManager, DecompressionGivesEveryMemberOrNothing)
{
    KVTemporaryFolder tmp("gwfm-");
    std::string first(300 << 10, '\0'), second(200 << 10, '\0');
    // A fixed seed gives the same bytes on every run. The state carries over from the first text
    // to the second, so the two differ, and the top byte is taken because the low bits of such a
    // generator repeat quickly.
    uint32_t state = 12345;
    for (std::string* text : {&first, &second}) {
        for (char& c : *text) {
            state = state * 1103515245 + 12345;
            c = static_cast<char>(state >> 24);
        }
    }
    auto gzip = [](const std::string& text) {
        auto bytes = GWGzipEncode(text);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    };
    const std::string one = gzip(first), two = gzip(second);
    // Confirms that the random bytes did not compress away, and that the encoder did not return
    // nothing, which the lambda turns into an empty string.
    ASSERT_GT(one.size(), size_t(1) << 16);

    // Zeros after the last member count as padding, but anything following them makes the whole
    // file invalid. A gzip member ends in an 8-byte trailer of checksum and length, so cutting 2
    // bytes leaves the data complete and the trailer short; that must fail as well.
    struct Case {
        const char* name;
        std::string compressed;
        std::optional<std::string> text;  // none: it fails and writes nothing
    } cases[] = {
        {"one member", one, first},
        {"two members", one + two, first + second},
        {"zero padding after the members", one + two + std::string(70000, '\0'), first + second},
        {"cut short", one.substr(0, one.size() / 2), std::nullopt},
        {"cut in its trailer", one.substr(0, one.size() - 2), std::nullopt},
        {"plain text after a member", one + "E plain tail\n", std::nullopt},
        {"padding, then more", one + std::string(4, '\0') + two, std::nullopt},
        {"not gzip", "E plain log line\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    GWFileManager fm;
    fm.setWritablePaths({tmp / "dst"});
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = tmp / ("src/" + std::to_string(index) + ".log.gz");
        // The index goes up here, after the source name has used it, so both names carry the same
        // number. "src/0.log.gz", the valid single member, is used again after the loop.
        const std::string destination = tmp / ("dst/" + std::to_string(index++) + ".log");
        KVWriteFile(source, c.compressed);
        fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // Set after the file is written, since writing would move the date. The permissions and
        // this date must both turn up on the decompressed file.
        fs::last_write_time(source, old);
        GWError error;
        bool done = fm.decompressContentsOfFileAtPath(source, destination, &error);
        EXPECT_EQ(KVReadFile(source), c.compressed);
        if (!c.text) {
            EXPECT_FALSE(done);
            EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
            // One code covers cut, padded, foreign and empty input alike, and nothing may remain
            // at the destination, even when valid members were decoded before the bad part.
            EXPECT_EQ(error.code, EILSEQ);
            EXPECT_FALSE(error.message.empty());
            EXPECT_FALSE(fs::exists(destination));
            continue;
        }
        ASSERT_TRUE(done) << error.description();
        // Compared as a truth value, so a mismatch does not print hundreds of kilobytes of random
        // bytes.
        EXPECT_TRUE(KVReadFile(destination) == *c.text);
        EXPECT_EQ(fs::last_write_time(destination), old);
        EXPECT_EQ(fs::status(destination).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }

    // What stands at the destination stays; outside the whitelist nothing is written.
    KVWriteFile(tmp / "dst/taken.log", "already here\n");
    GWError error;
    // The source is valid here, so the failure can come from the occupied destination alone.
    EXPECT_FALSE(fm.decompressContentsOfFileAtPath(tmp / "src/0.log.gz", tmp / "dst/taken.log", &error));
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_EQ(KVReadFile(tmp / "dst/taken.log"), "already here\n");
    EXPECT_FALSE(fm.decompressContentsOfFileAtPath(tmp / "src/0.log.gz", tmp / "src/0.log"));
    EXPECT_FALSE(fs::exists(tmp / "src/0.log"));
}

TEST(GWFileManager, ContainsBytesFindsThemAcrossItsReadPieces)
{
    // The file is searched 1 MiB at a time; the bytes are placed against
    // that piece's end.
    constexpr size_t kPiece = size_t(1) << 20;
    const std::string needle = "Kestrova Diagnostic";
    // The text is 19 bytes long. For "across the pieces" it starts 9 bytes before the boundary,
    // with 10 bytes after it. For "ending at the last byte" 18 bytes lie in the first piece and
    // one in the second, the longest part a search must carry over.
    const size_t n = needle.size();
    struct Case {
        const char* name;
        size_t size;
        size_t at;
        bool whole;  // false: all but the last byte, then another
    } cases[] = {
        {"at the start of a file one byte short of a piece", kPiece - 1, 0, true},
        {"ending where the file and the piece end", kPiece, kPiece - n, true},
        {"ending where the first piece ends", kPiece + 1, kPiece - n, true},
        {"across the pieces", kPiece + n, kPiece - n / 2, true},
        {"starting the second piece", kPiece + n, kPiece, true},
        {"ending at the last byte, one into the second piece", kPiece + 1, kPiece + 1 - n, true},
        {"cut short where the first piece ends", kPiece + n, kPiece - n + 1, false},
        {"cut short across the pieces", kPiece + n, kPiece - n / 2, false},
    };
    KVTemporaryFolder tmp("gwfm-");
    GWFileManager fm;
    for (const auto& c : cases) {
        std::string contents(c.size, '.');
        // Each case keeps at + n within size, so this overwrites filler and leaves the length, and
        // with it the position of the boundary, as stated.
        contents.replace(c.at, n, needle);
        if (!c.whole) {
            // Leaves 18 matching bytes followed by a wrong one. A search that accepted a partial
            // match at a piece's end would report it as found.
            contents[c.at + n - 1] = '.';
        }
        const std::string path = tmp.write("f", contents);
        auto file = fm.openFileAtPath(path);
        ASSERT_TRUE(file) << c.name;
        EXPECT_EQ(file->containsBytes(needle), c.whole) << c.name;
    }
}

TEST(GWFileManager, CopiesAroundItsPieceSizesByteForByteWithHolesKept)
{
    // Files one byte either side of a 1 MiB read and of the 16 MiB a copy
    // asks the kernel for at once, and a sparse one whose data ends one byte
    // into a piece. They are copied within one file system and onto a tmpfs,
    // which takes the copy that reads and writes itself.
    constexpr off_t kMiB = off_t(1) << 20;
    struct Layout {
        const char* name;
        off_t size;
        std::vector<std::pair<off_t, off_t>> data;  // offset, length
    };
    std::vector<Layout> layouts;
    for (off_t size : {kMiB - 1, kMiB, kMiB + 1, 16 * kMiB - 1, 16 * kMiB, 16 * kMiB + 1}) {
        layouts.push_back({"dense", size, {{0, size}}});
    }
    // The data runs are 0 to 1 MiB + 1, 17 MiB to 33 MiB + 1, and the single byte at 40 MiB, with
    // holes between them. The middle run is one byte longer than a 16 MiB request, so it needs a
    // second one.
    layouts.push_back({"sparse", 40 * kMiB + 1, {{0, kMiB + 1}, {17 * kMiB, 16 * kMiB + 1}, {40 * kMiB, 1}}});

    KVTemporaryFolder tmp("gwfm-");
    std::vector<std::string> destinations = {tmp.path()};
    std::optional<KVTemporaryFolder> shm;
    // Where this folder does not exist, the test still runs, with the copy inside one file system
    // alone.
    if (fs::is_directory("/dev/shm")) {
        shm.emplace("gwfm-", "/dev/shm");
        destinations.push_back(shm->path());
    }
    for (const auto& layout : layouts) {
        const std::string source = tmp / "source";
        KVWriteFile(source, "");
        {
            int fd = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // Makes the whole file a hole of the full length first; the writes below then fill in
            // the data runs and leave the rest unallocated.
            ASSERT_EQ(::ftruncate(fd, layout.size), 0);
            for (auto [offset, length] : layout.data) {
                // The bytes are generated from the start of the file and cut at the offset, so
                // each run holds what belongs at its position, and data copied to the wrong place
                // can be told apart.
                std::string bytes = KVPositionalBytes(static_cast<size_t>(offset + length)).substr(static_cast<size_t>(offset));
                ASSERT_TRUE(GWWriteAllAtOffset(fd, bytes.data(), bytes.size(), offset));
            }
            ::close(fd);
        }
        const std::string expected = KVReadFile(source);
        ASSERT_EQ(expected.size(), static_cast<size_t>(layout.size));
        for (const auto& folder : destinations) {
            SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(layout.size) + " into " + folder);
            GWFileManager fm;
            fm.setWritablePaths({folder});
            const std::string copy = folder + "/copy";
            ASSERT_TRUE(fm.copyContentsOfFileAtPath(source, copy));
            EXPECT_TRUE(KVReadFile(copy) == expected);
            struct stat copied {};
            ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
            off_t data = 0;
            for (auto [offset, length] : layout.data) {
                data += length;
            }
            // The data rounded out to pages and blocks, and no more.
            EXPECT_LE(copied.st_blocks * 512, data + off_t(layout.data.size()) * 2 * 65536);
            // The next layout uses the same name, and must not find a copy standing there.
            fs::remove(copy);
        }
    }
}

// Separates a write that was tried and failed, which fills in the error, from a path refused
// beforehand, which leaves it alone. The folder standing at the path gives the first; a plain file
// used as a parent gives the second.
TEST(GWFileManager, FailedCreationReportsTheCocoaWriteError)
{
    KVTemporaryFolder tmp("gwfm-");
    fs::create_directories(tmp / "box/folder");
    GWFileManager fm;
    fm.setWritablePaths({tmp / "box"});
    GWError error;
    EXPECT_FALSE(fm.createFileAtPath(tmp / "box/folder", "x", nullptr, &error));
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error.code, 100);
    // A parent that exists but is not a folder is refused without an error.
    KVWriteFile(tmp / "box/plain", "x");
    GWError untouched{"untouched", 1, {}};
    EXPECT_FALSE(fm.createFileAtPath(tmp / "box/plain/child", "x", nullptr, &untouched));
    EXPECT_EQ(untouched.domain, "untouched");
}

// Runs the changing calls in sequence on one tree, so later steps rely on what earlier ones left:
// the link made first is the one moved, and the copied folder is the one removed.
TEST(GWFileManager, ChangesStayInsideTheWhitelist)
{
    KVTemporaryFolder tmp("gwfm-");
    KVWriteFile(tmp / "box/a.txt", "a");
    KVWriteFile(tmp / "outside.txt", "o");
    GWFileManager fm;
    fm.setWritablePaths({tmp / "box"});

    EXPECT_TRUE(fm.copyItemAtPath(tmp / "box/a.txt", tmp / "box/copy/a.txt"));
    // The target exists from the line before; a copy does not overwrite it.
    EXPECT_FALSE(fm.copyItemAtPath(tmp / "box/a.txt", tmp / "box/copy/a.txt"));
    EXPECT_TRUE(fm.linkItemAtPath(tmp / "box/a.txt", tmp / "box/link.txt"));
    // A count of 2 shows that a hard link was made, sharing the file's contents, and not a second
    // copy.
    EXPECT_EQ(fs::hard_link_count(tmp / "box/a.txt"), 2u);
    EXPECT_TRUE(fm.moveItemAtPath(tmp / "box/link.txt", tmp / "box/moved/link.txt"));
    // A move also takes the item away from its old place, so the source has to be writable as well
    // as the destination.
    EXPECT_FALSE(fm.moveItemAtPath(tmp / "outside.txt", tmp / "box/outside.txt"));
    EXPECT_TRUE(fs::exists(tmp / "outside.txt"));
    EXPECT_TRUE(fm.removeItemAtPath(tmp / "box/copy"));
    EXPECT_FALSE(fs::exists(tmp / "box/copy"));
    GWError error;
    // The path is inside the whitelist but already gone, so this is a reported failure and not a
    // silent refusal.
    EXPECT_FALSE(fm.removeItemAtPath(tmp / "box/copy", &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_TRUE(fm.createDirectoryAtPath(tmp / "box/d/e", true));
    // With intermediates allowed, a folder that already exists counts as success. Without them,
    // the existing folder fails, and so does "f/g", whose parent is missing.
    EXPECT_TRUE(fm.createDirectoryAtPath(tmp / "box/d/e", true));
    EXPECT_FALSE(fm.createDirectoryAtPath(tmp / "box/d/e", false));
    EXPECT_FALSE(fm.createDirectoryAtPath(tmp / "box/f/g", false));
}

// A sandbox's default path and its one writable path are the same new folder. It goes away on
// cleanup or, failing that, when the manager is destroyed.
TEST(GWFileManager, SandboxIsPrivateAndRemovedOnce)
{
    auto sandbox = GWFileManager::temporarySandboxFileManager();
    ASSERT_TRUE(sandbox);
    std::string folder = *sandbox->defaultPath();
    // Drops the closing slash, so that lastPathComponent gets the plain folder name.
    folder.pop_back();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Access for the owner alone keeps other users from reading or planting files in the sandbox.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(GWPath::lastPathComponent(folder).size(), 36u);
    EXPECT_EQ(sandbox->writablePaths(), std::vector<std::string>{folder + "/"});

    EXPECT_TRUE(sandbox->createFileAtPath("Report/x.txt", "x"));
    sandbox->cleanup();
    EXPECT_FALSE(fs::exists(folder));
    // With the folder already gone, a second call must do nothing; the destructor may come after
    // an explicit cleanup in the same way.
    sandbox->cleanup();

    auto second = GWFileManager::temporarySandboxFileManager();
    ASSERT_TRUE(second);
    std::string secondFolder = *second->defaultPath();
    EXPECT_NE(secondFolder, folder + "/");
    // Destroying the manager without calling cleanup must remove the folder too.
    second.reset();
    EXPECT_FALSE(fs::exists(secondFolder));
}

// TMPDIR names a regular file, in which no folder can be created. The result must be none, not a
// sandbox in some other place.
TEST(GWFileManager, SandboxIsNoneWhenTheTemporaryDirectoryIsUnusable)
{
    KVTemporaryFolder tmp("gwfm-");
    KVWriteFile(tmp / "file", "x");
    KVScopedEnvironment unusable("TMPDIR", (tmp / "file").c_str());
    EXPECT_FALSE(GWFileManager::temporarySandboxFileManager());
}

TEST(GWFileManager, ArchiveHoldsTheFolderAsItsOneTopLevelEntry)
{
    KVTemporaryFolder tmp("gwfm-");
    KVWriteFile(tmp / "box/Report/.index.plist", "index");
    KVWriteFile(tmp / "box/Report/Logs/x.log", "log");
    // This is not a valid archive, so it has to be removed before zip runs; zip would otherwise
    // try to update it.
    KVWriteFile(tmp / "out/R.zip", "stale");

    GWFileManager fm;
    fm.setWritablePaths({"/"});
    ASSERT_TRUE(fm.archiveContentsOfPath(tmp / "box/Report", tmp / "out/R.zip"));
    std::string listing = GWTask::outputOf("/usr/bin/unzip", {"-Z1", tmp / "out/R.zip"});
    std::vector<std::string> entries;
    // Takes one entry per newline, as unzip ends each name with one.
    for (size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
        entries.push_back(listing.substr(start, end - start));
    }
    // Names start at "Report/" and not at the full path, and files whose names begin with a dot
    // are included.
    EXPECT_EQ(sorted(entries),
              (std::vector<std::string>{"Report/", "Report/.index.plist", "Report/Logs/", "Report/Logs/x.log"}));

    // zip fails on a missing folder; the stale archive is gone all the same.
    EXPECT_FALSE(fm.archiveContentsOfPath(tmp / "box/Missing", tmp / "out/R.zip"));
    EXPECT_FALSE(fs::exists(tmp / "out/R.zip"));

    // A folder in the archive's place is never removed.
    KVWriteFile(tmp / "out/Folder.zip/keep", "k");
    GWError error;
    EXPECT_FALSE(fm.archiveContentsOfPath(tmp / "box/Report", tmp / "out/Folder.zip", &error));
    EXPECT_EQ(error.code, EISDIR);
    EXPECT_TRUE(fs::exists(tmp / "out/Folder.zip/keep"));

    // The folder to pack is inside this whitelist but the archive is not, and the archive's place
    // decides. The failed call above already removed "R.zip", so its absence here shows that
    // nothing was written.
    GWFileManager confined;
    confined.setWritablePaths({tmp / "box"});
    EXPECT_FALSE(confined.archiveContentsOfPath(tmp / "box/Report", tmp / "out/R.zip"));
    EXPECT_FALSE(fs::exists(tmp / "out/R.zip"));
}

// Covers both ways to make one: from contents, where it creates its own file, and from an existing
// path, where the second argument says whether the file is deleted with the object.
TEST(GWTempFile, FileLivesAsLongAsItsOwner)
{
    std::string path;
    {
        // The length is given because the payload holds a zero byte: 7 letters and the zero make
        // 8. Without it the view would end before the zero.
        GWTempFile file(std::string_view("payload\0", 8));
        ASSERT_TRUE(file.path());
        path = *file.path();
        EXPECT_EQ(KVReadFile(path), std::string("payload\0", 8));
    }
    EXPECT_FALSE(fs::exists(path));

    KVTemporaryFolder tmp("gwfm-");
    KVWriteFile(tmp / "kept", "k");
    KVWriteFile(tmp / "dropped", "d");
    { GWTempFile kept(tmp / "kept", false); }
    { GWTempFile dropped(tmp / "dropped", true); }
    EXPECT_TRUE(fs::exists(tmp / "kept"));
    EXPECT_FALSE(fs::exists(tmp / "dropped"));
}

TEST(GWFileManager, CopyKeepsHolesAndRefusesWhatWouldNotFit)
{
    KVTemporaryFolder tmp("gwfm-");
    const std::string sparse = tmp / "src/sparse.log";
    KVWriteFile(sparse, "");
    // 256 MiB in length with 8 bytes of data, at the two ends. The copy can fit into 128 KiB only
    // if the hole between them is kept.
    const off_t size = off_t(256) << 20;
    {
        int fd = ::open(sparse.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
        ::close(fd);
    }
    KVWriteFile(tmp / "src/big.log", std::string(256 << 10, 'x'));
    fs::create_directories(tmp / "small");

    // The copies go to a 128 KiB file system, seen only by a child with a
    // mount namespace of its own.
    int failures = KVResultInPrivateMount("tmpfs", (tmp / "small").c_str(), "tmpfs", 0, "size=128k", [&] {
        GWFileManager fm;
        fm.setWritablePaths({tmp / "small"});
        int failed = 0;
        GWError error;
        // 256 KiB cannot fit into 128 KiB. The partial copy must be gone as well, which also frees
        // the space the sparse copy needs next.
        if (fm.copyContentsOfFileAtPath(tmp / "src/big.log", tmp / "small/big.log", &error) || error.code != ENOSPC ||
            fs::exists(tmp / "small/big.log")) {
            failed |= 1;
        }
        struct stat copied {};
        if (!fm.copyContentsOfFileAtPath(sparse, tmp / "small/sparse.log") ||
            ::stat((tmp / "small/sparse.log").c_str(), &copied) != 0 || copied.st_size != size ||
            copied.st_blocks * 512 > (64 << 10)) {
            failed |= 2;
        }
        // Reads just the first 4 bytes; the whole copy would expand to 256 MiB in memory.
        auto head = GWReadFile(tmp / "small/sparse.log", 4);
        if (!head || *head != "head") {
            failed |= 4;
        }
        return failed;
    });
    // Making a mount namespace needs rights that some systems withhold, so the test is skipped
    // there and not failed.
    if (failures == kKVNoPrivateMounts) {
        GTEST_SKIP() << "no private mount namespace for a small file system";
    }
    EXPECT_EQ(failures, 0) << "1: a copy that does not fit was written; 2: holes were filled; 4: bytes differ";
}
