// The network report's running time (`--netDiagnostics`) beside its floor,
// in the project's test LAN, in one run: once as the LAN comes (the fit server
// configured, the unfit one as the public reference resolver), and once with
// three servers that never answer (two configured after the fit one, and the
// public reference resolver).
//
// The floor is what no report can beat: the 5 s it gives service discovery
// plus its slowest single query, each kind of query it asks timed alone
// against each server it asks (the large TXT record over TCP and over UDP with
// EDNS0 of every tested server, the browse records of every configured
// server, the addresses of the browse targets), all through the LAN's client
// as the report asks them. "ratio" is the report's time over the floor.
//
// The LAN needs root and network namespaces; without them every benchmark
// here is skipped with the reason.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KVDigQuery.h"
#include "KVTestFiles.h"
#include "KVTestLAN.h"

namespace {

constexpr double kDiscoveryWait = 5.0;

struct LANCase {
    const char* name;
    std::vector<std::string> nameServers;  // the client's, in its resolv.conf
    std::string publicResolver;
};

const LANCase kCases[] = {
    {"testlan", {KVTestLAN::kFitServer}, KVTestLAN::kUnfitServer},
    {"silent",
     {KVTestLAN::kFitServer, KVTestLAN::kSilentServers[0], KVTestLAN::kSilentServers[1]},
     KVTestLAN::kSilentServers[2]},
};

// One case's LAN, its home and its floor, made at first use and kept for
// the run.
struct LANSetting {
    std::unique_ptr<KVTestLAN> lan;
    std::unique_ptr<KVTemporaryFolder> home;
    std::string unusable;  // why the LAN cannot be used
    double floor = 0;
    double slowestQuery = 0;

    std::vector<std::string> environment() const
    {
        return {"HOME=" + home->path(), "XDG_CONFIG_HOME=" + home->path() + "/.config"};
    }
};

std::map<std::string, std::unique_ptr<LANSetting>>& settings()
{
    static std::map<std::string, std::unique_ptr<LANSetting>> made;
    return made;
}

double secondsOf(const KVTestLAN& lan, const std::vector<std::string>& argv,
                 const std::vector<std::string>& environment, int* status)
{
    auto start = std::chrono::steady_clock::now();
    *status = lan.run(argv, environment, 120.0).status;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

LANSetting& settingFor(const LANCase& c)
{
    auto& slot = settings()[c.name];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<LANSetting>();
    LANSetting& setting = *slot;
    setting.lan = std::make_unique<KVTestLAN>(c.nameServers);
    if (!setting.lan->skipReason().empty()) {
        setting.unusable = setting.lan->skipReason();
        return setting;
    }
    if (!setting.lan->isUp()) {
        setting.unusable = "the test LAN did not come up: " + setting.lan->lastError();
        return setting;
    }
    setting.home = std::make_unique<KVTemporaryFolder>("kvbench-netreport-");
    setting.home->write(".config/com.holvek.kestrova.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>KVPublicReferenceResolver</key><string>" +
                            c.publicResolver + "</string></dict></plist>\n");

    const std::string zone = KVTestLAN::kZone;
    std::vector<std::vector<std::string>> probes;
    std::vector<std::string> tested = c.nameServers;
    tested.push_back(c.publicResolver);
    for (const auto& server : tested) {
        for (int32_t options : {int32_t(KVDigQueryTCP), int32_t(KVDigQueryUDPOnly | KVDigQueryEDNS0)}) {
            probes.push_back(KVDigQueryArguments(server, "53", "txt1k.v1.diag.test." + zone, "txt", options));
        }
    }
    for (const auto& server : c.nameServers) {
        probes.push_back(KVDigQueryArguments(server, "53", "b._dns-sd._udp." + zone + ".", "ptr", 0));
    }
    for (const std::string& target : {zone + ".", "wide." + zone + "."}) {
        probes.push_back(KVDigQueryArguments(target, "53", target, "a", 0));
    }
    for (auto& probe : probes) {
        probe.insert(probe.begin(), "dig");
        int status = 0;
        setting.slowestQuery = std::max(setting.slowestQuery, secondsOf(*setting.lan, probe, setting.environment(), &status));
    }
    setting.floor = kDiscoveryWait + setting.slowestQuery;
    return setting;
}

void report(benchmark::State& state, const LANCase& c)
{
    LANSetting& setting = settingFor(c);
    if (!setting.unusable.empty()) {
        state.SkipWithError(setting.unusable.c_str());
        return;
    }
    double total = 0;
    for (auto _ : state) {
        int status = -1;
        double seconds = secondsOf(*setting.lan, {KESTROVA_EXECUTABLE, "--netDiagnostics"}, setting.environment(), &status);
        if (status != 0) {
            state.SkipWithError(("the report exited with " + std::to_string(status)).c_str());
            return;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["report_s"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    state.counters["floor_s"] = setting.floor;
    state.counters["slowest_query_s"] = setting.slowestQuery;
    state.counters["ratio"] = benchmark::Counter(total / setting.floor, benchmark::Counter::kAvgIterations);
}

// The floor as a benchmark of its own, so that the ratio table sets the two
// side by side.
void floorOf(benchmark::State& state, const LANCase& c)
{
    LANSetting& setting = settingFor(c);
    if (!setting.unusable.empty()) {
        state.SkipWithError(setting.unusable.c_str());
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(setting.floor);
    }
    state.counters["floor_s"] = setting.floor;
    state.counters["slowest_query_s"] = setting.slowestQuery;
}

}  // namespace

int main(int argc, char** argv)
{
    for (const auto& c : kCases) {
        // One report is a run of seconds: a few of them make a median.
        using Function = void (*)(benchmark::State&, const LANCase&);
        for (auto [kind, function] : {std::pair<const char*, Function>{"report", report}, {"floor", floorOf}}) {
            benchmark::RegisterBenchmark((std::string("netreport/") + c.name + "/" + kind).c_str(), function, c)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(3);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The LANs go down here, not at exit.
    settings().clear();
    return 0;
}
