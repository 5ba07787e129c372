// ps's lines and nft's rules as the findings read them: a process has a
// command, a rule names the port it blocks, each with its line.

#include "KVArchiveFactsParsers.h"
#include "KVFuzzFindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    KVArchiveFacts facts;
    facts.processes = KVArchiveFactsParsers::processes(text, "ps");
    for (const auto& process : facts.processes) {
        KV_FUZZ_REQUIRE(!process.command.empty());
        KVFuzzRequireEvidence(process.evidence, text, "ps");
    }
    facts.firewallRules = KVArchiveFactsParsers::firewallRules(text, "nft");
    for (const auto& rule : facts.firewallRules) {
        KV_FUZZ_REQUIRE((rule.port == 5353 && rule.protocol == "udp") || (rule.port == 631 && rule.protocol == "tcp"));
        KV_FUZZ_REQUIRE(rule.verdict == "drop" || rule.verdict == "reject");
        KV_FUZZ_REQUIRE(rule.rule.find(std::to_string(rule.port)) != std::string::npos);
        KVFuzzRequireEvidence(rule.evidence, text, "nft");
    }
    facts.network.present = true;
    facts.network.interface = "eth0";
    KVFuzzRequireFindings(facts);
    return 0;
}
