// The logger's files: their names and folders, when a new one starts, and the
// housekeeping that compresses, deletes and migrates them, also with a second
// process of the application in the same folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/file.h>

#include "GWLoggerTestSupport.h"
#include "GWOnce.h"
#include "GWTask.h"

// The logger's housekeeping is private; the tests call it here.
struct GWLoggerTesting {
    static void rotateLogs(GWLogger& logger, const std::optional<std::string>& fileToKeep)
    {
        logger._file.rotateLogs(fileToKeep);
    }
};

namespace {

namespace fs = std::filesystem;

TEST(GWLoggerRules, LogDirectories)
{
    const std::optional<std::string> suite = "Kestrova";
    EXPECT_EQ(GWLogger::logDirectoryFor(true, "/var/log", "/home/ann/.local/state", suite, "Reporter"),
              "/var/log/Kestrova/Reporter");
    EXPECT_EQ(GWLogger::logDirectoryFor(false, "/var/log", "/home/ann/.local/state", suite, "Reporter"),
              "/home/ann/.local/state/log/Kestrova/Reporter");
    EXPECT_EQ(GWLogger::logDirectoryFor(false, "/var/log", "/home/ann/.var/app/com.x.Y/.local/state", suite, "Reporter"),
              "/home/ann/.var/app/com.x.Y/.local/state/log");
    EXPECT_EQ(GWLogger::logDirectoryFor(true, "/var/log", "", std::nullopt, "Reporter"), "/var/log/Reporter");
    EXPECT_EQ(GWLogger::logDirectoryFor(true, "/var/log", "", suite, ""), std::nullopt);
}

TEST(GWLoggerRules, FileNamesAndTheirDates)
{
    setenv("TZ", "UTC", 1);
    tzset();
    // 2014-05-06 14:03:27 UTC
    const double opened = 1399385007.0 - kGWAbsoluteTimeIntervalSince1970;
    std::string name = GWLogger::logFileName("Reporter", opened, 812);
    EXPECT_EQ(name, "Reporter 2014-05-06 at 14.03.27 (812).log");
    EXPECT_EQ(GWLogger::dateOfLogFileName(name, "Reporter"), opened);
    EXPECT_EQ(GWLogger::dateOfLogFileName(name + ".gz", "Reporter"), opened);
    EXPECT_EQ(GWLogger::dateOfLogFileName("Reporter notes.log", "Reporter"), std::nullopt);
    EXPECT_EQ(GWLogger::lineTimeText(opened + 0.518), "14:03:27.518");
}

TEST_F(GWLoggerTest, SizeLimitStartsANewFileRightAfterTheLineThatReachesIt)
{
    setLogLevelPreference(GWPlist::integer(2));
    // "INFO - 14:03:27.518 [main]: " is 28 bytes; with 995 more and the line
    // feed every line is 1 KiB, so line 8192 brings the count to 8 MiB exactly.
    const std::string directory = _logDirectory;
    ASSERT_EQ(inLoggerProcess([&] {
        const std::string filler(990, 'x');
        for (int i = 1; i <= 8193; ++i) {
            GWLog(kGWLogLevelInfo, nullptr, "%05d%@", i, filler);
        }
        // The first file is being compressed; a gzip still at work when this
        // process ends goes on by itself, with "X.log" and "X.log.gz" side by
        // side, while the folder is read.
        return waitForCompression(directory, GWLogger::instance().logPath().value_or("")) ? 0 : 1;
    }), 0);
    auto files = logFiles();
    ASSERT_EQ(files.size(), 2u);
    std::string first = body(files[0].text);
    std::string second = body(files[1].text);
    const std::string banner = "Log Level: 2 (compiled for 2)\n\n";
    ASSERT_EQ(first.rfind(banner, 0), 0u);
    EXPECT_EQ(first.size() - banner.size(), 8388608u);
    EXPECT_NE(first.find("[main]: 08192x"), std::string::npos);
    EXPECT_EQ(files[1].text.rfind("<pid=", 0), 0u) << "the new file starts with its header";
    EXPECT_EQ(second, banner + "INFO - 14:03:27.518 [main]: 08193" + std::string(990, 'x') + "\n");
    // Opened within the same second as the first file, it is named one second on.
    EXPECT_NE(files[1].name.find("at 14.03.28"), std::string::npos) << files[1].name;
}

TEST_F(GWLoggerTest, ANewFileDoesNotTakeTheNameOfACompressedOne)
{
    setLogLevelPreference(GWPlist::integer(2));
    const std::string directory = _logDirectory;
    ASSERT_EQ(inLoggerProcess([&] {
        // This process's file of this second, compressed by now.
        fs::create_directories(directory);
        std::ofstream(directory + "/" + GWLogger::logFileName("Reporter", kNoon, getpid()) + ".gz");
        GWLog(kGWLogLevelInfo, nullptr, "line");
        return 0;
    }), 0);
    const std::string pidText = std::to_string(_child);
    EXPECT_EQ(KVFileNamesIn(_logDirectory),
              (std::vector<std::string>{"Reporter 2026-05-06 at 14.03.27 (" + pidText + ").log.gz",
                                        "Reporter 2026-05-06 at 14.03.28 (" + pidText + ").log"}));
}

TEST_F(GWLoggerTest, NewFileWhenTheFileVanishesOrTheUTCDayChanges)
{
    struct {
        const char* name;
        double start;
        bool removeFirst;
    } cases[] = {
        {"vanished", kNoon, true},
        {"new day", kNoon + 35783.0, false},  // 23:59:50; the later lines come after midnight
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(_root);
        fs::create_directories(_root);
        setLogLevelPreference(GWPlist::integer(2));
        const std::string directory = _logDirectory;
        const bool remove = c.removeFirst;
        const double start = c.start;
        ASSERT_EQ(inLoggerProcess([&] {
            GWLog(kGWLogLevelInfo, nullptr, "first");
            if (remove) {
                fs::remove_all(directory);
            }
            // Checks are at most every 15 seconds: a line within them still
            // goes to the old descriptor.
            fakeNow.store(start + 10);
            GWLog(kGWLogLevelInfo, nullptr, "unchecked");
            fakeNow.store(start + 16);
            GWLog(kGWLogLevelInfo, nullptr, "second");
            // After a new day the old file is being compressed.
            return waitForCompression(directory, GWLogger::instance().logPath().value_or("")) ? 0 : 1;
        }, true, c.start), 0);
        auto files = logFiles();
        ASSERT_EQ(files.size(), remove ? 1u : 2u);
        const LogFile& newest = files.back();
        EXPECT_EQ(newest.text.rfind("<pid=", 0), 0u);
        auto got = lines(body(newest.text));
        ASSERT_EQ(got.size(), 3u) << newest.text;
        EXPECT_EQ(got[0], "Log Level: 2 (compiled for 2)");
        EXPECT_NE(got[2].find("]: second"), std::string::npos);
        if (!remove) {
            EXPECT_NE(files[0].text.find("]: unchecked"), std::string::npos);
            EXPECT_NE(newest.name.find("2026-05-07 at 00.00.06"), std::string::npos) << newest.name;
        }
    }
}

// Writes a file named for a date days ago into the log directory.
std::string makeDatedFile(const std::string& directory, double daysAgo, const char* extension, int pid = 100)
{
    double date = GWAbsoluteTimeGetCurrent() - daysAgo * 86400.0;
    std::string name = GWLogger::logFileName("Reporter", date, pid);
    name.resize(name.size() - 4);  // the ".log"
    std::string path = directory + "/" + name + extension;
    std::ofstream(path) << "line\n";
    return path;
}

TEST_F(GWLoggerTest, HousekeepingKeepsThirtyFilesAndCompressesTheKeptLogs)
{
    fs::create_directories(_logDirectory);
    const std::string directory = _logDirectory;
    // Forty files within the last 30 days (every fourth already compressed),
    // half a day apart, plus the current file; made once the logger exists,
    // since its creation tidies the folder too.
    std::vector<std::string> byAge;
    for (int i = 0; i < 40; ++i) {
        std::string name = GWLogger::logFileName("Reporter", GWAbsoluteTimeGetCurrent() - (0.5 + i * 0.5) * 86400.0, 100);
        byAge.push_back(directory + "/" + (i % 4 == 0 ? name + ".gz" : name));
    }
    const std::string current = directory + "/" + GWLogger::logFileName("Reporter", GWAbsoluteTimeGetCurrent(), 200);
    ASSERT_EQ(inLoggerProcess([&] {
        GWLogger& logger = GWLogger::instance();  // no preferences: no file of its own
        for (const auto& path : byAge) {
            std::ofstream(path) << "line\n";
        }
        std::ofstream(current) << "line\n";
        {
            std::lock_guard<std::recursive_mutex> guard(logger.lock());
            GWLoggerTesting::rotateLogs(logger, current);
        }
        return waitForCompression(directory, current) ? 0 : 1;
    }, false), 0);

    EXPECT_TRUE(fs::exists(current)) << "the current file is left alone";
    for (size_t i = 0; i < byAge.size(); ++i) {
        SCOPED_TRACE(byAge[i]);
        bool alreadyCompressed = byAge[i].ends_with(".gz");
        std::string compressed = alreadyCompressed ? byAge[i] : byAge[i] + ".gz";
        if (i < 29) {
            EXPECT_TRUE(fs::exists(compressed));
            EXPECT_FALSE(!alreadyCompressed && fs::exists(byAge[i]));
        } else {
            EXPECT_FALSE(fs::exists(byAge[i]));
            EXPECT_FALSE(fs::exists(compressed));
        }
    }
    EXPECT_EQ(KVFileNamesIn(directory).size(), 30u);
}

TEST_F(GWLoggerTest, HousekeepingDeletesByAgeAndTouchesOnlyTheApplicationsLogs)
{
    fs::create_directories(_logDirectory);
    const std::string directory = _logDirectory;
    const std::string old = makeDatedFile(directory, 31, ".log");
    const std::string recent = makeDatedFile(directory, 29, ".log");
    const std::string undated = directory + "/Reporter notes.log";  // dated by its creation: now
    const std::string stranger = directory + "/Other 2020-01-01 at 10.00.00 (1).log";
    const std::string text = directory + "/Reporter 2020-01-01 at 10.00.00 (1).txt";
    for (const auto& path : {undated, stranger, text}) {
        std::ofstream(path) << "x\n";
    }
    ASSERT_EQ(inLoggerProcess([&] {
        GWLogger& logger = GWLogger::instance();
        {
            std::lock_guard<std::recursive_mutex> guard(logger.lock());
            GWLoggerTesting::rotateLogs(logger, std::nullopt);
        }
        return waitForCompression(directory, "") ? 0 : 1;
    }, false), 0);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent + ".gz"));
    EXPECT_TRUE(fs::exists(undated + ".gz"));
    EXPECT_TRUE(fs::exists(stranger));
    EXPECT_TRUE(fs::exists(text));
}

