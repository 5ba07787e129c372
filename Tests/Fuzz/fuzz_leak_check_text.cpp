// The leak check's text masking, over any text and over the same text staged
// as a file. A text in which nothing is found comes back unchanged; masking
// what was masked changes nothing and finds nothing but the key blocks'
// markers, which stay; a secret planted into the text at a place the fuzzer
// chooses is gone from what comes back. A staged text file (no NUL byte, not
// gzip) is left holding the masking of its text, with its date, and nothing
// else is left in its folder.

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "KVCollectionManifest.h"
#include "KVFuzzLeakPlants.h"
#include "KVFuzzSupport.h"
#include "KVLeakCheck.h"

namespace {

std::string stagingFolder()
{
    return KVFuzzTemporaryFolder() + "/staging";
}

std::string checkedMasking(std::string_view text)
{
    std::vector<std::string> findings;
    std::string masked = KVLeakCheck::maskedText(text, &findings);
    if (findings.empty())
        KV_FUZZ_REQUIRE(masked == text);
    std::vector<std::string> again;
    std::string twice = KVLeakCheck::maskedText(masked, &again);
    // A key block's markers stay, so that support sees a key stood there.
    const bool foundMore = !again.empty() && again != std::vector<std::string>{"private key"};
    if (twice != masked || foundMore) {
        for (const auto& [label, shown] : {std::pair{"masked", &masked}, std::pair{"masked again", &twice}}) {
            std::fprintf(stderr, "%s:\n", label);
            std::fwrite(shown->data(), 1, shown->size(), stderr);
        }
        std::fprintf(stderr, "\nfound again: %s\n", again.empty() ? "nothing" : again.front().c_str());
        KVFuzzPropertyFailed("maskedText(masked) == masked, finding no more than the key markers");
    }
    return masked;
}

bool isStagedAsText(std::string_view text)
{
    return text.find('\0') == std::string_view::npos && !text.starts_with("\x1f\x8b");
}

void checkStagedFile(std::string_view text, const std::string& masked)
{
    const std::string folder = stagingFolder();
    const std::string path = folder + "/error_log";
    KVFuzzWriteFile(path, text);
    const struct timespec dates[2] = {{1388570400, 0}, {1388570400, 500}};
    KV_FUZZ_REQUIRE(utimensat(AT_FDCWD, path.c_str(), dates, 0) == 0);

    KVCollectionManifest manifest;
    KVLeakCheck(manifest).checkFolder(folder);

    KV_FUZZ_REQUIRE(KVFuzzReadFile(path) == masked);
    struct stat st {};
    KV_FUZZ_REQUIRE(stat(path.c_str(), &st) == 0);
    KV_FUZZ_REQUIRE(st.st_mtim.tv_sec == dates[1].tv_sec && st.st_mtim.tv_nsec == dates[1].tv_nsec);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++files;
    }
    KV_FUZZ_REQUIRE(files == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KVFuzzEnableLogging();
    std::filesystem::create_directory(stagingFolder());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    const std::string masked = checkedMasking(text);
    // Staging a file costs more than masking: one of the two texts is staged.
    const bool stagePlanted = KVFuzzChoice(data, size, 2, 1) == 1;
    const bool planting = text.find(kKVFuzzPlantedSecret) == std::string_view::npos;
    if ((!stagePlanted || !planting) && isStagedAsText(text))
        checkStagedFile(text, masked);
    if (!planting)
        return 0;

    const std::string planted = KVFuzzPlantSecret(text, KVFuzzChoice(data, size, 0, size),
                                                  KVFuzzChoice(data, size, 1, kKVFuzzPlantKinds - 1));
    const std::string plantedMasked = checkedMasking(planted);
    if (plantedMasked.find(kKVFuzzPlantedSecret) != std::string::npos) {
        std::fprintf(stderr, "masked:\n");
        std::fwrite(plantedMasked.data(), 1, plantedMasked.size(), stderr);
        KVFuzzPropertyFailed("the planted secret is masked");
    }
    if (stagePlanted && isStagedAsText(planted))
        checkStagedFile(planted, plantedMasked);
    return 0;
}
