#pragma once

// The rules that turn an archive's facts into findings: each names a
// problem, its evidence (archive path and line) and what to do about it.
// They are one table, in the order a reader should meet them; every rule is
// a function of the facts alone, so the same archive always gives the same
// findings.
//
// Times are judged against the gathering's own time (the index's
// timestamp), never the clock of the machine reading the archive; an archive
// without one has every dated fact judged as recent.

#include <functional>
#include <string>
#include <vector>

#include "KVArchiveFacts.h"

enum class KVFindingSeverity { Error, Warning, Note };

struct KVFinding {
    std::string rule;  // the rule's id
    KVFindingSeverity severity = KVFindingSeverity::Note;
    std::string title;
    // What was found, a line each ("3× Unable to open ... (first ..., last ...)").
    std::vector<std::string> details;
    std::vector<KVEvidence> evidence;
    std::string advice;
};

class KVFindingRules {
public:
    // What one rule found before its severity and advice are added.
    struct Hit {
        std::string title;
        std::vector<std::string> details;
        std::vector<KVEvidence> evidence;
    };
    struct Rule {
        const char* id;
        KVFindingSeverity severity;
        // What the rule looks for, as the README and the man page list it.
        const char* meaning;
        std::function<std::vector<Hit>(const KVArchiveFacts&)> check;
        const char* advice;
    };

    static const std::vector<Rule>& rules();
    // Every rule's findings, errors first, then warnings, then notes; within
    // a severity in the table's order and each rule's own order.
    static std::vector<KVFinding> findingsOfFacts(const KVArchiveFacts& facts);

    // "error", "warning", "note".
    static const char* severityText(KVFindingSeverity severity);
    // A text from the archive as findings show it: printable UTF-8 as it
    // is, a control character or a byte that is not UTF-8 as "\xNN", so
    // that an archive can neither break a line of the findings nor send a
    // terminal its own escape sequences.
    static std::string shown(const std::string& text);
    // "path:line", or the path alone for a whole file.
    static std::string evidenceText(const KVEvidence& evidence);
    // "2027-01-05 04:10:19 UTC".
    static std::string timeText(int64_t seconds);
};