TEST_F(GWLoggerTest, HousekeepingDeletesNoFileThatAProcessWritesTo)
{
    fs::create_directories(_logDirectory);
    const std::string directory = _logDirectory;
    // Thirty newer files, already compressed, put the oldest log beyond the
    // count; the other two are past the age limit.
    for (int i = 0; i < 30; ++i) {
        makeDatedFile(directory, 0.5 + i * 0.5, ".log.gz");
    }
    const std::string heldBeyondCount = makeDatedFile(directory, 29.5, ".log", 101);
    const std::string heldTooOld = makeDatedFile(directory, 31, ".log", 102);
    const std::string tooOld = makeDatedFile(directory, 31, ".log", 103);
    ASSERT_EQ(inLoggerProcess([&] {
        // Held as a writing process holds its file (a descriptor of its own
        // is as good as another process's).
        for (const auto& path : {heldBeyondCount, heldTooOld}) {
            int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_SH) != 0) {
                return 1;
            }
        }
        GWLogger& logger = GWLogger::instance();
        std::lock_guard<std::recursive_mutex> guard(logger.lock());
        GWLoggerTesting::rotateLogs(logger, std::nullopt);
        return 0;
    }, false), 0);
    EXPECT_TRUE(fs::exists(heldBeyondCount));
    EXPECT_TRUE(fs::exists(heldTooOld));
    EXPECT_FALSE(fs::exists(tooOld));
    EXPECT_EQ(KVFileNamesIn(directory).size(), 32u);
}

