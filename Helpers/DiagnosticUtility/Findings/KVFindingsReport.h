#pragma once

// The findings as people and tools read them: the text of an archive's
// "Findings.txt" (and of `--analyze` for one archive), the table of
// `--analyze` over several, JSON for tools, the property list the manifest
// keeps under "findings", and the lines a gathering shows on its terminal.
// Every form is a function of the facts and findings alone, so the same
// archive always gives the same bytes.

#include <string>
#include <vector>

#include "GWPlist.h"
#include "KVArchiveFacts.h"
#include "KVFindingRules.h"

class KVFindingsReport {
public:
    // One archive analysed: where it came from and what it gave, or why it
    // could not be read.
    struct Analysed {
        std::string archive;  // the path as given
        bool readable = false;
        std::string reason;  // why not readable
        KVArchiveFacts facts;
        std::vector<KVFinding> findings;
    };

    // "1 error, 2 warnings, 0 notes".
    static std::string countsText(const std::vector<KVFinding>& findings);
    static size_t countOf(const std::vector<KVFinding>& findings, KVFindingSeverity severity);

    // Findings.txt: a heading with the archive, host and time, the counts,
    // then each finding, errors first, with its details, evidence and advice.
    static std::string text(const KVArchiveFacts& facts, const std::vector<KVFinding>& findings);
    // One row per archive (host, time, counts by severity), one column per
    // rule that fired in any of them (its count of findings).
    static std::string table(const std::vector<Analysed>& archives);
    // {"archives": [...]}: each archive with its counts and findings, or its
    // reason when it could not be read.
    static std::string json(const std::vector<Analysed>& archives);
    // The manifest's "findings": a list of dictionaries (rule, severity,
    // title, evidence).
    static GWPlist plist(const std::vector<KVFinding>& findings);
    // What a gathering shows on its terminal after the archive's line: the
    // counts, then each error's title.
    static std::string terminalSummary(const std::vector<KVFinding>& findings);
};
