// The archive reader on any bytes as a zip: it lists only names that stay
// inside the archive, reads no entry past the limit asked for, and the facts
// and findings of whatever it accepts show only printable lines.

#include "KVArchiveContents.h"
#include "KVFuzzFindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = KVFuzzTemporaryFolder() + "/archive.zip";
    KVFuzzWriteFile(path, KVFuzzText(data, size));
    std::string reason;
    auto contents = KVArchiveContents::contentsOfArchive(path, &reason);
    if (!contents) {
        KV_FUZZ_REQUIRE(!reason.empty());
        return 0;
    }
    KV_FUZZ_REQUIRE(contents->hasFile(".manifest.plist"));
    const size_t limit = KVFuzzChoice(data, size, 0, 4096);
    for (const auto& [name, claimed] : contents->files()) {
        KV_FUZZ_REQUIRE(KVArchiveContents::isAcceptableEntryName(contents->name() + "/" + name));
        bool truncated = false;
        if (auto bytes = contents->contentsOfFile(name, limit, &truncated))
            KV_FUZZ_REQUIRE(bytes->size() <= limit);
    }
    KVArchiveFacts facts = KVArchiveFacts::factsOfContents(*contents);
    KVFuzzRequireFindings(facts);
    return 0;
}
