#pragma once

// `kestrova-diag --analyze [--json] ARCHIVE…`: the findings of saved
// archives, for support. One archive prints its findings as its
// Findings.txt would hold them; several, or a folder (its *.zip files, in
// name order), print one table with a row per archive and a column per rule
// that fired. `--json` prints the same for tools. A staged folder (one that
// holds .manifest.plist) counts as one archive.
//
// Exit status: 0 when no archive has an error finding, 3 when one has, 1
// when an archive cannot be read (a line on standard error says why, and
// its row says so too), 64 for a command line it cannot act on.

#include <string>
#include <vector>

#include "KVFindingsReport.h"

class KVAnalyzeMode {
public:
    static constexpr int kExitErrorFound = 3;
    static constexpr int kExitUnreadable = 1;

    // argv[1] is "--analyze".
    static int run(int argc, char** argv);

    // The archive (zip or staged folder) read, its facts and findings.
    static KVFindingsReport::Analysed analyse(const std::string& archive);
    // The archives the operands name: a folder that is no staged gathering
    // stands for the zip files in it.
    static std::vector<std::string> archivesOfOperands(const std::vector<std::string>& operands);
};
