// `--analyze` of a folder of 100 archives, in process: each archive opened,
// its facts read, its rules judged, and the one table made, beside libzip
// itself reading every entry of the same archives whole (the least any
// reader of them does). Items are archives; at 20 per second or more the
// folder takes less than the 5 s support waits for.

#include <benchmark/benchmark.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "KVAnalyzeMode.h"
#include "KVFindingsReport.h"

namespace {

namespace fs = std::filesystem;
constexpr int kArchives = 100;

// The fixture trees zipped as a gathering zips them, alternately healthy and
// broken, into a folder that lives as long as the program.
class ArchiveFolder {
public:
    ArchiveFolder()
    {
        char pattern[] = "/tmp/kv-bench-findings-XXXXXX";
        _path = ::mkdtemp(pattern) ? pattern : "";
        const fs::path fixtures = fs::path(KESTROVA_SOURCE_DIR) / "Tests/DiagnosticUtility/Fixtures/findings";
        for (int i = 0; i < kArchives; ++i) {
            const std::string tree = i % 2 == 0 ? "healthy" : "broken";
            char name[64];
            std::snprintf(name, sizeof name, "/archive-%03d.zip", i);
            zip(fixtures, tree, _path + name);
            _archives.push_back(_path + name);
        }
    }
    ~ArchiveFolder() { fs::remove_all(_path); }
    const std::string& path() const { return _path; }
    const std::vector<std::string>& archives() const { return _archives; }

private:
    static void zip(const fs::path& fixtures, const std::string& tree, const std::string& archivePath)
    {
        int error = 0;
        zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        for (const auto& entry : fs::recursive_directory_iterator(fixtures / tree)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            std::string name = entry.path().lexically_relative(fixtures).string();
            zip_source_t* source = zip_source_file(archive, entry.path().c_str(), 0, -1);
            zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        zip_close(archive);
    }
    std::string _path;
    std::vector<std::string> _archives;
};

const ArchiveFolder& folder()
{
    static ArchiveFolder made;
    return made;
}

void analyze_ours(benchmark::State& state)
{
    const auto& archives = KVAnalyzeMode::archivesOfOperands({folder().path()});
    for (auto _ : state) {
        std::vector<KVFindingsReport::Analysed> analysed;
        for (const auto& archive : archives) {
            analysed.push_back(KVAnalyzeMode::analyse(archive));
        }
        std::string table = KVFindingsReport::table(analysed);
        benchmark::DoNotOptimize(table);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(archives.size()));
}

void analyze_libzip(benchmark::State& state)
{
    const auto& archives = folder().archives();
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        size_t total = 0;
        for (const auto& path : archives) {
            int error = 0;
            zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
            zip_int64_t count = zip_get_num_entries(archive, 0);
            for (zip_int64_t i = 0; i < count; ++i) {
                zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
                for (zip_int64_t n; (n = zip_fread(file, buffer.data(), buffer.size())) > 0;) {
                    total += static_cast<size_t>(n);
                }
                zip_fclose(file);
            }
            zip_discard(archive);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(archives.size()));
}

}  // namespace

BENCHMARK(analyze_ours)->Name("analyze/ours/100 archives")->Unit(benchmark::kMillisecond);
BENCHMARK(analyze_libzip)->Name("analyze/libzip/100 archives")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
