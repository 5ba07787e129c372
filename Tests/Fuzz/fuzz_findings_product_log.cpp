// The product's log lines and crash report names as the findings read them:
// a dated file gives every error line a time on or after its start.

#include "KVArchiveFactsParsers.h"
#include "KVFuzzFindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    const std::string path = "Logs/Kestrova/User/Kestrova 2027-01-05 at 03.58.00 (412).log";
    const int64_t start = KVArchiveFactsParsers::secondsOfUTC(2027, 1, 5, 0, 0, 0);
    KVArchiveFacts facts;
    facts.productLog = KVArchiveFactsParsers::productLog(text, path);
    for (const auto& line : facts.productLog) {
        KV_FUZZ_REQUIRE(line.time && *line.time >= start);
        KVFuzzRequireEvidence(line.evidence, text, path);
    }
    // The same bytes as a crash report's name.
    const std::string name(text.substr(0, 256));
    if (name.find('\0') == std::string::npos)
        facts.crashReports.push_back({name, KVArchiveFactsParsers::crashReportTime(name)});
    facts.gatheredAt = start + 86400;
    KVFuzzRequireFindings(facts);
    return 0;
}
