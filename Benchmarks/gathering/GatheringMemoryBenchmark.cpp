// A gathering's peak memory against the number of files it collects: the
// same fixture system tree with 100 and with 100,000 print-spool control
// files (a real job control file written by cupsd, each staged as it is and
// decoded to text, so two archive entries per file), each gathered once in a
// child process of its own inside a network namespace of its own. The child
// starts its peak resident set afresh (/proc/self/clear_refs) just before the
// gathering and reads it (VmHWM) just after, so the figure is the gathering's
// own and leaves out zip, which runs as a program of its own. The goal is a
// peak at 100,000 files within 10 MiB of the peak at 100.
//
// Counters, all from one run of each size: files_small and files_large,
// peak_small_MiB and peak_large_MiB, growth_MiB (their difference),
// seconds_large (the larger gathering from start to archive, zip included)
// and archive_large_MiB (its archive's size). scripts/benchmark-ratios.py
// prints them as a row of its memory table.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KVGatherDiagnostics.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSmall = 100;
constexpr int kLarge = 100000;

struct Gathered {
    // Why no figure came back: the child's exit status (3: no namespace, 4: no
    // fresh peak, 5: no pipe), or a negative number for a gathering without an
    // archive.
    std::string failure;
    double peakMiB = -1;
    double seconds = 0;
    double archiveMiB = 0;
};

// The peak resident set of this process in KiB, from /proc/self/status.
long peakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// A fixture tree with `files` spool control files, in a folder of its own.
fs::path makeTree(const fs::path& work, int files)
{
    const fs::path root = work / "root";
    fs::copy(KESTROVA_SOURCE_DIR "/Tests/DiagnosticUtility/Fixtures/sysroot", root, fs::copy_options::recursive);
    const fs::path spool = root / "var/spool/cups";
    fs::create_directories(spool);
    std::ifstream in(KESTROVA_SOURCE_DIR "/Tests/IPP/Fixtures/control-c00001", std::ios::binary);
    const std::string control((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char name[16];
    for (int i = 1; i <= files; ++i) {
        std::snprintf(name, sizeof(name), "c%05d", i);
        std::ofstream(spool / name, std::ios::binary) << control;
    }
    for (const char* folder : {"home", "tmp", "out"}) {
        fs::create_directories(work / folder);
    }
    return root;
}

// The gathering in a child: a network namespace of its own (loopback only),
// no system bus and no scheduler to reach, the subtasks' programs replaced.
Gathered gather(int files)
{
    Gathered result;
    char pattern[] = "/tmp/kvbench-gathering-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        result.failure = std::string("no work folder: ") + std::strerror(errno);
        return result;
    }
    const fs::path work = pattern;
    const fs::path root = makeTree(work, files);
    const fs::path archive = work / "out/Report.zip";
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        result.failure = std::string("no pipe: ") + std::strerror(errno);
        return result;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        int namespaces = CLONE_NEWNET | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
        if (::unshare(namespaces) != 0) {
            ::_exit(3);
        }
        ::unsetenv("PKEXEC_UID");
        ::unsetenv("SUDO_UID");
        ::setenv("HOME", (work / "home").c_str(), 1);
        ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
        ::setenv("KESTROVA_SYSROOT", root.c_str(), 1);
        ::setenv("KESTROVA_SYSTEM_PROFILE_PROGRAM", "/bin/echo", 1);
        ::setenv("KESTROVA_NETWORK_REPORT_PROGRAM", "/bin/echo", 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kvbench-bus", 1);
        ::setenv("CUPS_SERVER", "/nonexistent/kvbench-cups.sock", 1);
        int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, "5", 1) != 1) {
            ::_exit(4);
        }
        ::close(fd);
        {
            KVGatherDiagnostics gathering;
            gathering.gatherLogs(archive.string(), "root", false);
            long peak = gathering.archiveWritten() ? peakKiB() : -1;
            if (::write(pipe[1], &peak, sizeof(peak)) != sizeof(peak)) {
                ::_exit(5);
            }
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    long peak = -1;
    ssize_t n = child > 0 ? ::read(pipe[0], &peak, sizeof(peak)) : -1;
    ::close(pipe[0]);
    int status = 0;
    if (child > 0) {
        ::waitpid(child, &status, 0);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.failure = "the gathering's process ended with status " + std::to_string(status);
    } else if (n != sizeof(peak) || peak <= 0) {
        result.failure = "the gathering wrote no archive";
    }
    if (result.failure.empty()) {
        result.peakMiB = peak / 1024.0;
        std::error_code ignored;
        result.archiveMiB = static_cast<double>(fs::file_size(archive, ignored)) / (1 << 20);
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return result;
}

void BM_GatheringPeakMemory(benchmark::State& state)
{
    for (auto _ : state) {
        Gathered small = gather(kSmall);
        Gathered large = gather(kLarge);
        if (small.peakMiB < 0 || large.peakMiB < 0) {
            const std::string failure = "at " + std::to_string(small.peakMiB < 0 ? kSmall : kLarge) + " files: " +
                                        (small.peakMiB < 0 ? small.failure : large.failure);
            state.SkipWithError(failure.c_str());
            return;
        }
        state.SetIterationTime(large.seconds);
        state.counters["files_small"] = kSmall;
        state.counters["files_large"] = kLarge;
        state.counters["peak_small_MiB"] = small.peakMiB;
        state.counters["peak_large_MiB"] = large.peakMiB;
        state.counters["growth_MiB"] = large.peakMiB - small.peakMiB;
        state.counters["seconds_large"] = large.seconds;
        state.counters["archive_large_MiB"] = large.archiveMiB;
        std::printf("peak resident set of a gathering: %.1f MiB at %d spool files, %.1f MiB at %d, "
                    "growth %.1f MiB (goal: within 10 MiB); %d files took %.1f s into a %.1f MiB archive\n",
                    small.peakMiB, kSmall, large.peakMiB, kLarge, large.peakMiB - small.peakMiB, kLarge,
                    large.seconds, large.archiveMiB);
    }
}

}  // namespace

// One run of each size is enough for a peak that does not move from run to
// run, and the larger takes tens of seconds.
BENCHMARK(BM_GatheringPeakMemory)->Name("gathering/peak_memory/spool_files:100_vs_100000")
    ->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
