// Lines written to a log file from 1 and 8 threads, and the cost of a message
// below the active level: GWLog beside spdlog with a synchronous file sink
// that flushes every line, so that with both every line has reached the file
// whole when the call returns.

#include <benchmark/benchmark.h>

// Statements below info are compiled out of spdlog's SPDLOG_LOGGER_* macros,
// as debug statements are out of GWLog in this build.
#define SPDLOG_ACTIVE_LEVEL SPDLOG_LEVEL_INFO
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "GWEnvironment.h"
#include "GWLogger.h"
#include "GWPlist.h"

// The level alone, without re-arming the banner that setLogLevel would have
// written ahead of the next measured line.
struct GWLoggerTesting {
    static void setActiveLevel(GWLogger& logger, uint32_t level) { logger._setLogLevel(level); }
};

namespace {

namespace fs = std::filesystem;

const std::string kPayload = "printer office-2 accepted job 1234 from 192.0.2.7";

std::string& scratchDirectory()
{
    static std::string directory = [] {
        char pattern[] = "/tmp/bench-logger-XXXXXX";
        std::string made = mkdtemp(pattern);
        return made;
    }();
    return directory;
}

// The logger reads its level from the suite's preferences when it is created:
// a private configuration folder says level 2, and its files go to the
// scratch folder.
GWLogger& ourLogger()
{
    static GWLogger* logger = [] {
        const std::string root = scratchDirectory();
        fs::create_directories(root + "/config");
        GWPlist prefs = GWPlist::dictionary();
        prefs.setObject("GWLogLevel", GWPlist::integer(2));
        prefs.writeToFile(root + "/config/com.holvek.kestrova.plist");
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        GWEnvironment::setSuiteName(std::string("Kestrova"), std::string("com.holvek.kestrova"));
        GWEnvironment::setAppName(std::string("LoggerBenchmark"), std::string("com.holvek.kestrova.bench"));
        GWLogger::_setLogRootForTesting(root + "/gwlog");
        GWLogger& shared = GWLogger::instance();
        GWLog(kGWLogLevelInfo, nullptr, "benchmark starts");
        return &shared;
    }();
    return *logger;
}

std::shared_ptr<spdlog::logger> spdLogger()
{
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto made = spdlog::basic_logger_mt("bench", scratchDirectory() + "/spdlog/bench.log", true);
        made->set_pattern("%l - %H:%M:%S.%e [%t]: %v");
        made->set_level(spdlog::level::info);
        made->flush_on(spdlog::level::trace);  // every line is flushed before the call returns
        return made;
    }();
    return logger;
}

void BM_GWLog_WrittenLine(benchmark::State& state)
{
    ourLogger();
    int i = 0;
    for (auto _ : state) {
        GWLog(kGWLogLevelInfo, nullptr, "line %d: %@", ++i, kPayload);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("a line written to the log file and flushed");
}

void BM_spdlog_WrittenLine(benchmark::State& state)
{
    auto logger = spdLogger();
    int i = 0;
    for (auto _ : state) {
        logger->info("line {}: {}", ++i, kPayload);
    }
    state.SetItemsProcessed(state.iterations());
}

// Below the active level: the active level is 1 for the measurement, and an
// INFO message is dropped at run time (not compiled out).
void BM_GWLog_FilteredOut(benchmark::State& state)
{
    GWLogger& logger = ourLogger();
    GWLoggerTesting::setActiveLevel(logger, kGWLogLevelError);
    int i = 0;
    for (auto _ : state) {
        GWLog(kGWLogLevelInfo, nullptr, "line %d: %@", ++i, kPayload);
        benchmark::ClobberMemory();
    }
    GWLoggerTesting::setActiveLevel(logger, kGWLogLevelInfo);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("a line below the active level");
}

void BM_spdlog_FilteredOut(benchmark::State& state)
{
    auto logger = spdLogger();
    logger->set_level(spdlog::level::err);
    int i = 0;
    for (auto _ : state) {
        logger->info("line {}: {}", ++i, kPayload);
        benchmark::ClobberMemory();
    }
    logger->set_level(spdlog::level::info);
    state.SetItemsProcessed(state.iterations());
}

// A debug statement in this build: bound to the twin that does nothing.
void BM_GWLog_CompiledOut(benchmark::State& state)
{
    ourLogger();
    int i = 0;
    for (auto _ : state) {
        GWLog(kGWLogLevelDebug, nullptr, "line %d: %@", ++i, kPayload);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("a statement below the compiled level");
}

void BM_spdlog_CompiledOut(benchmark::State& state)
{
    auto logger = spdLogger();
    // The macro drops its arguments with the statement.
    [[maybe_unused]] int i = 0;
    for (auto _ : state) {
        SPDLOG_LOGGER_DEBUG(logger, "line {}: {}", ++i, kPayload);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GWLog_WrittenLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_spdlog_WrittenLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GWLog_FilteredOut);
BENCHMARK(BM_spdlog_FilteredOut);
BENCHMARK(BM_GWLog_CompiledOut);
BENCHMARK(BM_spdlog_CompiledOut);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    spdlog::shutdown();
    fs::remove_all(scratchDirectory());
    return 0;
}
