// The manifest's skipped sources and the index's time as the findings read
// them, from any bytes, and the archive-incomplete rule over what they give.

#include "KVArchiveFactsParsers.h"
#include "KVFuzzFindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    KVArchiveFacts facts;
    facts.skipped = KVArchiveFactsParsers::manifestSkipped(text, &facts.complete);
    facts.gatheredAt = KVArchiveFactsParsers::indexTimestamp(text);
    facts.host = KVArchiveFactsParsers::systemLogHost(text).value_or("");
    KV_FUZZ_REQUIRE(facts.host.find('\n') == std::string::npos);
    KVFuzzRequireFindings(facts);
    return 0;
}
