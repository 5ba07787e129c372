// The logger's lines: which levels reach a file, the line and header
// formats, the output descriptors, and lines from many threads at once.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>

#include "GWLoggerTestSupport.h"
#include "GWRunLoop.h"

namespace {

namespace fs = std::filesystem;

// Checks the logger by what it leaves on disk. Apart from the two rule tests, which call plain
// functions directly, a test writes its preference first, then forks a child through
// inLoggerProcess, logs there, and reads the files back in the parent. The order matters because
// the logger reads its preferences once, when it is created. A failed expectation inside the child
// would not reach the parent's test result, so child bodies report through small exit codes. Child
// and parent share only the test's folder and the child's process id, and that id appears in file
// names and headers.
TEST(GWLoggerRules, TraceModulePreferenceAndMatching)
{
    // Blanks around an entry are trimmed and empty entries dropped, so the doubled and trailing
    // commas add nothing; the order of the entries is kept.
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
    // Only the label, the part after the last slash, is matched. "Source/Net/scan" becomes "scan"
    // and fails although a folder resembles the entry, while "/src/Networking/netscan" becomes
    // "netscan" and passes through "net*". The bare "net" passes too, since the star may stand for
    // nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        EXPECT_EQ(GWLogger::traceModuleMatches(modules, GWLogger::moduleLabel(c.module)), c.passes);
    }
    // An empty list means no filter, not that nothing passes.
    EXPECT_TRUE(GWLogger::traceModuleMatches({}, "anything"));
    EXPECT_EQ(GWLogger::moduleLabel("a/b/c.cpp"), "c.cpp");
    EXPECT_EQ(GWLogger::moduleLabel("plain"), "plain");
}

TEST(GWLoggerRules, ErrnoDescription)
{
    // A known error number is followed by the system's text in quotes; a number without such a
    // text stands alone in the parentheses.
    EXPECT_EQ(GWErrnoDescription(ENOENT), "(2 \"No such file or directory\")");
    EXPECT_EQ(GWErrnoDescription(99999), "(99999)");
}

