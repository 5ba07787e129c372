// The leak check over a compressed log: the input is the log's text, written
// as up to three gzip members split where the fuzzer chooses (a line, or a
// key block, may run on from one member into the next). The file is kept as
// it was exactly when the text's masking finds nothing, and otherwise is
// written anew as one gzip member holding the masking of its text, each
// finding recorded as masked, with nothing else left in its folder; a secret
// planted into the text is always found and never left in it.

#include <filesystem>
#include <utility>
#include <vector>
#include <zlib.h>

#include "GWDataEncoding.h"
#include "GWPlist.h"
#include "KVCollectionManifest.h"
#include "KVFuzzLeakPlants.h"
#include "KVFuzzSupport.h"
#include "KVLeakCheck.h"

namespace {

std::string stagingFolder()
{
    return KVFuzzTemporaryFolder() + "/staging";
}

std::string gzipMember(std::string_view text)
{
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        KVFuzzPropertyFailed("deflateInit2 == Z_OK");
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    KV_FUZZ_REQUIRE(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

void checkCompressedLog(std::string_view text, size_t firstCut, size_t secondCut, bool planted)
{
    if (firstCut > secondCut)
        std::swap(firstCut, secondCut);
    const std::string compressed = gzipMember(text.substr(0, firstCut)) +
                                   gzipMember(text.substr(firstCut, secondCut - firstCut)) +
                                   gzipMember(text.substr(secondCut));
    const std::string folder = stagingFolder();
    const std::string path = folder + "/error_log.2.gz";
    KVFuzzWriteFile(path, compressed);

    KVCollectionManifest manifest;
    KVLeakCheck(manifest).checkFolder(folder);

    std::vector<std::string> findings;
    const std::string masked = KVLeakCheck::maskedText(text, &findings);
    const std::optional<std::string> left = KVFuzzReadFile(path);
    KV_FUZZ_REQUIRE(left.has_value());
    if (findings.empty()) {
        if (planted) {
            std::fprintf(stderr, "nothing found in:\n%.*s\n", static_cast<int>(text.size()), text.data());
            KVFuzzPropertyFailed("a planted secret is found");
        }
        KV_FUZZ_REQUIRE(left == compressed);
    } else {
        auto inflated = GWGzipDecode(left->data(), left->size());
        KV_FUZZ_REQUIRE(inflated.has_value());
        KV_FUZZ_REQUIRE(std::string(inflated->begin(), inflated->end()) == masked);
        KV_FUZZ_REQUIRE(!planted || masked.find(kKVFuzzPlantedSecret) == std::string::npos);
    }
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++files;
    }
    KV_FUZZ_REQUIRE(files == 1);
    auto written = GWPlist::fromData(manifest.xmlDataForFolder(folder));
    KV_FUZZ_REQUIRE(written.has_value());
    std::vector<std::string> recorded;
    for (const auto& leak : written->objectForKey("leaks")->items()) {
        KV_FUZZ_REQUIRE(leak.objectForKey("path")->stringValue() == "error_log.2.gz");
        KV_FUZZ_REQUIRE(leak.objectForKey("action")->stringValue() == "masked");
        recorded.push_back(leak.objectForKey("finding")->stringValue().value_or(""));
    }
    KV_FUZZ_REQUIRE(recorded == findings);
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
    checkCompressedLog(text, KVFuzzChoice(data, size, 0, size), KVFuzzChoice(data, size, 1, size), false);

    if (text.find(kKVFuzzPlantedSecret) != std::string_view::npos)
        return 0;
    const std::string planted = KVFuzzPlantSecret(text, KVFuzzChoice(data, size, 2, size),
                                                  KVFuzzChoice(data, size, 3, kKVFuzzPlantKinds - 1));
    checkCompressedLog(planted, KVFuzzChoice(data, size, 0, planted.size()),
                       KVFuzzChoice(data, size, 1, planted.size()), true);
    return 0;
}
