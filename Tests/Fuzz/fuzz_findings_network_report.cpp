// The network report as the findings read it: every DNS test belongs to a
// server it names, the report's DNS server matrix gives verdicts whose lines
// are in it, and the rules over any report show printable lines.

#include "KVArchiveFactsParsers.h"
#include "KVFuzzFindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    KVArchiveFacts facts;
    facts.network = KVArchiveFactsParsers::networkReport(text, "report");
    KV_FUZZ_REQUIRE(facts.network.present);
    KVFuzzRequireEvidence(facts.network.evidence, text, "report");
    for (const auto& test : facts.network.dnsTests)
        KVFuzzRequireEvidence(test.evidence, text, "report");
    for (const auto& service : facts.network.services)
        KVFuzzRequireEvidence(service.evidence, text, "report");
    for (const auto& domain : facts.network.wideAreaDomains)
        KVFuzzRequireEvidence(domain.evidence, text, "report");
    // The report ends with the matrix, which the archive also keeps alone.
    facts.network.dnsMatrix = KVArchiveFactsParsers::dnsMatrix(text, "report");
    for (const auto& verdict : facts.network.dnsMatrix) {
        KV_FUZZ_REQUIRE(!verdict.server.empty() && !verdict.verdict.empty());
        KVFuzzRequireEvidence(verdict.evidence, text, "report");
    }
    KVFuzzRequireFindings(facts);
    return 0;
}
