// cupsd.conf's LogLevel and the error log's lines as the findings read them:
// every line has a time, a level letter and a message of one line.

#include "KVArchiveFactsParsers.h"
#include "KVFuzzFindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    KVArchiveFacts facts;
    facts.cupsLogLevel = KVArchiveFactsParsers::cupsLogLevel(text, "conf", &facts.cupsLogLevelEvidence);
    if (facts.cupsLogLevel) {
        KVFuzzRequireEvidence(facts.cupsLogLevelEvidence, text, "conf");
        KV_FUZZ_REQUIRE(facts.cupsLogLevel->find('\n') == std::string::npos);
    }
    facts.cupsErrorLog = KVArchiveFactsParsers::cupsErrorLog(text, "log");
    for (const auto& line : facts.cupsErrorLog) {
        KV_FUZZ_REQUIRE(line.time.has_value());
        KV_FUZZ_REQUIRE(line.level >= 'A' && line.level <= 'Z');
        KV_FUZZ_REQUIRE(line.message.find('\n') == std::string::npos);
        KVFuzzRequireEvidence(line.evidence, text, "log");
    }
    if (!facts.cupsErrorLog.empty())
        facts.gatheredAt = facts.cupsErrorLog.back().time;
    KVFuzzRequireFindings(facts);
    return 0;
}
