#pragma once

// What every fuzz target of the findings' parsers checks: the evidence a
// parser gives points at a line the text has, and the rules over what it
// gives show only printable UTF-8, the same way twice.

#include <algorithm>
#include <string>
#include <string_view>

#include "GWStrings.h"
#include "KVArchiveFacts.h"
#include "KVFindingRules.h"
#include "KVFindingsReport.h"
#include "KVFuzzSupport.h"

// The number of lines forEachLine sees: a final line feed ends the last one.
inline size_t KVFuzzLineCount(std::string_view text)
{
    if (text.empty())
        return 0;
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

inline void KVFuzzRequireEvidence(const KVEvidence& evidence, std::string_view text, const std::string& path)
{
    KV_FUZZ_REQUIRE(evidence.path == path);
    KV_FUZZ_REQUIRE(evidence.line <= KVFuzzLineCount(text));
}

// No line break, control character or invalid UTF-8 in what the findings show.
inline void KVFuzzRequireShown(const std::string& text)
{
    KV_FUZZ_REQUIRE(GWIsValidUTF8(text));
    for (unsigned char c : text)
        KV_FUZZ_REQUIRE(c >= 0x20 && c != 0x7F);
}

inline void KVFuzzRequireFindings(const KVArchiveFacts& facts)
{
    auto findings = KVFindingRules::findingsOfFacts(facts);
    for (const auto& finding : findings) {
        KVFuzzRequireShown(finding.title);
        for (const auto& detail : finding.details)
            KVFuzzRequireShown(detail);
        for (const auto& at : finding.evidence)
            KVFuzzRequireShown(at.path);
    }
    const std::string text = KVFindingsReport::text(facts, findings);
    KV_FUZZ_REQUIRE(GWIsValidUTF8(text));
    KV_FUZZ_REQUIRE(text == KVFindingsReport::text(facts, KVFindingRules::findingsOfFacts(facts)));
}
