// The leak check over a file with binary bytes. The input's bytes are a job
// document at the file's start, or run, after a NUL byte and a filler,
// across the first boundary between the pieces the check reads, in a job
// document or in a log; the fuzzer chooses which and where.
// A job document that holds a private key block's marker or a password or
// auth-info attribute as IPP encodes it (the name's two-byte length, then the
// name) is dropped; so is one whose text the text checks find a secret in. A
// document at the file's start that holds neither is kept as it was. (Further
// in, the text checks look at a long line in overlapping windows, and a
// window may see a secret where the whole line reads otherwise: there only
// the first rule is held; and a document whose compressed data (the whole
// of it, or a stream after a "stream" keyword) inflates to a secret goes
// too, so that one holding neither is kept only when it holds no such data.)
// A marker or a URI's password planted so that the
// boundary cuts it where the fuzzer chooses always has the document dropped.
// A log, NUL and all, is dropped exactly when it holds an IPP-encoded
// attribute as above, and is otherwise left holding the masking of its text;
// but one with a line longer than 1 MiB is searched as a document further in
// is (dropped when it holds a marker, kept as it was otherwise); and a planted URI's password never stays in
// it, an encoded plant always has it dropped, and a planted key's marker is
// always found.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KVCollectionManifest.h"
#include "KVCompressedReader.h"
#include "KVFuzzLeakPlants.h"
#include "KVFuzzSupport.h"
#include "KVLeakCheck.h"

namespace {

const std::string_view kMarkers[] = {
    "PRIVATE KEY-----",
    std::string_view("\0\x0cjob-password", 14),
    std::string_view("\0\x11" "document-password", 19),
    std::string_view("\0\x09" "auth-info", 11),
};
const std::string_view kPlants[] = {
    "-----BEGIN RSA PRIVATE KEY-----",
    std::string_view("\x41\0\x0cjob-password\0\x04pw12", 21),
    std::string_view("\x41\0\x11" "document-password\0\x02pw", 24),
    std::string_view("\x41\0\x09" "auth-info\0\x05" "alice", 19),
    " ipp://alice:Pl4ntedS3cret@printhost.example/ipp/print ",
};

std::string stagingFolder()
{
    return KVFuzzTemporaryFolder() + "/staging";
}

bool holdsAMarker(std::string_view bytes)
{
    for (auto marker : kMarkers) {
        if (bytes.find(marker) != std::string_view::npos)
            return true;
    }
    return false;
}

const std::string_view kEncodedMarkers[] = {kMarkers[1], kMarkers[2], kMarkers[3]};

bool holdsAnEncodedMarker(std::string_view bytes)
{
    for (auto marker : kEncodedMarkers) {
        if (bytes.find(marker) != std::string_view::npos)
            return true;
    }
    return false;
}

bool holdsALineOver(std::string_view bytes, size_t length)
{
    for (size_t start = 0; start <= bytes.size();) {
        size_t end = std::min(bytes.find('\n', start), bytes.size());
        if (end - start > length)
            return true;
        start = end + 1;
    }
    return false;
}

// What the check left of the file: the bytes at the offset, after a NUL and
// then a filler that begins no marker. A document is left as it was or not
// at all; a log is dropped, or left as the masking of its text.
std::optional<std::string> checked(const std::string& relative, std::string_view bytes, size_t offset)
{
    static const std::string filler(KVLeakCheck::kPieceLength, '\xff');
    const std::string folder = stagingFolder();
    const std::string path = folder + "/" + relative;
    // Kept from run to run, so that its megabyte is not mapped anew each time.
    static std::string contents;
    contents.clear();
    if (offset > 0) {
        contents += '\0';
        contents.append(filler, 0, offset - 1);
    }
    contents += bytes;
    KVFuzzWriteFile(path, contents);

    KVCollectionManifest manifest;
    KVLeakCheck(manifest).checkFolder(folder);

    std::optional<std::string> left = KVFuzzReadFile(path);
    const bool log = relative.starts_with("Logs/");
    // The check looks for a NUL in the first 8 KiB; every log here has one.
    const bool searchedAsBinary = !log || holdsALineOver(contents, size_t(1) << 20);
    if (searchedAsBinary && holdsAMarker(contents))
        KV_FUZZ_REQUIRE(!left.has_value());
    if (!searchedAsBinary)
        KV_FUZZ_REQUIRE(left.has_value() == !holdsAnEncodedMarker(contents));
    if (!left)
        return std::nullopt;
    KV_FUZZ_REQUIRE(*left == (searchedAsBinary ? contents : KVLeakCheck::maskedText(contents)));
    std::filesystem::remove(path);
    return left;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KVFuzzEnableLogging();
    std::filesystem::create_directories(stagingFolder() + "/Documents");
    std::filesystem::create_directories(stagingFolder() + "/Logs");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes = KVFuzzText(data, size);
    const size_t layout = KVFuzzChoice(data, size, 0, 2);
    const std::string relative = layout == 2 ? "Logs/blob" : "Documents/data_14.data";
    const size_t boundary = KVLeakCheck::kPieceLength;

    const bool log = layout == 2;
    const size_t offset = layout == 0 ? 0 : boundary - KVFuzzChoice(data, size, 1, size);
    const bool kept = checked(relative, bytes, offset).has_value();
    if (!log && holdsAMarker(bytes)) {
        KV_FUZZ_REQUIRE(!kept);
    } else if (offset == 0) {
        std::vector<std::string> findings;
        (void)KVLeakCheck::maskedText(bytes, &findings);
        const bool compressedInside = bytes.find("stream") != std::string_view::npos || KVCompressionOf(bytes);
        if (!findings.empty())
            KV_FUZZ_REQUIRE(!kept);
        else if (!compressedInside)
            KV_FUZZ_REQUIRE(kept);
    }

    const size_t plantKind = KVFuzzChoice(data, size, 2, std::size(kPlants) - 1);
    const std::string_view plant = kPlants[plantKind];
    const size_t at = KVFuzzChoice(data, size, 3, size);
    const size_t cut = 1 + KVFuzzChoice(data, size, 4, plant.size() - 2);
    std::string planted(bytes.substr(0, at));
    planted += plant;
    planted += bytes.substr(at);
    const std::optional<std::string> left = checked(relative, planted, boundary - at - cut);
    if (!log) {
        KV_FUZZ_REQUIRE(!left.has_value());
    } else if (plantKind == std::size(kPlants) - 1) {
        // Only the plant's own password is looked for: one the input held
        // already may stand where it is no password.
        if (bytes.find(kKVFuzzPlantedSecret) == std::string_view::npos)
            KV_FUZZ_REQUIRE(!left || left->find(kKVFuzzPlantedSecret) == std::string::npos);
    } else if (plantKind == 0) {
        std::vector<std::string> findings;
        (void)KVLeakCheck::maskedText(planted, &findings);
        KV_FUZZ_REQUIRE(std::find(findings.begin(), findings.end(), "private key") != findings.end());
    } else {
        KV_FUZZ_REQUIRE(!left.has_value());
    }
    return 0;
}