TEST_F(GWLoggerTest, CompressionPassesOverALogWhoseCompressedNameIsTaken)
{
    fs::create_directories(_logDirectory);
    const std::string directory = _logDirectory;
    // The newer file is compressed first; its ".gz" name is already taken.
    const std::string taken = makeDatedFile(directory, 1, ".log");
    KVWriteFile(taken + ".gz", "not ours\n");
    const std::string other = makeDatedFile(directory, 2, ".log");
    constexpr int kNoTerminal = 3;
    int status = inLoggerProcess([&] {
        // gzip asks before it replaces a file, and waits for the answer when
        // its input is a terminal, as in a run from a shell.
        int terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
            return kNoTerminal;
        }
        int input = open(ptsname(terminal), O_RDWR | O_NOCTTY);
        if (input < 0 || dup2(input, STDIN_FILENO) < 0) {
            return kNoTerminal;
        }
        GWLogger::instance();  // its creation tidies the folder
        for (int i = 0; i < 300; ++i) {
            if (!fs::exists(other) && fs::exists(other + ".gz")) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 1;
    }, false);
    if (status == kNoTerminal) {
        GTEST_SKIP() << "no pseudo-terminal to be had";
    }
    ASSERT_EQ(status, 0) << "the compression task went on past the taken name";
    EXPECT_TRUE(fs::exists(taken));
    EXPECT_EQ(KVReadFile(taken + ".gz"), "not ours\n");
}

// A second process of the application in the same folder: this test program
// run again, as the collector runs the executable for the network report.
constexpr const char* kSecondProcessVariable = "GWLOGGER_SECOND_PROCESS_ROOT";
constexpr const char* kSecondProcessWaitVariable = "GWLOGGER_SECOND_PROCESS_COMPRESSES";

