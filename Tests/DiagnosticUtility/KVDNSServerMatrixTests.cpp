#include "KVDNSServerMatrix.h"
#include "KVDigQueryRunner.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Probe = KVDNSServerMatrix::Probe;
using Outcome = Probe::Outcome;

// What dig 9.18 wrote for each kind of outcome (answer lines left out).
const char* const kTimeoutUDP =
    ";; communications error to 198.51.100.55#53: timed out\n"
    ";; communications error to 198.51.100.55#53: timed out\n"
    "\n; <<>> DiG 9.18.49-1~deb12u3-Debian <<>> +ignore @198.51.100.55 -p 53 ptr1k.v1.diag.test.x ptr\n"
    "; (1 server found)\n;; global options: +cmd\n;; no servers could be reached\n";
const char* const kTimeoutTCP =
    ";; Connection to 198.51.100.55#53(198.51.100.55) for ptr1k.v1.diag.test.x failed: timed out.\n"
    ";; no servers could be reached\n";
const char* const kRefusedUDP =
    ";; communications error to 198.51.100.1#53: connection refused\n"
    ";; communications error to 198.51.100.1#53: connection refused\n"
    "\n; <<>> DiG 9.18.49-1~deb12u3-Debian <<>> +ignore @198.51.100.1 -p 53 ptr1k.v1.diag.test.x ptr\n"
    ";; no servers could be reached\n";
const char* const kUnreachableTCP =
    ";; Connection to 198.51.100.54#53(198.51.100.54) for ptr1k.v1.diag.test.x failed: host unreachable.\n"
    ";; no servers could be reached\n";

std::string answer(const std::string& status, const std::string& flags, const std::string& time,
                   const std::string& size)
{
    return "\n; <<>> DiG 9.18.49-1~deb12u3-Debian <<>> @198.51.100.53 txt1k.v1.diag.test.x txt\n"
           ";; global options: +cmd\n;; Got answer:\n"
           ";; ->>HEADER<<- opcode: QUERY, status: " +
           status + ", id: 353\n;; flags: " + flags +
           "; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 1\n"
           ";; WARNING: recursion requested but not available\n\n"
           ";; QUESTION SECTION:\n;txt1k.v1.diag.test.x. IN TXT\n\n"
           ";; Query time: " +
           time + " msec\n;; SERVER: 198.51.100.53#53(198.51.100.53) (UDP)\n"
           ";; WHEN: Tue Jan 05 04:21:22 UTC 2027\n;; MSG SIZE  rcvd: " +
           size + "\n\n";
}

struct ProbeCase {
    const char* what;
    int32_t status;
    std::string output;
    double seconds;
    std::string cell;
};

