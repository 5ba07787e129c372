// A decoded control file as the findings read it: a job only with a state
// from pending to completed, its evidence the state's line.

#include "KVArchiveFactsParsers.h"
#include "KVFuzzFindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    const std::string path = "Logs/Metadata/Office/c00012.txt";
    auto job = KVArchiveFactsParsers::controlFileText(text, path);
    if (!job)
        return 0;
    KV_FUZZ_REQUIRE(job->state >= 3 && job->state <= 9);
    KV_FUZZ_REQUIRE(job->id == 12);
    KV_FUZZ_REQUIRE(!job->printer.empty());
    KVFuzzRequireEvidence(job->evidence, text, path);
    KV_FUZZ_REQUIRE(job->evidence.line > 0);
    KVArchiveFacts facts;
    facts.gatheredAt = job->created;
    facts.jobs.push_back(*job);
    KVFuzzRequireFindings(facts);
    return 0;
}