TEST_F(GWLoggerTest, ASecondProcessLeavesTheFileAnotherOneWritesAndCompressesTheRest)
{
    if (getenv(kSecondProcessVariable)) {
        GTEST_SKIP() << "runs in the first process only";
    }
    setLogLevelPreference(GWPlist::integer(2));
    const std::string directory = _logDirectory;
    const std::string root = _root;
    const std::string unheld =
        directory + "/" + GWLogger::logFileName("Reporter", GWAbsoluteTimeGetCurrent() - 86400.0, 100);
    // The first process's clock stands still, so it never checks its file
    // again: lines written after the second process went only where the
    // descriptor points.
    ASSERT_EQ(inLoggerProcess([&] {
        GWLog(kGWLogLevelInfo, nullptr, "before the second process");
        // A file nobody holds, made once this process's own housekeeping is done.
        std::ofstream(unheld) << "line\n";
        GWTask second(fs::read_symlink("/proc/self/exe").string(),
                      {"--gtest_filter=GWLoggerSecondProcess.TidiesTheFolder"});
        second.setEnvironmentOverrides({std::string(kSecondProcessVariable) + "=" + root,
                                        std::string(kSecondProcessWaitVariable) + "=" + unheld});
        second.setStandardOutput(GWTask::Output::Null);
        if (second.launch(), second.waitUntilExit() != 0) {
            return 2;
        }
        GWLog(kGWLogLevelInfo, nullptr, "after the second process");
        return 0;
    }, true, GWAbsoluteTimeGetCurrent()), 0);
    const std::string first = "(" + std::to_string(_child) + ").log";

    std::vector<LogFile> ofTheFirst;
    for (auto& file : logFiles()) {
        if (file.name.find(first) != std::string::npos) {
            ofTheFirst.push_back(std::move(file));
        }
    }
    ASSERT_EQ(ofTheFirst.size(), 1u);
    EXPECT_TRUE(ofTheFirst[0].name.ends_with(".log")) << "left as it is while in use";
    EXPECT_NE(ofTheFirst[0].text.find("]: before the second process\n"), std::string::npos) << ofTheFirst[0].text;
    EXPECT_NE(ofTheFirst[0].text.find("]: after the second process\n"), std::string::npos) << ofTheFirst[0].text;
    EXPECT_TRUE(!fs::exists(unheld) && fs::exists(unheld + ".gz")) << "a file nobody holds is compressed";

    // Once its process is gone the file is free: the next housekeeping takes it.
    ASSERT_EQ(inLoggerProcess([&] {
        GWLog(kGWLogLevelInfo, nullptr, "third process");
        return waitForCompression(directory, GWLogger::instance().logPath().value_or("")) ? 0 : 1;
    }, false), 0);
    EXPECT_TRUE(fs::exists(directory + "/" + ofTheFirst[0].name + ".gz"));
}

TEST(GWLoggerSecondProcess, TidiesTheFolder)
{
    const char* root = getenv(kSecondProcessVariable);
    if (!root) {
        GTEST_SKIP() << "runs in a child of GWLoggerTest.ASecondProcess... only";
    }
    const std::string unheld = getenv(kSecondProcessWaitVariable);
    GWEnvironment::setSuiteName(std::string("Kestrova"), std::string("com.holvek.kestrova"));
    GWEnvironment::setAppName(std::string("Reporter"), std::string("com.holvek.kestrova.reporter"));
    GWLogger::_setLogRootForTesting(std::string(root) + "/logs");
    GWLog(kGWLogLevelInfo, nullptr, "second process");
    bool compressed = false;
    for (int i = 0; i < 300 && !compressed; ++i) {
        compressed = !fs::exists(unheld) && fs::exists(unheld + ".gz");
        if (!compressed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(compressed) << "a file nobody holds is compressed";
    {
        // The compression pass that took it is over, with every file it listed.
        std::lock_guard<std::recursive_mutex> pass(GWProcessLock("GWLogger_housekeeping"));
    }
    // Ended at once: the logger's threads stay as they are.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(GWLoggerTest, MigrationMovesOldLogsIn)
{
    fs::create_directories(_root + "/old");
    const std::string name = GWLogger::logFileName("Reporter", GWAbsoluteTimeGetCurrent() - 86400.0, 5);
    std::ofstream(_root + "/old/" + name) << "old\n";
    const std::string oldFolder = _root + "/old";
    const std::string directory = _logDirectory;
    ASSERT_EQ(inLoggerProcess([&] {
        GWLogger& logger = GWLogger::instance();
        logger.addPathToMigrate(oldFolder);
        return waitForCompression(directory, "") ? 0 : 1;
    }, false), 0);
    EXPECT_FALSE(fs::exists(oldFolder)) << "a folder whose entries all moved is removed";
    EXPECT_TRUE(fs::exists(_logDirectory + "/" + name + ".gz"));
}

}  // namespace
