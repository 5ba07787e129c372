#pragma once

// The DNS server matrix: for every server the report tests, how it answered
// each of ten probes (five ways of asking, each for the test zone's 1K PTR
// and 1K TXT records), and one verdict in plain words. Where the report's
// tests say only "Failed", the matrix says why: no answer, a connection
// turned away, an error status, a truncated answer.
//
// Its text is what `--netDiagnostics` writes last, below the line
// "DNS SERVER MATRIX" and a blank line, and what the archive keeps as
// SystemInfo/dns-matrix.txt. The format is read by other tools and stays
// stable:
//
//     probes: ptr1k.v1.diag.test.ZONE, txt1k.v1.diag.test.ZONE; ...
//     (blank)
//     server  found in  record  UDP no EDNS  EDNS0 512  EDNS0 1232  EDNS0 4096  TCP
//     SERVER  SOURCE    PTR 1K  CELL         CELL       CELL        CELL        CELL
//     SERVER  SOURCE    TXT 1K  CELL         ...
//     (two rows for each server, in the report's order of servers)
//     (blank)
//     verdicts:
//     SERVER: VERDICT
//
// Fields are separated by two blanks or more and hold no two blanks in a
// row; columns are padded to their widest field. A cell is one of
//     RCODE[ TC] BYTESB MSms   an answer: its status (NOERROR, SERVFAIL,
//                              REFUSED, ...), TC when it was truncated, the
//                              size of the message received, the query time
//     timeout MSms             no answer in the lookup tool's time limit
//     refused MSms             the server or the network turned the query
//                              away (connection refused, unreachable, reset)
//     error MSms               the tool did not run or gave no answer it
//                              could read
// where the time of a cell without an answer is how long the tool waited.
// A verdict is "does not answer", "fit for wide-area DNS-SD", or the
// server's faults joined by "; " (see _verdict).

#include "KVDigQuery.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class KVDigQueryRunner;

class KVDNSServerMatrix {
public:
    // The line that heads the matrix at the end of the network report.
    static constexpr const char* kHeading = "DNS SERVER MATRIX";

    // One server of the matrix and where it was found ("resolv.conf",
    // "systemd-resolved", "public resolver", or several joined by ", ").
    struct Server {
        std::string address;
        std::string source;
    };

    // What one probe gave, read from the lookup tool's run.
    struct Probe {
        enum class Outcome { Answer, Timeout, Refused, Error };
        Outcome outcome = Outcome::Error;
        std::string status;  // the answer's RCODE as dig names it
        bool truncated = false;
        std::optional<int64_t> bytes;         // the message size received
        std::optional<int64_t> milliseconds;  // the answer's query time
    };

    KVDNSServerMatrix(std::vector<Server> servers, std::string zone);

    // Starts every probe of every server; returns at once.
    void start(KVDigQueryRunner& queries) const;
    // The matrix's text (see above), waiting for the probes' answers.
    std::string text(KVDigQueryRunner& queries) const;

    // The probes of one server, in the order of the columns and, in each
    // column, PTR before TXT.
    std::vector<KVDigQueryRequest> _requests(const std::string& server) const;

    // One run of the lookup tool as a probe: the header's status and TC
    // flag, "MSG SIZE rcvd" and "Query time" of an answer, or why there was
    // none.
    static Probe _probe(const KVDigQueryRun& run);
    // A probe as its cell shows it; seconds: how long the tool ran.
    static std::string _cellText(const Probe& probe, double seconds);
    // The verdict on a server from its probes, in _requests' order.
    static std::string _verdict(const std::vector<Probe>& probes);

private:
    std::vector<Server> _servers;
    std::string _zone;
};
