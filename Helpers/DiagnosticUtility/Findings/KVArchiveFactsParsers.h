#pragma once

// The parsers of the facts model: each reads the text of one kind of file an
// archive holds, as the gathering wrote it, and gives its facts with their
// evidence (`path` is the file's archive path). They accept any bytes: a line
// they do not know is passed over, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KVArchiveFacts.h"

class KVArchiveFactsParsers {
public:
    // Preferences/CUPS/printers.conf: one printer per <Printer> block.
    static std::vector<KVPrinterFact> printersConf(std::string_view text, const std::string& path);
    // SystemInfo/lpstat-t.txt: whether the scheduler runs, and each printer's
    // state, message, accepting flag and device URI, merged into `printers`
    // (a printer lpstat names that printers.conf does not is added).
    static std::optional<bool> lpstat(std::string_view text, const std::string& path,
                                      std::vector<KVPrinterFact>& printers, KVEvidence* schedulerEvidence);
    // Logs/Metadata/<printer>/cNNNNN.txt: one decoded control file.
    static std::optional<KVJobFact> controlFileText(std::string_view text, const std::string& path);
    // Preferences/CUPS/cupsd.conf: the LogLevel, and its line.
    static std::optional<std::string> cupsLogLevel(std::string_view text, const std::string& path,
                                                   KVEvidence* evidence);
    // Logs/CUPS/error_log*: "L [05/Jan/2027:04:00:00 +0000] message" lines.
    static std::vector<KVLogLineFact> cupsErrorLog(std::string_view text, const std::string& path);
    // SystemInfo/network-info.txt: the network report.
    static KVNetworkFacts networkReport(std::string_view text, const std::string& path);
    // SystemInfo/dns-matrix.txt: the verdict lines below "verdicts:".
    static std::vector<KVDNSMatrixVerdictFact> dnsMatrix(std::string_view text, const std::string& path);
    // SystemInfo/ps-ax.txt: "PID TTY STAT TIME COMMAND" lines.
    static std::vector<KVProcessFact> processes(std::string_view text, const std::string& path);
    // SystemInfo/firewall.txt (nft list ruleset): the rules that drop or
    // reject 5353/udp or 631/tcp.
    static std::vector<KVFirewallRuleFact> firewallRules(std::string_view text, const std::string& path);
    // Logs/Kestrova*/**.log: the product's own error lines. A line holds only
    // its time of day; the day is the file's, from its name
    // ("NAME 2027-01-05 at 04.00.00 (123).log"), or none.
    static std::vector<KVLogLineFact> productLog(std::string_view text, const std::string& path);
    // A crash report's time from its name ("Kestrova_2027-01-05-101500.crash",
    // "Kestrova_2027-01-05.crash"); none when the name has no date.
    static std::optional<int64_t> crashReportTime(const std::string& path);
    // .manifest.plist: the skipped sources and whether it is complete.
    static std::vector<KVSkippedSourceFact> manifestSkipped(std::string_view text, std::optional<bool>* complete);
    // .index.plist: the gathering's time.
    static std::optional<int64_t> indexTimestamp(std::string_view text);
    // A syslog or journal line's host: its fourth field
    // ("Jan  5 04:00:00 HOST program[1]: ...").
    static std::optional<std::string> systemLogHost(std::string_view text);

    // Seconds since 1970 of a UTC calendar time.
    static int64_t secondsOfUTC(int year, int month, int day, int hour, int minute, int second);
};
