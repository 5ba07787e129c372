// printers.conf and lpstat -t as the findings read them: every printer has
// a name, its evidence is a line of the text that says so, and lpstat only
// adds printers to those of printers.conf, never loses one.

#include "KVArchiveFactsParsers.h"
#include "KVFuzzFindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    KVArchiveFacts facts;
    facts.printers = KVArchiveFactsParsers::printersConf(text, "conf");
    const size_t configured = facts.printers.size();
    for (const auto& printer : facts.printers) {
        KVFuzzRequireEvidence(printer.evidence, text, "conf");
        KV_FUZZ_REQUIRE(printer.evidence.line > 0);
    }
    facts.schedulerRunning = KVArchiveFactsParsers::lpstat(text, "lpstat", facts.printers, &facts.schedulerEvidence);
    KV_FUZZ_REQUIRE(facts.printers.size() >= configured);
    if (facts.schedulerRunning)
        KVFuzzRequireEvidence(facts.schedulerEvidence, text, "lpstat");
    for (size_t i = configured; i < facts.printers.size(); ++i)
        KVFuzzRequireEvidence(facts.printers[i].evidence, text, "lpstat");
    KVFuzzRequireFindings(facts);
    return 0;
}