TEST(KVDNSServerMatrix, EachOutcomeOfDigHasItsCell)
{
    const ProbeCase cases[] = {
        {"normal", 0, answer("NOERROR", "qr aa rd", "3", "1327"), 0.01, "NOERROR 1327B 3ms"},
        {"TC set", 0, answer("NOERROR", "qr aa tc rd", "0", "97"), 0.01, "NOERROR TC 97B 0ms"},
        // "tc" is a flag only before the counts.
        {"tc only in the counts", 0, answer("NOERROR", "qr aa rd; tc: 1", "0", "97"), 0.01, "NOERROR 97B 0ms"},
        {"SERVFAIL", 0, answer("SERVFAIL", "qr rd ra", "12", "58"), 0.02, "SERVFAIL 58B 12ms"},
        {"REFUSED", 0, answer("REFUSED", "qr rd", "0", "68"), 0.01, "REFUSED 68B 0ms"},
        {"timeout over UDP", 9, kTimeoutUDP, 2.004, "timeout 2004ms"},
        {"timeout over TCP", 9, kTimeoutTCP, 2.01, "timeout 2010ms"},
        {"refused over UDP", 9, kRefusedUDP, 0.0014, "refused 1ms"},
        {"refused over TCP", 9, kUnreachableTCP, 1.036, "refused 1036ms"},
        {"dig not installed", 127, "", 0, "error 0ms"},
        {"nothing it knows", 1, "dig: couldn't get address for 'x': not found\n", 0.003, "error 3ms"},
        {"malformed answer", 0,
         answer("NOERROR", "qr aa rd", "0", "97") + ";; Warning: Message parser reports malformed message packet.\n",
         0.001, "error 1ms"},
        // Numbers too long to be dig's are none.
        {"a size of too many digits", 0, answer("NOERROR", "qr aa rd", "1", "12345678901"), 0.001, "NOERROR ?B 1ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Probe probe = KVDNSServerMatrix::_probe({c.status, c.output, c.seconds});
        EXPECT_EQ(KVDNSServerMatrix::_cellText(probe, c.seconds), c.cell);
    }
}

// A server's ten probes from the cells of its two rows, column by column:
// 'W' a whole NOERROR answer, 'T' a truncated one, 'S' SERVFAIL, 'F' FORMERR,
// 'O' timeout, 'R' refused.
std::vector<Probe> probes(const char* ptrRow, const char* txtRow)
{
    auto probe = [](char kind) {
        Probe p;
        p.outcome = kind == 'O' ? Outcome::Timeout : kind == 'R' ? Outcome::Refused : Outcome::Answer;
        p.status = kind == 'S' ? "SERVFAIL" : kind == 'F' ? "FORMERR" : "NOERROR";
        p.truncated = kind == 'T';
        return p;
    };
    std::vector<Probe> all;
    for (int column = 0; column < 5; ++column) {
        all.push_back(probe(ptrRow[column]));
        all.push_back(probe(txtRow[column]));
    }
    return all;
}

TEST(KVDNSServerMatrix, VerdictsSayWhatFailsInPlainWords)
{
    const struct {
        const char* what;
        const char* ptr;  // UDP no EDNS, EDNS0 512, 1232, 4096, TCP
        const char* txt;
        std::string verdict;
    } cases[] = {
        {"fit", "TTTWW", "TTTWW", "fit for wide-area DNS-SD"},
        {"unfit: refuses TCP, cuts UDP at 1232", "TTTTR", "TTTTR",
         "refuses TCP: large browse lists will fail; drops EDNS0 answers above 1232 bytes"},
        {"UDP only", "TTTWR", "TTTWR", "refuses TCP: large browse lists will fail"},
        {"large answers over TCP only", "TTTTW", "TTTTW", "drops EDNS0 answers above 1232 bytes"},
        {"large UDP answers lost", "TTTOW", "TTTOW", "drops EDNS0 answers above 1232 bytes"},
        {"silent", "OOOOO", "OOOOO", "does not answer"},
        {"turns everything away", "RRRRR", "RRRRR", "does not answer"},
        {"TCP never answered", "TTTWO", "TTTWO", "does not answer over TCP: large browse lists will fail"},
        {"one record fails", "TTTWW", "SSSSS", "answers SERVFAIL for the test records"},
        {"knows no EDNS", "TFFFW", "TFFFW", "does not understand EDNS0: answers are limited to 512 bytes over UDP"},
        {"drops EDNS queries", "TOOOW", "TOOOW", "does not answer EDNS0 queries"},
        {"answers only with EDNS", "OTTWW", "OTTWW", "does not answer queries without EDNS0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KVDNSServerMatrix::_verdict(probes(c.ptr, c.txt)), c.verdict);
    }
}

// The text's layout with a runner whose tool answers every probe alike: the
// columns line up, a field never holds two blanks, and a server's address
// from outside cannot break its row.
TEST(KVDNSServerMatrix, TextIsOneRowPerServerAndRecordWithItsVerdict)
{
    KVDigQueryRunner queries(4, [](const KVDigQueryRequest& request) {
        if (request.server == "192.0.2.9") {
            return KVDigQueryRun{9, kTimeoutUDP, 2.0};
        }
        const bool udp = (request.options & KVDigQueryTCP) == 0;
        const bool large = (request.options & KVDigQueryEDNS0) != 0 &&
                           (request.options & (KVDigQueryBuffer512 | KVDigQueryBuffer1232)) == 0;
        const bool cut = udp && !large;
        return KVDigQueryRun{0, answer("NOERROR", cut ? "qr aa tc rd" : "qr aa rd", "1", cut ? "97" : "1665"), 0.001};
    });
    KVDNSServerMatrix matrix(
        {{"192.0.2.1", "resolv.conf"}, {"192.0.2.9", "public resolver"}, {"x\n y", "resolv.conf"}}, "zone.test");
    matrix.start(queries);
    EXPECT_EQ(matrix.text(queries),
              "probes: ptr1k.v1.diag.test.zone.test, txt1k.v1.diag.test.zone.test; a cell: status (RCODE, or timeout, "
              "refused, error), TC when truncated, bytes received, time\n"
              "\n"
              "server      found in         record  UDP no EDNS         EDNS0 512           EDNS0 1232          "
              "EDNS0 4096         TCP\n"
              "192.0.2.1   resolv.conf      PTR 1K  NOERROR TC 97B 1ms  NOERROR TC 97B 1ms  NOERROR TC 97B 1ms  "
              "NOERROR 1665B 1ms  NOERROR 1665B 1ms\n"
              "192.0.2.1   resolv.conf      TXT 1K  NOERROR TC 97B 1ms  NOERROR TC 97B 1ms  NOERROR TC 97B 1ms  "
              "NOERROR 1665B 1ms  NOERROR 1665B 1ms\n"
              "192.0.2.9   public resolver  PTR 1K  timeout 2000ms      timeout 2000ms      timeout 2000ms      "
              "timeout 2000ms     timeout 2000ms\n"
              "192.0.2.9   public resolver  TXT 1K  timeout 2000ms      timeout 2000ms      timeout 2000ms      "
              "timeout 2000ms     timeout 2000ms\n"
              "x\\010\\032y  resolv.conf      PTR 1K  NOERROR TC 97B 1ms  NOERROR TC 97B 1ms  NOERROR TC 97B 1ms  "
              "NOERROR 1665B 1ms  NOERROR 1665B 1ms\n"
              "x\\010\\032y  resolv.conf      TXT 1K  NOERROR TC 97B 1ms  NOERROR TC 97B 1ms  NOERROR TC 97B 1ms  "
              "NOERROR 1665B 1ms  NOERROR 1665B 1ms\n"
              "\n"
              "verdicts:\n"
              "192.0.2.1: fit for wide-area DNS-SD\n"
              "192.0.2.9: does not answer\n"
              "x\\010\\032y: fit for wide-area DNS-SD\n");
}

}  // namespace
