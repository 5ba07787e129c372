#pragma once

// What a diagnostic archive says about the system it was gathered on, as
// typed facts: read from the archive's files by the parsers of
// KVArchiveFactsParsers, never by running a tool again. The rules
// (KVFindingRules) judge these facts and nothing else.
//
// Every fact keeps where it was read (the archive path and line), so that a
// finding can name its evidence. Times are seconds since 1970 in UTC; a fact
// without a time has none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class KVArchiveContents;

struct KVEvidence {
    std::string path;  // below the archive's top folder
    size_t line = 0;   // 1-based; 0 for the whole file
};

struct KVPrinterFact {
    std::string name;
    // "idle", "processing" or "stopped"; empty when nothing said.
    std::string state;
    std::string message;
    std::vector<std::string> reasons;
    std::optional<bool> shared;
    std::optional<bool> accepting;
    std::string deviceURI;
    // The line that says its state (lpstat's when it says the printer is
    // disabled), and its block in printers.conf (none when it has none).
    KVEvidence evidence;
    KVEvidence configuration;
};

struct KVJobFact {
    int64_t id = 0;
    std::string printer;
    int state = 0;          // the IPP job state, 3 pending ... 9 completed
    std::string stateName;  // "pending", "held", ...
    std::vector<std::string> reasons;
    std::optional<int64_t> created;
    std::string printerMessage;
    KVEvidence evidence;
};

struct KVLogLineFact {
    std::optional<int64_t> time;
    // The CUPS level letter ('E', 'W', ...); 'E' for the product's error lines.
    char level = 0;
    std::string message;
    KVEvidence evidence;
};

struct KVDNSServerTestFact {
    std::string server;
    // "PTR Query - Standard (TCP)" and whether it passed, in report order.
    std::vector<std::pair<std::string, bool>> tests;
    KVEvidence evidence;
};

// One verdict line of the DNS server matrix ("SERVER: VERDICT").
struct KVDNSMatrixVerdictFact {
    std::string server;
    // "fit for wide-area DNS-SD", "does not answer", or the server's faults.
    std::string verdict;
    KVEvidence evidence;
};

struct KVResolvedServiceFact {
    std::string domain;
    std::string type;  // "_kestrova._tcp."
    std::string name;
    std::string host;
    KVEvidence evidence;
};

struct KVWideAreaDomainFact {
    std::string name;
    std::vector<std::string> servers;
    // Whether any server answered its info record.
    bool recordsFound = false;
    KVEvidence evidence;
};

struct KVNetworkFacts {
    bool present = false;
    bool noActiveInterface = false;
    std::string interface;
    std::optional<std::string> router;
    // From the ping line: answered, no reply, or not known.
    std::optional<bool> routerAnswered;
    std::string pingLine;
    std::vector<std::string> dnsServers;
    std::vector<KVDNSServerTestFact> dnsTests;
    // SystemInfo/dns-matrix.txt's verdicts; empty when the archive has none.
    std::vector<KVDNSMatrixVerdictFact> dnsMatrix;
    std::vector<std::string> browseDomains;
    std::optional<std::string> discoveryUnavailable;
    std::vector<KVWideAreaDomainFact> wideAreaDomains;
    std::vector<KVResolvedServiceFact> services;
    KVEvidence evidence;
};

struct KVProcessFact {
    int64_t pid = 0;
    std::string command;
    KVEvidence evidence;
};

struct KVFirewallRuleFact {
    std::string rule;      // the rule's text, trimmed
    std::string protocol;  // "udp" or "tcp"
    int port = 0;
    std::string verdict;   // "drop" or "reject"
    KVEvidence evidence;
};

struct KVCrashReportFact {
    std::string path;
    std::optional<int64_t> time;
};

struct KVSkippedSourceFact {
    std::string source;
    std::string reason;
    std::string detail;
};

struct KVArchiveFacts {
    std::string name;  // the archive's top folder
    std::string host;  // from the system log's lines, else empty
    std::optional<int64_t> gatheredAt;

    std::optional<bool> schedulerRunning;
    KVEvidence schedulerEvidence;
    std::vector<KVPrinterFact> printers;
    std::vector<KVJobFact> jobs;
    std::optional<std::string> cupsLogLevel;
    KVEvidence cupsLogLevelEvidence;
    uint64_t cupsLogFolderBytes = 0;
    std::vector<KVLogLineFact> cupsErrorLog;

    KVNetworkFacts network;
    std::vector<KVProcessFact> processes;
    bool firewallCollected = false;
    std::vector<KVFirewallRuleFact> firewallRules;

    std::vector<KVLogLineFact> productLog;
    std::vector<KVCrashReportFact> crashReports;

    std::vector<KVSkippedSourceFact> skipped;
    std::optional<bool> complete;

    // The facts of a staged folder or an opened archive.
    static KVArchiveFacts factsOfContents(KVArchiveContents& contents);
};
