#include "KVGatherDiagnostics.h"

KVGatherDiagnostics::KVGatherDiagnostics() = default;
KVGatherDiagnostics::~KVGatherDiagnostics() = default;

void KVGatherDiagnostics::gatherLogs(const std::string& archivePath, const std::string& user, bool includeJobContents)
{
    _includePrintJobData = includeJobContents;
    doGatherLogs(archivePath, user);
}

void KVGatherDiagnostics::doGatherLogs(const std::string& archivePath, const std::string& user)
{
    (void)archivePath;
    (void)user;
}
