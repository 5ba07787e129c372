// A gathering's running time on large trees beside its floor, in one run:
// 200 MB of log text (once clean, once with a device URI password in every
// thousandth line, so each file is rewritten masked), and 10,000 small spool
// control files gathered with job data.
//
// The floor is the least any gathering of the tree does: `cp -r` of the tree
// and `zip -6 -r` of the copy, timed together. "ratio" is the gathering's
// time over the floor. The gathering runs as the test suite runs it: on a
// fixture system root, in a network namespace of its own, its subtasks
// replaced by /bin/echo. Without namespaces every benchmark here is skipped
// with the reason.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "GWTask.h"
#include "KVGatheringRun.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

struct TreeCase {
    const char* name;
    const char* label;
    bool withJobData;
    void (*build)(const fs::path& root);
};

// Log files of 10 MB each, lines of a busy server's log; every thousandth
// line carries a password when `withFindings`.
void buildLogs(const fs::path& root, bool withFindings)
{
    constexpr size_t kFiles = 20;
    constexpr size_t kFileSize = 10 * 1000 * 1000;
    fs::create_directories(root / "var/log/cups");
    for (size_t f = 0; f < kFiles; ++f) {
        std::string text;
        text.reserve(kFileSize + 200);
        for (size_t line = 0; text.size() < kFileSize; ++line) {
            if (withFindings && line % 1000 == 999) {
                text += "E [05/Jan/2027:04:00:00 +0000] [Job " + std::to_string(line) +
                        "] Unable to connect to ipp://admin:s3cret@printer.example.test/ipp/print\n";
            } else {
                text += "D [05/Jan/2027:04:00:00 +0000] [Job " + std::to_string(line) +
                        "] cupsdProcessIPPRequest: client " + std::to_string(line % 97) +
                        " operation Get-Job-Attributes, status successful-ok (" + std::to_string(line * 7919 % 100003) +
                        ")\n";
            }
        }
        KVWriteFile((root / "var/log/cups" / (f == 0 ? std::string("error_log") : "error_log." + std::to_string(f)))
                        .string(),
                    text);
    }
}

void buildCleanLogs(const fs::path& root) { buildLogs(root, false); }
void buildLogsWithFindings(const fs::path& root) { buildLogs(root, true); }

// Control files of a single small message each: a version, an operation, a
// request id, one job-name attribute.
void buildSpool(const fs::path& root)
{
    constexpr int kFiles = 10000;
    fs::create_directories(root / "var/spool/cups");
    for (int i = 1; i <= kFiles; ++i) {
        std::string name = "job " + std::to_string(i);
        std::string message("\x02\x00\x00\x02\x00\x00\x00\x01\x01\x42\x00\x08job-name", 19);
        message += static_cast<char>(name.size() >> 8);
        message += static_cast<char>(name.size() & 0xff);
        message += name;
        message += '\x03';
        char file[16];
        std::snprintf(file, sizeof file, "c%05d", i);
        KVWriteFile((root / "var/spool/cups" / file).string(), message);
    }
}

const TreeCase kCases[] = {
    {"logs", "200 MB of log text, no findings", false, buildCleanLogs},
    {"logs_findings", "200 MB of log text, a password in every thousandth line", false, buildLogsWithFindings},
    {"spool", "10,000 spool control files, with job data", true, buildSpool},
};

struct TreeSetting {
    std::unique_ptr<KVTemporaryFolder> work;
    std::string unusable;
    double floor = 0;
    int runs = 0;
};

std::map<std::string, std::unique_ptr<TreeSetting>>& settings()
{
    static std::map<std::string, std::unique_ptr<TreeSetting>> made;
    return made;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// cp -r of the tree, then zip -6 -r of the copy.
double floorSeconds(const TreeSetting& setting)
{
    fs::path copy = fs::path(setting.work->path()) / "floor";
    fs::remove_all(copy);
    fs::create_directories(copy);
    auto start = std::chrono::steady_clock::now();
    int status = -1;
    GWTask::outputOf("/bin/cp", {"-r", setting.work->path() + "/root", (copy / "tree").string()}, &status);
    if (status != 0) {
        return -1;
    }
    GWTask zip("/usr/bin/zip", {"-6", "-r", "-q", "tree.zip", "tree"});
    zip.setCurrentDirectoryPath(copy.string());
    zip.setStandardOutput(GWTask::Output::Null);
    zip.launch();
    if (zip.waitUntilExit() != 0) {
        return -1;
    }
    double seconds = secondsSince(start);
    fs::remove_all(copy);
    return seconds;
}

TreeSetting& settingFor(const TreeCase& c)
{
    auto& slot = settings()[c.name];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<TreeSetting>();
    TreeSetting& setting = *slot;
    setting.unusable = KVPrivateMountNamespaceSkipReason();
    if (!setting.unusable.empty()) {
        return setting;
    }
    setting.work = std::make_unique<KVTemporaryFolder>(std::string("kvbench-gathering-") + c.name + "-");
    c.build(fs::path(setting.work->path()) / "root");
    return setting;
}

void gathering(benchmark::State& state, const TreeCase& c)
{
    TreeSetting& setting = settingFor(c);
    if (!setting.unusable.empty()) {
        state.SkipWithError(setting.unusable.c_str());
        return;
    }
    double total = 0;
    double floorTotal = 0;
    for (auto _ : state) {
        // The floor beside each gathering, so that both see the same cache.
        double floor = floorSeconds(setting);
        if (floor < 0) {
            state.SkipWithError("the floor's cp or zip failed");
            return;
        }
        fs::path work = fs::path(setting.work->path()) / ("run-" + std::to_string(++setting.runs));
        fs::create_directories(work);
        KVGatheringRun run(work.string());
        run.setSystemRoot(setting.work->path() + "/root");
        bool gathered = run.gather(c.withJobData, "Report", "root", 600.0);
        // Only the executable's run is timed; the helper unzips the archive
        // back afterwards to check it.
        double seconds = run.runSeconds();
        if (!gathered) {
            state.SkipWithError(("the gathering failed: " + run.lastError()).c_str());
            return;
        }
        fs::remove_all(work);
        state.SetIterationTime(seconds);
        total += seconds;
        floorTotal += floor;
        setting.floor = floor;
    }
    state.counters["gathering_s"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    state.counters["floor_s"] = benchmark::Counter(floorTotal, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = total / floorTotal;
    state.SetLabel(std::string("one gathering of ") + c.label + "; floor: cp -r plus zip -6 -r of the same tree");
}

void floorOf(benchmark::State& state, const TreeCase& c)
{
    TreeSetting& setting = settingFor(c);
    if (!setting.unusable.empty()) {
        state.SkipWithError(setting.unusable.c_str());
        return;
    }
    for (auto _ : state) {
        double floor = floorSeconds(setting);
        if (floor < 0) {
            state.SkipWithError("the floor's cp or zip failed");
            return;
        }
        state.SetIterationTime(floor);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (const auto& c : kCases) {
        using Function = void (*)(benchmark::State&, const TreeCase&);
        for (auto [kind, function] : {std::pair<const char*, Function>{"gathering", gathering}, {"floor", floorOf}}) {
            benchmark::RegisterBenchmark((std::string("gathering/") + c.name + "/" + kind).c_str(), function, c)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(3);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    settings().clear();
    return 0;
}
