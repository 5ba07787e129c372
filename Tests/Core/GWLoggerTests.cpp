#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <sys/file.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "GWEnvironment.h"
#include "GWOnce.h"
#include "GWLogger.h"
#include "GWPlist.h"
#include "GWRunLoop.h"
#include "GWTask.h"
#include "KVTestFiles.h"

// The logger's housekeeping is private; the tests call it here.
struct GWLoggerTesting {
    static void rotateLogs(GWLogger& logger, const std::optional<std::string>& fileToKeep)
    {
        logger._file.rotateLogs(fileToKeep);
    }
};

namespace {

namespace fs = std::filesystem;

// ---- rules over given inputs --------------------------------------------------------------

TEST(GWLoggerRules, TraceModulePreferenceAndMatching)
{
    auto modules = GWLogger::traceModulesFromPreference(" net*, Logger,, ");
    EXPECT_EQ(modules, (std::vector<std::string>{"net*", "Logger"}));

    struct {
        const char* module;
        bool passes;
    } cases[] = {
        {"/src/Networking/netscan", true},  // prefix entry
        {"Source/Core/Logger", true},       // exact entry
        {"Source/Core/LoggerX", false},
        {"Source/Net/scan", false},
        {"net", true},
        {"logger", false},  // case matters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        EXPECT_EQ(GWLogger::traceModuleMatches(modules, GWLogger::moduleLabel(c.module)), c.passes);
    }
    EXPECT_TRUE(GWLogger::traceModuleMatches({}, "anything"));
    EXPECT_EQ(GWLogger::moduleLabel("a/b/c.cpp"), "c.cpp");
    EXPECT_EQ(GWLogger::moduleLabel("plain"), "plain");
}

TEST(GWLoggerRules, ErrnoDescription)
{
    EXPECT_EQ(GWErrnoDescription(ENOENT), "(2 \"No such file or directory\")");
    EXPECT_EQ(GWErrnoDescription(99999), "(99999)");
}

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

// Waits (bounded) until no ".log" but the given one is left.
bool waitForCompression(const std::string& directory, const std::string& except)
{
    for (int i = 0; i < 300; ++i) {
        bool pending = false;
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.path().extension() == ".log" && entry.path().string() != except &&
                entry.path().filename().string().rfind("Reporter", 0) == 0) {
                pending = true;
            }
        }
        if (!pending) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// ---- the logger in a process of its own ---------------------------------------------------------------

// Every scenario runs in a child process: the logger is created once per
// process from the preferences it finds then. Its files go below a fresh
// folder; its preferences come from a fresh XDG_CONFIG_HOME.
std::atomic<double> fakeNow{0};
double fakeClock()
{
    return fakeNow.load();
}

// 2026-05-06 14:03:27.518 UTC
constexpr double kNoon = 1778076207.518 - kGWAbsoluteTimeIntervalSince1970;

struct LogFile {
    std::string name;
    std::string text;
};

class GWLoggerTest : public ::testing::Test {
protected:
    void setLogLevelPreference(const GWPlist& value)
    {
        fs::create_directories(_root + "/config");
        GWPlist prefs = GWPlist::dictionary();
        if (!value.isNone()) {
            prefs.setObject("GWLogLevel", value);
        }
        ASSERT_TRUE(prefs.writeToFile(_root + "/config/com.holvek.kestrova.plist"));
    }

    // Runs body in a child whose logger uses this test's folders; the exit
    // status of the child is returned (body's result, or 128+signal).
    int inLoggerProcess(const std::function<int()>& body, bool fakeTime = true, double start = kNoon)
    {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("XDG_CONFIG_HOME", (_root + "/config").c_str(), 1);
            setenv("TZ", "UTC", 1);
            tzset();
            GWEnvironment::setSuiteName(std::string("Kestrova"), std::string("com.holvek.kestrova"));
            GWEnvironment::setAppName(std::string("Reporter"), std::string("com.holvek.kestrova.reporter"));
            GWLogger::_setLogRootForTesting(_root + "/logs");
            if (fakeTime) {
                fakeNow.store(start);
                GWLogger::_setClockForTesting(&fakeClock);
            }
            _exit(body());
        }
        _child = pid;
        // Bounded: a child that hangs is killed after a minute.
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    // The log files, oldest name first; housekeeping may have compressed
    // the older ones meanwhile, so ".gz" files are read uncompressed.
    std::vector<LogFile> logFiles() const
    {
        std::vector<LogFile> files;
        if (!fs::exists(_logDirectory)) {
            return files;
        }
        for (const auto& entry : fs::directory_iterator(_logDirectory)) {
            std::string text;
            if (gzFile in = gzopen(entry.path().c_str(), "rb")) {
                char buffer[65536];
                for (int got; (got = gzread(in, buffer, sizeof buffer)) > 0;) {
                    text.append(buffer, static_cast<size_t>(got));
                }
                gzclose(in);
            }
            files.push_back(LogFile{entry.path().filename().string(), text});
        }
        std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
        return files;
    }

