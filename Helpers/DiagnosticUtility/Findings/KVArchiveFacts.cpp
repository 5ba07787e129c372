/*
 * Collects the facts of one archive by reading known paths and handing each text to its parser. A
 * file that is absent or unreadable leaves its facts at their defaults, so no single file is
 * required. Two orders matter: printers.conf is parsed before lpstat, which amends the same
 * printer list, and the network report before the DNS matrix, since the report assigns the whole
 * network struct. All reads draw on the byte budget kept by the contents, so when it runs out the
 * later files are the ones missed.
 */
#include "KVArchiveFacts.h"

#include "GWPath.h"
#include "GWStrings.h"
#include "KVArchiveContents.h"
#include "KVArchiveFactsParsers.h"

namespace {

// What any one file the facts come from may hold; a log past this is read
// up to it (its last lines are the newest, but the gathering's own files
// are far smaller than this).
constexpr size_t kTextLimit = 16u << 20;
// The manifest lists every file with its digest.
constexpr size_t kManifestLimit = 64u << 20;
// More control files than any spool holds are passed over.
constexpr size_t kMaxJobs = 20000;

// The truncation flag is not asked for: a parser sees a cut text as if the file ended there.
std::optional<std::string> textOf(KVArchiveContents& contents, const std::string& path, size_t limit = kTextLimit)
{
    return contents.contentsOfFile(path, limit);
}

// The prefix also takes in rotated logs such as "error_log.1". Compressed ones are left out
// because the parser works on plain text.
bool isCupsErrorLog(const std::string& path)
{
    std::string name = GWPath::lastPathComponent(path);
    return GWHasPrefix(name, "error_log") && !GWHasSuffix(name, ".gz");
}

bool isProductReport(const std::string& path)
{
    std::string name = GWPath::lastPathComponent(path);
    return GWHasPrefix(name, "Kestrova") &&
           (GWHasSuffix(name, ".crash") || GWHasSuffix(name, ".ips") || GWHasSuffix(name, ".hang"));
}

}  // namespace

KVArchiveFacts KVArchiveFacts::factsOfContents(KVArchiveContents& contents)
{
    KVArchiveFacts facts;
    facts.name = contents.name();

    if (auto text = textOf(contents, ".index.plist")) {
        facts.gatheredAt = KVArchiveFactsParsers::indexTimestamp(*text);
    }
    if (auto text = textOf(contents, ".manifest.plist", kManifestLimit)) {
        // `complete` stays unset unless the manifest says something about it, which keeps "not
        // known" apart from "no".
        facts.skipped = KVArchiveFactsParsers::manifestSkipped(*text, &facts.complete);
    }
    for (const char* log : {"Logs/System/filtered-system.log", "SystemInfo/journal-cups.txt"}) {
        // The second log is read only when the first gave no host.
        if (!facts.host.empty()) {
            break;
        }
        if (auto text = textOf(contents, log)) {
            facts.host = KVArchiveFactsParsers::systemLogHost(*text).value_or("");
        }
    }

    const std::string printersConf = "Preferences/CUPS/printers.conf";
    if (auto text = textOf(contents, printersConf)) {
        facts.printers = KVArchiveFactsParsers::printersConf(*text, printersConf);
    }
    const std::string lpstat = "SystemInfo/lpstat-t.txt";
    // Works on the printers already found: it fills gaps, adds printers the configuration lacks
    // and may override a state. Run before printers.conf, its additions would be lost to the
    // assignment there.
    if (auto text = textOf(contents, lpstat)) {
        facts.schedulerRunning =
            KVArchiveFactsParsers::lpstat(*text, lpstat, facts.printers, &facts.schedulerEvidence);
    }
    const std::string cupsdConf = "Preferences/CUPS/cupsd.conf";
    if (auto text = textOf(contents, cupsdConf)) {
        facts.cupsLogLevel = KVArchiveFactsParsers::cupsLogLevel(*text, cupsdConf, &facts.cupsLogLevelEvidence);
    }
    for (const auto& path : contents.filesBelow("Logs/Metadata")) {
        // Counts jobs that were parsed, not files seen; the remaining files are then not read at
        // all.
        if (facts.jobs.size() >= kMaxJobs) {
            break;
        }
        if (!GWHasSuffix(path, ".txt")) {
            continue;
        }
        if (auto text = textOf(contents, path)) {
            // A text without a usable job state yields no job.
            if (auto job = KVArchiveFactsParsers::controlFileText(*text, path)) {
                facts.jobs.push_back(std::move(*job));
            }
        }
    }
    for (const auto& path : contents.filesBelow("Logs/CUPS")) {
        // Added before the name is tested, so the total covers the whole folder, compressed and
        // other logs included. at() cannot throw, as the path comes from the same map.
        facts.cupsLogFolderBytes += contents.files().at(path);
        if (!isCupsErrorLog(path)) {
            continue;
        }
        if (auto text = textOf(contents, path)) {
            auto lines = KVArchiveFactsParsers::cupsErrorLog(*text, path);
            // Lines are joined in the order of the paths, so times need not ascend from one file
            // to the next.
            facts.cupsErrorLog.insert(facts.cupsErrorLog.end(), lines.begin(), lines.end());
        }
    }

    const std::string report = "SystemInfo/network-info.txt";
    if (auto text = textOf(contents, report)) {
        facts.network = KVArchiveFactsParsers::networkReport(*text, report);
    }
    const std::string matrix = "SystemInfo/dns-matrix.txt";
    if (auto text = textOf(contents, matrix)) {
        // Sets one member of the struct assigned above; the report's other facts remain.
        facts.network.dnsMatrix = KVArchiveFactsParsers::dnsMatrix(*text, matrix);
    }
    const std::string ps = "SystemInfo/ps-ax.txt";
    if (auto text = textOf(contents, ps)) {
        facts.processes = KVArchiveFactsParsers::processes(*text, ps);
    }
    const std::string firewall = "SystemInfo/firewall.txt";
    if (auto text = textOf(contents, firewall)) {
        // Tells a firewall listing without matching rules from an archive that has no listing.
        facts.firewallCollected = true;
        facts.firewallRules = KVArchiveFactsParsers::firewallRules(*text, firewall);
    }

    for (const char* folder : {"Logs/Kestrova", "Logs/Kestrova Pro"}) {
        for (const auto& path : contents.filesBelow(folder)) {
            if (!GWHasSuffix(path, ".log")) {
                continue;
            }
            if (auto text = textOf(contents, path)) {
                auto lines = KVArchiveFactsParsers::productLog(*text, path);
                facts.productLog.insert(facts.productLog.end(), lines.begin(), lines.end());
            }
        }
    }
    for (const auto& path : contents.filesBelow("DiagnosticReports")) {
        // The name alone is used: the report is not opened and costs no reading budget.
        if (isProductReport(path)) {
            facts.crashReports.push_back(KVCrashReportFact{path, KVArchiveFactsParsers::crashReportTime(path)});
        }
    }
    return facts;
}