// The stored value is brought into the range 0 to 2: absent, zero, negative and non-numeric values
// turn logging off, while 4 and 99 end up at 2, the highest level compiled in.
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
        // Each case needs an empty root, or logFiles() would also find the file of an earlier
        // case. This removes the config folder as well, and setLogLevelPreference makes it again.
        fs::remove_all(_root);
        fs::create_directories(_root);
        setLogLevelPreference(c.level);
        ASSERT_EQ(inLoggerProcess([] {
            GWLog(kGWLogLevelError, nullptr, "level one");
            GWLog(kGWLogLevelInfo, nullptr, "level two");
            GWLog(kGWLogLevelDebug, nullptr, "level three");
            GWLog(kGWLogLevelTrace, nullptr, "level four");
            // The comparison binds tighter than the outer conditional, so the child exits with 0
            // when the level is 2 with logging on or 0 with logging off. Which of the two applies
            // is settled below by the files.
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
        // The banner, its blank line and two log lines make four; the debug and trace calls must
        // leave nothing, even with a preference of 4 or 99.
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
    // The child works on its own copy of memory after the fork, so the worker's thread id can only
    // come back through a file.
    const std::string tidFile = _root + "/tid";
    ASSERT_EQ(inLoggerProcess([&] {
        errno = ENOENT;
        GWLog(kGWLogLevelInfo, nullptr, "open: ${errno}, again ${errno}, %d%%", 5);
        if (errno != ENOENT) {
            return 1;  // logging leaves the caller's error number alone
        }
        GWLog(kGWLogLevelInfo, nullptr, "second %@ line\nwith a break", std::string("main"));
        std::thread worker([&] {
            // Written in hexadecimal, as the logger prints it between the brackets. The temporary
            // stream is closed at the end of the statement, so the id is on disk before the worker
            // logs.
            std::ofstream(tidFile) << std::hex << syscall(SYS_gettid);
            GWLog(kGWLogLevelError, nullptr, "from %s", "a worker");
        });
        // Joining here fixes the order of the lines, which the comparison of the whole text relies
        // on.
        worker.join();
        // Neither byte is valid UTF-8, and the expected text holds one replacement sequence for
        // each of them.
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
    // The same checks run against both ways of writing, each with a new child and an emptied root.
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
            // The child leaves through _exit, which runs no exit handlers or static destructors,
            // so nothing flushes late: the lines must be written without such help.
            return 0;
        }), 0);
        auto files = logFiles();
        ASSERT_EQ(files.size(), 1u);
        // Holds the line number expected next from each thread. A gap, a repeat or a swap within
        // one thread fails, while threads may interleave freely.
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
        // A thread whose last lines were lost would still pass the order check, so the total of
        // 24000 is compared too.
        EXPECT_EQ(count, kThreads * kLines);
    }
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
    // At least three files means that the limit was crossed twice or more.
    ASSERT_GE(files.size(), 3u);
    // These counters run on from one file to the next, so the files have to be visited in the
    // order they were written, which logFiles() provides by sorting on the name.
    std::vector<int> next(kThreads, 0);
    const std::string banner = "Log Level: 2 (compiled for 2)\n\n";
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(files[f].name);
        EXPECT_EQ(files[f].text.rfind("<pid=", 0), 0u);
        std::string lineText = body(files[f].text);
        ASSERT_EQ(lineText.rfind(banner, 0), 0u) << "the banner comes first, before any line";
        // With header and banner gone, the sizes below count log lines alone.
        lineText.erase(0, banner.size());
        // The last file is exempt, since logging simply stopped there.
        if (f + 1 < files.size()) {
            EXPECT_GE(lineText.size(), kGWLogFileSizeLimit);
        }
        // Allows two lines for each of the four threads, each rounded up to 1100 bytes from 980
        // filler characters plus the prefix: 8800 bytes above the limit.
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
    // Each thread must have reached 5000, which also catches lines missing at the very end.
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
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
        // Frees one of the two slots, so that adding the same descriptor again further down is
        // allowed.
        logger.removeOutputFileDescriptor(a);
        GWLog(kGWLogLevelInfo, nullptr, "to the second");
        logger.addOutputFileDescriptor(a);
        // The duplicate has a number of its own and counts as a third output although it leads to
        // the same file. The logger aborts here, and inLoggerProcess reports the signal as 128
        // plus its number.
        logger.addOutputFileDescriptor(dup(a));  // a third: a programming error
        return 0;
    }), 128 + SIGABRT);
    EXPECT_FALSE(fs::exists(_logDirectory)) << "file logging was prevented";
    const std::string banner = "Log Level: 2 (compiled for 2)\n\n";
    // One banner only: the first descriptor was removed and added again, yet no second banner is
    // in its file.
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
    // Four lines before the labels, sixteen labels, then a blank line, the dashes, another blank
    // line and the banner make 24, so the fixed indexes and row++ below stay in range.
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
        // Guarantees at least one character from offset 21 on, which the substr calls in value()
        // depend on.
        ASSERT_GT(line.size(), 21u);
        EXPECT_EQ(line.find_first_not_of(' ', label.size()), 21u) << "the value starts in column 22: " << line;
    }
    auto value = [&](size_t index) { return got[4 + index].substr(21); };
    EXPECT_EQ(value(0).substr(value(0).find(" [")), " [" + pidText + "]");
    EXPECT_EQ(value(2), "com.holvek.kestrova.reporter");
    EXPECT_EQ(value(3), "Kestrova (com.holvek.kestrova)");
    // Only the start is compared, because an effective user id may follow the real one.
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
        // Only the real id changes; the effective id stays 0, so the child can still write below
        // the test's folder. The change ends with the child.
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
        // One turn without waiting runs what the logger queued on the main queue, and that sets
        // the timer.
        GWRunLoop::main().runOnce(0);
        double next = GWRunLoop::main().secondsUntilNextTimer();
        // A day has 86400 seconds. The timer may be at most that far off, and 400 seconds of slack
        // cover the time that passes before the check. The real clock is used here, hence the
        // false below.
        return next > 86000 && next <= 86400 ? 0 : 2;
    }, false), 0);
}

TEST_F(GWLoggerTest, SetLogToFileOpensAndClosesAtOnce)
{
    ASSERT_EQ(inLoggerProcess([&] {
        GWLogger& logger = GWLogger::instance();
        // No preference was written, so the logger starts with logging off and needs a level
        // before the file is switched on.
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
    // The header is written on opening: the file has it although no line was ever logged, and it
    // stays on disk after closing.
    EXPECT_EQ(files[0].text.rfind("<pid=", 0), 0u);
}

}  // namespace