    // What follows the header: the banner and the lines.
    static std::string body(const std::string& text)
    {
        static const std::string end = std::string(109, '-') + "\n\n";
        size_t at = text.find(end);
        return at == std::string::npos ? text : text.substr(at + end.size());
    }

    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> result;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

    KVTemporaryFolder _folder{"gwlogger-"};
    const std::string _root = _folder.path();
    const std::string _logDirectory = _root + "/logs/Kestrova/Reporter";
    pid_t _child = 0;
};

TEST_F(GWLoggerTest, LevelPreferenceDecidesWhetherAFileIsWritten)
{
    struct {
        const char* name;
        GWPlist level;
        bool writes;
    } cases[] = {
        {"absent", GWPlist(), false},
        {"zero", GWPlist::integer(0), false},
        {"negative", GWPlist::integer(-3), false},
        {"not a number", GWPlist::string("lots"), false},
        {"two", GWPlist::integer(2), true},
        {"four", GWPlist::integer(4), true},
        {"ninety-nine", GWPlist::integer(99), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(_root);
        fs::create_directories(_root);
        setLogLevelPreference(c.level);
        ASSERT_EQ(inLoggerProcess([] {
            GWLog(kGWLogLevelError, nullptr, "level one");
            GWLog(kGWLogLevelInfo, nullptr, "level two");
            GWLog(kGWLogLevelDebug, nullptr, "level three");
            GWLog(kGWLogLevelTrace, nullptr, "level four");
            return GWLogger::instance().logLevel() == (GWLogger::instance().loggingEnabled() ? 2u : 0u) ? 0 : 1;
        }), 0);
        if (!c.writes) {
            EXPECT_FALSE(fs::exists(_root + "/logs")) << "nothing at all is made below the log root";
            EXPECT_EQ(KVFileNamesIn(_root + "/config").size(), 1u) << "reading the preferences leaves nothing behind";
            continue;
        }
        auto files = logFiles();
        ASSERT_EQ(files.size(), 1u);
        auto got = lines(body(files[0].text));
        ASSERT_EQ(got.size(), 4u) << files[0].text;
        EXPECT_EQ(got[0], "Log Level: 2 (compiled for 2)");
        EXPECT_EQ(got[1], "");
        EXPECT_EQ(got[2], "\xE2\x9A\xA0\xEF\xB8\x8F ERROR - 14:03:27.518 [main]: level one");
        EXPECT_EQ(got[3], "INFO - 14:03:27.518 [main]: level two");
    }
}

TEST_F(GWLoggerTest, LinesFromTheMainThreadAndOthers)
{
    setLogLevelPreference(GWPlist::integer(2));
    const std::string tidFile = _root + "/tid";
    ASSERT_EQ(inLoggerProcess([&] {
        errno = ENOENT;
        GWLog(kGWLogLevelInfo, nullptr, "open: ${errno}, again ${errno}, %d%%", 5);
        if (errno != ENOENT) {
            return 1;  // logging leaves the caller's error number alone
        }
        GWLog(kGWLogLevelInfo, nullptr, "second %@ line\nwith a break", std::string("main"));
        std::thread worker([&] {
            std::ofstream(tidFile) << std::hex << syscall(SYS_gettid);
            GWLog(kGWLogLevelError, nullptr, "from %s", "a worker");
        });
        worker.join();
        GWLog(kGWLogLevelInfo, nullptr, "bad bytes \xff\xfe end");
        return 0;
    }), 0);

    std::string tid;
    std::ifstream(tidFile) >> tid;
    ASSERT_FALSE(tid.empty());
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string pidText = std::to_string(_child);
    EXPECT_EQ(files[0].name, "Reporter 2026-05-06 at 14.03.27 (" + pidText + ").log");
    const std::string errnoText = "(2 \"No such file or directory\")";
    EXPECT_EQ(body(files[0].text),
              "Log Level: 2 (compiled for 2)\n"
              "\n"
              "INFO - 14:03:27.518 [main]: open: " + errnoText + ", again " + errnoText + ", 5%\n"
              "INFO - 14:03:27.518 [main]: second main line\nwith a break\n"
              "\xE2\x9A\xA0\xEF\xB8\x8F ERROR - 14:03:27.518 [" + tid + "]: from a worker\n"
              "INFO - 14:03:27.518 [main]: bad bytes \xEF\xBF\xBD\xEF\xBF\xBD end\n");
}

TEST_F(GWLoggerTest, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 3000;
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "under the logger's lock" : "through the serial queue");
        fs::remove_all(_root);
        fs::create_directories(_root);
        setLogLevelPreference(GWPlist::integer(2));
        ASSERT_EQ(inLoggerProcess([legacy] {
            GWLogger::_forceLegacyWriterForTesting(legacy);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t] {
                    for (int i = 0; i < kLines; ++i) {
                        GWLog(kGWLogLevelInfo, nullptr, "thread %d line %d %@", t, i,
                              std::string(static_cast<size_t>(i % 97), '.'));
                    }
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            return 0;
        }), 0);
        auto files = logFiles();
        ASSERT_EQ(files.size(), 1u);
        std::vector<int> next(kThreads, 0);
        int count = 0;
        for (const auto& line : lines(body(files[0].text))) {
            int t = -1;
            int i = -1;
            size_t at = line.find("]: thread ");
            if (at == std::string::npos) {
                continue;  // the banner
            }
            ASSERT_EQ(std::sscanf(line.c_str() + at, "]: thread %d line %d", &t, &i), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << line;
            EXPECT_EQ(line.substr(line.rfind(' ') + 1), std::string(static_cast<size_t>(i % 97), '.')) << line;
            ++count;
        }
        EXPECT_EQ(count, kThreads * kLines);
    }
}

TEST_F(GWLoggerTest, OutputSlotsTakeAtMostTwoDescriptors)
{
    setLogLevelPreference(GWPlist::integer(2));
    const std::string first = _root + "/first";
    const std::string second = _root + "/second";
    ASSERT_EQ(inLoggerProcess([&] {
        GWLogger& logger = GWLogger::instance();
        logger.preventLogToFile();
        logger.setLogToFile(false);
        int a = open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int b = open(second.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        logger.addOutputFileDescriptor(a);
        logger.addOutputFileDescriptor(b);
        GWLog(kGWLogLevelInfo, nullptr, "to both");
        logger.removeOutputFileDescriptor(a);
        GWLog(kGWLogLevelInfo, nullptr, "to the second");
        logger.addOutputFileDescriptor(a);
        logger.addOutputFileDescriptor(dup(a));  // a third: a programming error
        return 0;
    }), 128 + SIGABRT);
    EXPECT_FALSE(fs::exists(_logDirectory)) << "file logging was prevented";
    const std::string banner = "Log Level: 2 (compiled for 2)\n\n";
    EXPECT_EQ(KVReadFile(first), banner + "INFO - 14:03:27.518 [main]: to both\n");
    EXPECT_EQ(KVReadFile(second), banner + "INFO - 14:03:27.518 [main]: to both\nINFO - 14:03:27.518 [main]: to the second\n");
}

TEST_F(GWLoggerTest, HeaderLinesAndTheirColumn)
{
    setLogLevelPreference(GWPlist::integer(1));
    ASSERT_EQ(inLoggerProcess([] {
        GWLog(kGWLogLevelError, nullptr, "after the header");
        return 0;
    }), 0);
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    auto got = lines(files[0].text);
    ASSERT_GE(got.size(), 24u);
    const std::string pidText = std::to_string(_child);
    EXPECT_EQ(got[0], "<pid=" + pidText + "; ver=1>");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], std::string(24, '-') + " NEW LOG FILE " + std::string(64, '-'));
    EXPECT_EQ(got[3], "");

