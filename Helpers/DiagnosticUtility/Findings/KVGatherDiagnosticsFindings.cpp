// The gathering's own findings: the rules judge what was staged, after the
// leak check has masked it, so Findings.txt holds nothing the archive's other
// files do not already show.

#include "KVGatherDiagnostics.h"

#include "GWLogger.h"
#include "GWPlist.h"
#include "KVArchiveContents.h"
#include "KVArchiveFacts.h"
#include "KVFindingRules.h"
#include "KVFindingsReport.h"

namespace {

constexpr const char* kFindingsFile = "Findings.txt";

}  // namespace

void KVGatherDiagnostics::_writeFindings(const std::string& stagingFolder)
{
    std::string reason;
    auto contents = KVArchiveContents::contentsOfFolder(stagingFolder, &reason);
    if (!contents) {
        GWLog(kGWLogLevelError, nullptr, "could not judge the staged files: %@", reason);
        _recordOutcome(kFindingsFile, StepResult{Outcome::Failed, "the staged files could not be read: " + reason});
        return;
    }
    KVArchiveFacts facts = KVArchiveFacts::factsOfContents(*contents);
    std::vector<KVFinding> findings = KVFindingRules::findingsOfFacts(facts);
    StepResult written = _writeFile(kFindingsFile, KVFindingsReport::text(facts, findings));
    _logOutcome(std::string("the findings as ") + kFindingsFile, written);
    _recordOutcome(kFindingsFile, written);
    _manifest->recordFindings(std::make_shared<const GWPlist>(KVFindingsReport::plist(findings)));
    _findingsSummary = KVFindingsReport::terminalSummary(findings);
    GWLog(kGWLogLevelInfo, nullptr, "findings: %@", KVFindingsReport::countsText(findings));
}