    const std::vector<std::string> labels = {"Process:",   "Path:",           "Identifier:", "Suite:",
                                             "Version:",   "Code Type:",      "Parent Process:", "Machine:",
                                             "Processor:", "Memory:",         "Boot Volume:", "User ID:",
                                             "Date/Time:", "Launched:",       "OS Version:", "Locale:"};
    size_t row = 4;
    for (const auto& label : labels) {
        SCOPED_TRACE(label);
        ASSERT_LT(row, got.size());
        const std::string& line = got[row++];
        ASSERT_EQ(line.compare(0, label.size(), label), 0) << line;
        ASSERT_GT(line.size(), 21u);
        EXPECT_EQ(line.find_first_not_of(' ', label.size()), 21u) << "the value starts in column 22: " << line;
    }
    auto value = [&](size_t index) { return got[4 + index].substr(21); };
    EXPECT_EQ(value(0).substr(value(0).find(" [")), " [" + pidText + "]");
    EXPECT_EQ(value(2), "com.holvek.kestrova.reporter");
    EXPECT_EQ(value(3), "Kestrova (com.holvek.kestrova)");
    EXPECT_EQ(value(11).rfind(std::to_string(getuid()), 0), 0u);
    EXPECT_EQ(value(12), "2026-05-06 14:03:27 +0000");
    EXPECT_NE(value(10).find(" used, "), std::string::npos);
    EXPECT_EQ(got[row++], "");
    EXPECT_EQ(got[row++], std::string(109, '-'));
    EXPECT_EQ(got[row++], "");
    EXPECT_EQ(got[row++], "Log Level: 1 (compiled for 2)");
}

TEST_F(GWLoggerTest, HeaderShowsRealAndEffectiveUserWhenTheyDiffer)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to change the real user id";
    }
    setLogLevelPreference(GWPlist::integer(2));
    ASSERT_EQ(inLoggerProcess([] {
        if (setreuid(65534, 0) != 0) {
            return 1;
        }
        GWLog(kGWLogLevelInfo, nullptr, "line");
        return 0;
    }), 0);
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].text.find("\nUser ID:             65534, 0 effective\n"), std::string::npos) << files[0].text;
}

TEST_F(GWLoggerTest, DayTimerRunsOnTheMainRunLoop)
{
    ASSERT_EQ(inLoggerProcess([] {
        GWLogger::instance();
        // Scheduled from the main queue: nothing before the main loop turns.
        if (GWRunLoop::main().secondsUntilNextTimer() >= 0) {
            return 1;
        }
        GWRunLoop::main().runOnce(0);
        double next = GWRunLoop::main().secondsUntilNextTimer();
        return next > 86000 && next <= 86400 ? 0 : 2;
    }, false), 0);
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

TEST_F(GWLoggerTest, LinesFromManyThreadsAcrossSizeLimits)
{
    // About 20 MiB of 1 KiB lines from four threads: every line lands whole in
    // exactly one file, in each thread's order, and a file gives way only once
    // it holds the limit's worth of lines; past the limit, each thread adds at
    // most a line or two before the next file starts.
    constexpr int kThreads = 4;
    constexpr int kLines = 5000;
    setLogLevelPreference(GWPlist::integer(2));
    const std::string directory = _logDirectory;
    ASSERT_EQ(inLoggerProcess([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                const std::string filler(980, 'x');
                for (int i = 0; i < kLines; ++i) {
                    GWLog(kGWLogLevelInfo, nullptr, "thread %d line %05d %@", t, i, filler);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // The older files are being compressed on a background thread; gzip
        // writes "X.log.gz" beside "X.log" before it removes the latter, so a
        // folder read in between holds the same lines twice, or a file that is
        // gone by the time it is opened.
        return waitForCompression(directory, GWLogger::instance().logPath().value_or("")) ? 0 : 1;
    }), 0);
    auto files = logFiles();
    ASSERT_GE(files.size(), 3u);
    std::vector<int> next(kThreads, 0);
    const std::string banner = "Log Level: 2 (compiled for 2)\n\n";
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(files[f].name);
        EXPECT_EQ(files[f].text.rfind("<pid=", 0), 0u);
        std::string lineText = body(files[f].text);
        ASSERT_EQ(lineText.rfind(banner, 0), 0u) << "the banner comes first, before any line";
        lineText.erase(0, banner.size());
        if (f + 1 < files.size()) {
            EXPECT_GE(lineText.size(), kGWLogFileSizeLimit);
        }
        EXPECT_LE(lineText.size(), kGWLogFileSizeLimit + 2 * kThreads * 1100);
        for (const auto& line : lines(lineText)) {
            int t = -1;
            int i = -1;
            size_t at = line.find("]: thread ");
            ASSERT_NE(at, std::string::npos) << line;
            ASSERT_EQ(std::sscanf(line.c_str() + at, "]: thread %d line %d", &t, &i), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << line;
            EXPECT_EQ(line.size() - line.rfind(' ') - 1, 980u) << line;
        }
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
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

TEST_F(GWLoggerTest, SetLogToFileOpensAndClosesAtOnce)
{
    ASSERT_EQ(inLoggerProcess([&] {
        GWLogger& logger = GWLogger::instance();
        logger.setLogLevel(kGWLogLevelInfo);
        logger.setLogToFile(true);
        if (!logger.logPath()) {
            return 1;
        }
        logger.setLogToFile(false);
        return logger.logPath() ? 2 : 0;
    }), 0);
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].text.rfind("<pid=", 0), 0u);
}

}  // namespace
