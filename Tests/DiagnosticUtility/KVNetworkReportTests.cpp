/*
 * Checks the network report from its smallest parsing rules up to its full text. The first tests
 * feed literal dig, arp and ping output to single functions; then come the settings' defaults and
 * the process runners. The rest start the real executable with --netDiagnostics in a fresh network
 * namespace. There, preferences, network state and a stand-alone system root come from two
 * temporary folders, so a test writes its files first, then runs the report, then compares
 * sections cut out of the output. Expected texts are mostly exact, so a changed blank, tab or
 * heading in the report shows up here.
 */
#include "GWRunLoop.h"
#include "GWTask.h"
#include "KVDigQuery.h"
#include "KVNetworkDiagnostics.h"
#include "KVRunCommand.h"
#include "KVTestFiles.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// ---- the dig query -----------------------------------------------------------

struct ArgumentCase {
    // KVDigQuery option bits, combined with a bitwise or; 0 asks for dig's plain behaviour.
    int32_t options;
    // Without a value the arguments still carry "-p 53", the same as an explicit "53".
    std::optional<std::string> port;
    std::string name;
    // The complete argument list; the order counts because the vectors are compared element by
    // element.
    Lines expected;
};

// Pins how the bits interact. TCP and UDP-only together cancel each other: neither +tcp nor
// +ignore appears. EDNS0 adds its two arguments unless TCP alone is in force, so TCP with EDNS0
// gives just "+tcp", while all three bits give "+edns=0 +bufsize=4096" with no transport argument.
TEST(KVDigQuery, ArgumentsFollowTheOptionBits)
{
    // Names starting with "-" or "+" must follow "-q", which makes dig take the next argument as
    // the name. Ordinary names go without it, so both forms are listed.
    const ArgumentCase cases[] = {
        {0, std::nullopt, "a.test.", {"@s", "-p", "53", "+time=1", "+tries=2", "a.test.", "ptr"}},
        {KVDigQueryTCP, "5353", "a.test.", {"+tcp", "@s", "-p", "5353", "+time=1", "+tries=2", "a.test.", "ptr"}},
        {KVDigQueryUDPOnly, "53", "a.test.", {"+ignore", "@s", "-p", "53", "+time=1", "+tries=2", "a.test.", "ptr"}},
        {KVDigQueryUDPOnly | KVDigQueryEDNS0, "53", "a.test.",
         {"+ignore", "+edns=0", "+bufsize=4096", "@s", "-p", "53", "+time=1", "+tries=2", "a.test.", "ptr"}},
        {KVDigQueryTCP | KVDigQueryEDNS0, "53", "a.test.", {"+tcp", "@s", "-p", "53", "+time=1", "+tries=2", "a.test.", "ptr"}},
        {KVDigQueryTCP | KVDigQueryUDPOnly, "53", "a.test.", {"@s", "-p", "53", "+time=1", "+tries=2", "a.test.", "ptr"}},
        {KVDigQueryTCP | KVDigQueryUDPOnly | KVDigQueryEDNS0, "53", "a.test.",
         {"+edns=0", "+bufsize=4096", "@s", "-p", "53", "+time=1", "+tries=2", "a.test.", "ptr"}},
        // A name from outside that dig would read as an option stays a name.
        {0, "53", "-f/etc/shadow", {"@s", "-p", "53", "+time=1", "+tries=2", "-q", "-f/etc/shadow", "ptr"}},
        {0, "53", "+short", {"@s", "-p", "53", "+time=1", "+tries=2", "-q", "+short", "ptr"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVDigQueryArguments("s", c.port, c.name, "ptr", c.options), c.expected) << "options " << c.options;
    }
}

// The status line dig prints for a successful answer. The cases below prepend it where answer
// lines are wanted and leave it out or change the status where there must be none.
constexpr const char* kHeaderNoError = ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 4711\n";

struct AnswerCase {
    const char* what;
    std::string output;
    // No value means that the output holds no usable answer; an empty list means a good answer
    // without an answer section. The two must stay distinct.
    std::optional<Lines> expected;
};

// Reading starts at the ANSWER SECTION line and stops at the next line that begins with two
// semicolons, so "after.test." below the query time is not returned. Lines are trimmed and empty
// ones dropped, but a line with a single semicolon is kept.
TEST(KVDigQuery, AnswerLinesAreThoseOfANoErrorAnswerSection)
{
    // A malformed-message warning spoils the result only when it comes before the header. After
    // the answer it is just another ";;" line that ends the section, and the lines already
    // collected, here "a\tb", stay valid.
    const AnswerCase cases[] = {
        {"answer section up to the next ;; line",
         std::string("; <<>> DiG <<>> a.test\n;; Got answer:\n") + kHeaderNoError +
             ";; QUESTION SECTION:\n;a.test.\t\t\tIN\tA\n\n;; ANSWER SECTION:\n"
             "a.test.\t\t3600\tIN\tA\t192.0.2.1\n\n  a.test.\t3600\tIN\tA\t192.0.2.2  \n"
             "; a comment line\n;; Query time: 1 msec\nafter.test.\t1\tIN\tA\t192.0.2.3\n",
         Lines{"a.test.\t\t3600\tIN\tA\t192.0.2.1", "a.test.\t3600\tIN\tA\t192.0.2.2", "; a comment line"}},
        {"no error, no answer section", std::string(kHeaderNoError) + ";; AUTHORITY SECTION:\nx\n", Lines{}},
        {"other status", ";; ->>HEADER<<- opcode: QUERY, status: NXDOMAIN, id: 1\n;; ANSWER SECTION:\na\n",
         std::nullopt},
        {"no header at all", "a.test.\t1\tIN\tA\t192.0.2.1\n", std::nullopt},
        {"malformed before the header",
         std::string(";; Warning: Message parser reports malformed message packet.\n") + kHeaderNoError, std::nullopt},
        {"malformed after the answer",
         std::string(kHeaderNoError) + ";; ANSWER SECTION:\na\tb\n;; Warning: Message parser reports malformed\n",
         Lines{"a\tb"}},
        {"carriage returns are line ends", std::string(kHeaderNoError) + ";; ANSWER SECTION:\r\na\tb\r\n", Lines{"a\tb"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVDigAnswerLines(c.output), c.expected) << c.what;
    }
}

// Combines the tool's exit status with the parsing above. The text in the "no reply" case would
// parse perfectly well, which proves that a non-zero status alone is enough to reject a run.
TEST(KVDigQuery, ARunHasAnswerLinesOnlyWhenTheToolSucceededWithText)
{
    // Shared by three of the runs, so that they differ in the status or in one stray byte and not
    // in the answer itself.
    const std::string answered = std::string(kHeaderNoError) + ";; ANSWER SECTION:\na\tb\n";
    const struct {
        const char* what;
        KVDigQueryRun run;
        std::optional<Lines> expected;
    } cases[] = {
        {"answered", {0, answered, 0.01}, Lines{"a\tb"}},
        // dig exits 9 when no server answered, and prints the header of none.
        {"no reply", {9, answered, 2.0}, std::nullopt},
        {"not started", {127, "", 0}, std::nullopt},
        {"not UTF-8", {0, answered + "\xff\n", 0.01}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVDigQueryAnswer(c.run), c.expected) << c.what;
    }
}

// ---- the DNS-server test rules -----------------------------------------------

std::string ptrLine(const std::string& separatorAfterOwner, const std::string& target)
{
    // Just the white space after the owner name varies; the tab before PTR and the blank after it
    // are fixed. With " " and "02.z." the line ends in "example. 3600 IN\tPTR 02.z.".
    return "ptr.v1.diag.test.diag.kestrova.example." + separatorAfterOwner + "3600 IN\tPTR " + target;
}

// Targets are gathered in a set, so the order of the answer lines does not matter to a comparison.
// A line that ends right after its PTR field has no data and adds nothing, not even an empty
// target.
TEST(KVNetworkDiagnostics, PTRTargetsFollowTheTypeFieldBetweenAnyWhiteSpace)
{
    using Set = std::set<std::string>;
    EXPECT_EQ(KVNetworkDiagnostics::_ptrAnswerTargets({"a.test.\t3600\tIN\tPTR\t01.0000000001.z.", ptrLine(" ", "02.0000000002.z."),
                                                       "a.test. 3600 IN PTR  03.00,00000003.z.  "}),
              (Set{"01.0000000001.z.", "02.0000000002.z.", "03.0000000003.z."}));
    // "PTR" only as a whole field, and never the owner name.
    EXPECT_EQ(KVNetworkDiagnostics::_ptrAnswerTargets({"PTR.test.\t1\tIN\tPTRX\tx.", "PTR x.", "a\tb\tPTR"}), Set{});
}

// dig pads an owner name with tabs up to its columns and puts a blank after
// a name that outgrows them: a short owner gives four tabs, a middling one
// two, a long one none.
TEST(KVNetworkDiagnostics, BrowseTargetsAndAddressesFollowTheTypeFieldWhateverTheTabs)
{
    const struct {
        const char* line;
        const char* type;
        // The text after the type field with trailing blanks removed, or no value when the line is
        // of another type or has nothing after the type. The escape \032 in a name is passed on as
        // dig wrote it, not decoded to a blank.
        std::optional<std::string> data;
    } cases[] = {
        {"b._dns-sd._udp.\t3600\tIN\tPTR\tkv.example.", "PTR", "kv.example."},
        {"b._dns-sd._udp.kv.example. 3600 IN\tPTR\tkv.example.", "PTR", "kv.example."},
        {"b._dns-sd._udp.diag.kestrova.example. 3600 IN PTR wide.diag.kestrova.example.", "PTR",
         "wide.diag.kestrova.example."},
        {"b._dns-sd._udp.diag.kestrova.example. 3600 IN PTR Front\\032Desk.example.  ", "PTR", "Front\\032Desk.example."},
        {"diag.kestrova.example.\t3600\tIN\tA\t198.51.100.53", "A", "198.51.100.53"},
        {"wide.diag.kestrova.example. 3600 IN\tA\t198.51.100.53", "A", "198.51.100.53"},
        {"printhost.a-rather-long-wide-area-domain.example. 3600 IN A 198.51.100.20", "A", "198.51.100.20"},
        {"wide.diag.kestrova.example. 3600 IN\tAAAA\t2001:db8::53", "AAAA", "2001:db8::53"},
        // An alias on the way to the address, or a line of another type.
        {"www.kv.example.\t3600\tIN\tCNAME\tprinthost.kv.example.", "A", std::nullopt},
        {"wide.diag.kestrova.example. 3600 IN\tA\t198.51.100.53", "AAAA", std::nullopt},
        {"b._dns-sd._udp.\t3600\tIN\tPTR", "PTR", std::nullopt},
        // The owner name is never the type.
        {"A.\t3600\tIN\tTXT\t\"x\"", "A", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVNetworkDiagnostics::_answerData(c.line, c.type), c.data) << c.line;
    }
}

// Covers the basic rules of reading a TXT answer: exactly one record is needed, and its quoted
// strings become a map of keys to values. No lines at all gives no value rather than an empty map,
// so a missing answer cannot equal an expected record.
TEST(KVNetworkDiagnostics, DNSTestBlockMatchesExpectedRecordsExactly)
{
    // With its key and equals sign each string is 202 characters long, which stays within the 255
    // bytes that DNS allows for one string of a TXT record.
    const std::string zeros(200, '0');
    const std::map<std::string, std::string> ab{{"A", zeros}, {"B", zeros}};
    const std::string txt = "txt.v1.diag.test.z. 3600 IN\tTXT\t\"A=" + zeros + "\" \"B=" + zeros + "\"";
    EXPECT_EQ(KVNetworkDiagnostics::_txtAnswerStrings({txt}), ab);
    // The same strings as two records are not the one record asked for.
    EXPECT_EQ(KVNetworkDiagnostics::_txtAnswerStrings({"t.\t1\tIN\tTXT\t\"A=" + zeros + "\"",
                                                       "t.\t1\tIN\tTXT\t\"B=" + zeros + "\""}),
              std::nullopt);
    EXPECT_EQ(KVNetworkDiagnostics::_txtAnswerStrings({}), std::nullopt);
    // Only inequality is fixed here. How a string with two equals signs is read is left open, as
    // long as it does not pass for the expected pair.
    EXPECT_NE(KVNetworkDiagnostics::_txtAnswerStrings({"t.\t1\tIN\tTXT\t\"A=1=2\" \"B=" + zeros + "\""}), ab);
}

// ---- partly wrong answers, in dig's own output ----------------------------------

// dig's output (9.18) around an answer section, as recorded from the test
// zone's server; flags: the header's flags, which a truncated answer shows.
std::string recordedDigOutput(const std::string& query, const std::string& flags, const Lines& answers)
{
    // The query text goes into both the command echo and the question section, and the ANSWER
    // count follows the number of lines passed in. The status is fixed at NOERROR, so the parser
    // goes on to the answer section whatever the flags are.
    std::string output = "\n; <<>> DiG 9.18.49-1~deb12u3-Debian <<>> +tcp @198.51.100.53 -p 53 +time=1 +tries=2 " +
                         query + "\n; (1 server found)\n;; global options: +cmd\n;; Got answer:\n"
                                 ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 30772\n;; flags: " +
                         flags + "; QUERY: 1, ANSWER: " + std::to_string(answers.size()) +
                         ", AUTHORITY: 0, ADDITIONAL: 1\n;; WARNING: recursion requested but not available\n\n"
                         ";; OPT PSEUDOSECTION:\n; EDNS: version: 0, flags:; udp: 1232\n"
                         "; COOKIE: fddb342b60a65ad2010000006b3c3bb37aabfabc8fa03a5f (good)\n"
                         ";; QUESTION SECTION:\n;" +
                         query + "\n\n;; ANSWER SECTION:\n";
    for (const auto& line : answers) {
        output += line + "\n";
    }
    // The empty line and the ";; Query time" line close the answer section, as in real output;
    // without them the parser's stop at the section's end would not be exercised.
    return output + "\n;; Query time: 0 msec\n;; SERVER: 198.51.100.53#53(198.51.100.53) (TCP)\n"
                    ";; WHEN: Tue Jan 05 00:39:15 UTC 2027\n;; MSG SIZE  rcvd: 879\n\n";
}

// Builds the n-th target of the test zone, with n padded to two digits in both labels: 7 gives
// "07.0000000007.diag.kestrova.example.". The fixed part has eight zeros, so the second label is
// ten digits long for n up to 99.
std::string ptrTarget(int n)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d.00000000%02d.", n, n);
    return buffer + std::string("diag.kestrova.example.");
}

// The expected set for targets 1 to count, both included. Being a set, it compares equal to the
// parsed targets in whatever order the server sent them.
std::set<std::string> ptrTargets(int count)
{
    std::set<std::string> targets;
    for (int n = 1; n <= count; ++n) {
        targets.insert(ptrTarget(n));
    }
    return targets;
}

// The targets in the order the server sent them; dig puts a tab after an
// owner name that fits its column, and only blanks after a longer one.
const int kRecordedOrder[] = {11, 16, 3, 7, 4, 6, 1, 13, 5, 10, 8, 2, 15, 12, 9, 14};
// Owner, TTL, class and type up to the place where the target starts, so a whole answer line is
// this prefix plus a target. The white space differs between the two prefixes on purpose and must
// not be evened out.
constexpr const char* kStandardPTROwner = "ptr.v1.diag.test.diag.kestrova.example.\t3600 IN\tPTR ";
constexpr const char* k1KPTROwner = "ptr1k.v1.diag.test.diag.kestrova.example. 3600 IN PTR ";

// Starts from a correct answer, changes one thing at a time, and checks that the set comparison
// notices. Each case passes through the dig parser first, so both steps are tested together.
TEST(KVNetworkDiagnostics, PTRAnswerWithOneTargetWrongOrMissingIsNotTheExpectedSet)
{
    Lines standard;
    for (int n : kRecordedOrder) {
        standard.push_back(kStandardPTROwner + ptrTarget(n));
    }
    // Rebuilds the sixteen standard lines with the one for n changed: a given target replaces it,
    // no value drops it. Thus edited(9, ptrTarget(10)) still has sixteen lines but only fifteen
    // distinct targets, which a check of the line count alone would let through.
    auto edited = [&](int n, const std::optional<std::string>& target) {
        Lines lines;
        for (int m : kRecordedOrder) {
            if (m != n) {
                lines.push_back(kStandardPTROwner + ptrTarget(m));
            } else if (target) {
                lines.push_back(kStandardPTROwner + *target);
            }
        }
        return lines;
    };
    // A superset must fail as well: the sixteen expected targets are all present, and the
    // seventeenth makes the sets differ.
    Lines oneMore = standard;
    oneMore.push_back(kStandardPTROwner + ptrTarget(17));
    // The full set is written in descending order, 32 down to 1, so that a match cannot depend on
    // the order of the lines.
    Lines complete1K, truncated1K;
    for (int n = 32; n >= 1; --n) {
        complete1K.push_back(k1KPTROwner + ptrTarget(n));
    }
    // A server that cuts a UDP answer without EDNS0 may keep the records that
    // fit: dig shows the truncation flag and nine of the 32.
    for (int n : {7, 21, 17, 3, 15, 23, 2, 22, 6}) {
        truncated1K.push_back(k1KPTROwner + ptrTarget(n));
    }
    const struct {
        const char* what;
        std::string flags;
        Lines answers;
        // How many targets the zone should hold: 16 for the standard set, 32 for the 1K set. The
        // truncated case keeps 32 here although it has nine lines.
        int expectedCount;
        bool matches;
    } cases[] = {
        {"as recorded", "qr aa rd", standard, 16, true},
        {"one target wrong", "qr aa rd", edited(7, "07.0000000070.diag.kestrova.example."), 16, false},
        {"one target missing", "qr aa rd", edited(9, std::nullopt), 16, false},
        {"one target missing, another twice", "qr aa rd", edited(9, ptrTarget(10)), 16, false},
        {"one target without its final dot", "qr aa rd", edited(12, "12.0000000012.diag.kestrova.example"), 16, false},
        {"one target more", "qr aa rd", oneMore, 16, false},
        {"1K set, blanks only", "qr aa rd", complete1K, 32, true},
        {"1K set, truncated", "qr aa tc rd", truncated1K, 32, false},
    };
    for (const auto& c : cases) {
        // The standard question is used for the 1K cases too. It sits above the answer section,
        // where the parser takes no lines from, so it has no effect on the targets.
        auto lines =
            KVDigAnswerLines(recordedDigOutput("ptr.v1.diag.test.diag.kestrova.example.\tIN PTR", c.flags, c.answers));
        // Stops the test before an empty optional is dereferenced on the next line.
        ASSERT_TRUE(lines) << c.what;
        EXPECT_EQ(KVNetworkDiagnostics::_ptrAnswerTargets(*lines) == ptrTargets(c.expectedCount), c.matches) << c.what;
    }
}

// The expected record is one record of exactly the expected key=value strings;
// any other string, or the strings' text cut differently, makes another one.
TEST(KVNetworkDiagnostics, TXTAnswerMatchesOnlyWithExactlyTheExpectedStrings)
{
    const std::string z = std::string(200, '0');
    // Writes one quoted string per character of keys, separated by blanks: "AB" becomes "A=000..."
    // "B=000...", each with the 200 zeros.
    auto quoted = [&](const std::string& keys) {
        std::string text;
        for (char key : keys) {
            text += std::string(text.empty() ? "" : " ") + "\"" + key + "=" + z + "\"";
        }
        return text;
    };
    // Ends in a blank, so the quoted strings can follow directly.
    const std::string standardOwner = "txt.v1.diag.test.diag.kestrova.example.\t3600 IN\tTXT ";
    const std::string question = "txt.v1.diag.test.diag.kestrova.example.\tIN TXT";
    // Several cases hold all the right text in the wrong shape. "ABB" would collapse to the
    // expected map if a repeated key simply overwrote the earlier one, and an extra empty string
    // would vanish if it were skipped, so both have to be rejected while parsing.
    const struct {
        const char* what;
        std::string line;
        // One character per expected key; the value belonging to each is always the 200 zeros.
        std::string keys;
        bool matches;
    } cases[] = {
        {"as recorded", standardOwner + quoted("AB"), "AB", true},
        {"1K as recorded: no tab in the line",
         "txt1k.v1.diag.test.diag.kestrova.example. 3600 IN TXT " + quoted("ABCDEF"), "ABCDEF", true},
        {"a zone whose name holds an equals sign", "txt1k.v1.diag.test.k=v.example. 3600 IN TXT " + quoted("ABCDEF"),
         "ABCDEF", true},
        {"one string fewer", standardOwner + quoted("A"), "AB", false},
        {"one pair more", standardOwner + quoted("ABC"), "AB", false},
        {"one string more that is no pair", standardOwner + quoted("AB") + " \"x\"", "AB", false},
        {"one empty string more", standardOwner + quoted("AB") + " \"\"", "AB", false},
        {"one string twice", standardOwner + quoted("ABB"), "AB", false},
        {"both pairs in one string", standardOwner + "\"A=" + z + " B=" + z + "\"", "AB", false},
        {"a value that goes on after a blank", standardOwner + "\"A=" + z + " x\" \"B=" + z + "\"", "AB", false},
        {"a quote inside a value", standardOwner + "\"A=" + z + "\\\"\" \"B=" + z + "\"", "AB", false},
    };
    for (const auto& c : cases) {
        // The answer is a single line in each case, so the rule about several records plays no
        // part here.
        auto lines = KVDigAnswerLines(recordedDigOutput(question, "qr aa rd", {c.line}));
        ASSERT_TRUE(lines) << c.what;
        std::map<std::string, std::string> expected;
        for (char key : c.keys) {
            expected[std::string(1, key)] = z;
        }
        // The left side is an optional map. When it has no value it is unequal to any map, so a
        // rejected answer and a differing one both count as no match.
        EXPECT_EQ(KVNetworkDiagnostics::_txtAnswerStrings(*lines) == expected, c.matches) << c.what;
    }
}

// ---- the router's hardware address ---------------------------------------------

TEST(KVNetworkDiagnostics, RouterMACIsTheSeventeenCharactersAfterTheFirstAt)
{
    // Seventeen is the length of a MAC address with two digits per byte. The short form
    // "2:0:5e:10:0:1" has 13 characters, so four more, " [et", are taken along. When fewer than
    // seventeen follow, there is no value.
    const struct {
        std::optional<std::string> arp;
        std::optional<std::string> expected;
    } cases[] = {
        {"? (198.51.100.1) at 02:00:5e:10:00:01 [ether] on eth0\n", "02:00:5e:10:00:01"},
        // Without leading zeros the value runs into the text after it.
        {"? (10.0.0.1) at 2:0:5e:10:0:1 [ether] on eth0\n", "2:0:5e:10:0:1 [et"},
        {"? (10.0.0.1) at 2:0:5e\n", std::nullopt},
        {"10.0.0.1 (10.0.0.1) -- no entry\n", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // A missing arp output is passed through as well and must give no address.
    for (const auto& c : cases) {
        EXPECT_EQ(KVNetworkDiagnostics::_routerMAC(c.arp), c.expected) << c.arp.value_or("(none)");
    }
}

// The exit status decides first: 0 is a reply, 1 no reply, another value is reported as a number,
// and the cannot-start code has its own text. The output matters only for status 0, where the time
// is copied as written, so "0.210" keeps its last zero; an unreadable time falls back to naming
// the router.
TEST(KVNetworkDiagnostics, PingLineSaysHowTheRouterAnswered)
{
    const struct {
        int32_t status;
        std::string output;
        std::string line;
    } cases[] = {
        {0,
         "PING 198.51.100.1 (198.51.100.1) 56(84) bytes of data.\n"
         "64 bytes from 198.51.100.1: icmp_seq=1 ttl=64 time=0.210 ms\n\n"
         "--- 198.51.100.1 ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
         "rtt min/avg/max/mdev = 0.210/0.210/0.210/0.000 ms\n",
         "ping: 0.210 ms"},
        {0, "64 bytes from 198.51.100.1: icmp_seq=1 ttl=64 time=12.3 ms\n", "ping: 12.3 ms"},
        {0, "64 bytes from 198.51.100.1: icmp_seq=1 ttl=64 time=<garbled>\n", "ping: reply from 198.51.100.1"},
        {1,
         "PING 198.51.100.1 (198.51.100.1) 56(84) bytes of data.\n\n--- 198.51.100.1 ping statistics ---\n"
         "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n",
         "ping: no reply from 198.51.100.1 in 2 s"},
        {2, "", "ping: failed with exit status 2"},
        {kKVRunCommandCannotStart, "", "ping: could not be started"},
    };
    for (const auto& c : cases) {
        // The last argument is the waiting time in seconds, passed as text; it turns up in the "in
        // 2 s" of the no-reply line.
        EXPECT_EQ(KVNetworkDiagnostics::_pingLine(c.status, c.output, "198.51.100.1", "2"), c.line) << c.output;
    }
}

// ---- settings ------------------------------------------------------------------

TEST(KVNetworkDiagnostics, TestZoneAndPublicResolverAreSettingsWithDefaults)
{
    // A new home without a preferences file, so the getters have nothing to read but their
    // defaults. The folder is declared first and therefore outlives the two environment objects,
    // which are destroyed before it.
    KVTemporaryFolder home("kvnet-home-");
    KVScopedEnvironment homeVariable("HOME", home.path().c_str());
    KVScopedEnvironment config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(KVNetworkDiagnostics::diagnosticTestZone(), "diag.kestrova.example");
    EXPECT_EQ(KVNetworkDiagnostics::publicReferenceResolver(), "8.8.8.8");
}

// ---- the process runners -------------------------------------------------------

TEST(KVRunCommand, MainRunLoopKeepsRunningWhileTheChildIsAwaited)
{
    // Set by the timer's callback alone. The timer is due after 0.05 s and the child runs for at
    // least 0.4 s, so the flag is true afterwards only if the main run loop was served during the
    // wait.
    bool fired = false;
    auto timer = GWRunLoop::main().scheduleTimer(0.05, false, [&] { fired = true; });
    std::string output;
    EXPECT_EQ(KVRunCommand("/bin/sh", std::vector<std::string>{"-c", "sleep 0.4; echo done"}, &output), 0);
    EXPECT_EQ(output, "done\n");
    EXPECT_TRUE(fired);
    // The callback refers to a local variable, so the timer is stopped before that variable goes
    // away, even if it never fired.
    timer->invalidate();
}

// Text is handed out only when the exit status is 0 and the bytes are valid UTF-8. Status 0 alone
// does not promise text: the byte written as \377 never occurs in UTF-8, so that run succeeds
// without a value. A successful run that prints nothing gives an empty string instead.
TEST(KVRunCommand, OutputTextOnlyForSuccessfulRunsWithUTF8Output)
{
    const struct {
        std::string script;
        int32_t status;
        std::optional<std::string> text;
    } cases[] = {
        {"printf 'caf\\303\\251'", 0, "caf\xc3\xa9"},
        {"printf 'x\\377y'", 0, std::nullopt},
        {"echo partial; exit 3", 3, std::nullopt},
        {"true", 0, ""},
    };
    for (const auto& c : cases) {
        // Filled beforehand to show that a run without usable text clears the caller's variable
        // rather than leaving the old value in it.
        std::optional<std::string> text = "stale";
        EXPECT_EQ(KVRunCommandOutput("/bin/sh", std::vector<std::string>{"-c", c.script}, &text), c.status) << c.script;
        EXPECT_EQ(text, c.text) << c.script;
    }
    std::optional<std::string> text = "stale";
    // Just a non-zero status is required for a program that does not exist; the text must be
    // cleared here too.
    EXPECT_NE(KVRunCommandOutput("/nonexistent/tool", std::nullopt, &text), 0);
    EXPECT_EQ(text, std::nullopt);
}

// ---- the whole report, from fixtures, in a network namespace of its own --------

class KVNetworkReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stays at -1 if unshare cannot be launched, so the empty handler below leads to the same
        // skip as a failing unshare. After a skip here the test body does not run.
        int status = -1;
        try {
            GWTask::outputOf("/usr/bin/unshare", {"--net", "/bin/true"}, &status);
        } catch (const GWTaskLaunchError&) {
        }
        if (status != 0) {
            GTEST_SKIP() << "cannot create a network namespace (needs root and unshare)";
        }
        // Every address the fixtures name is unreachable in the empty
        // namespace; the public resolver is one of them too.
        writePreferences("<key>KVPublicReferenceResolver</key><string>192.0.2.8</string>");
    }

    // Writes the whole preferences file around the given XML, which is inserted unescaped. Tests
    // that need another public resolver call this again and rely on the new file taking the place
    // of the one from SetUp.
    void writePreferences(const std::string& entries)
    {
        _home.write(".config/com.holvek.kestrova.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
                        "</dict></plist>\n");
    }

    // Writes the fixture that stands for the system's network state. It lies next to the "root"
    // folder, not inside it, because that folder serves as the report's system root.
    void writeState(const std::string& entries)
    {
        _root.write("state.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                                       entries + "</dict></plist>\n");
    }

    // Runs the report; fixture: false runs it against the live (empty)
    // namespace; toFullDevice: its standard output cannot be written.
    std::string report(int* status, bool fixture = true, bool toFullDevice = false)
    {
        // An empty KESTROVA_NETWORK_STATE selects the live sources. With XDG_CONFIG_HOME empty,
        // the preferences are found in .config below HOME, which is where writePreferences puts
        // them.
        std::vector<std::string> environment = {
            "HOME=" + _home.path(),
            "XDG_CONFIG_HOME=",
            "KESTROVA_SYSROOT=" + _root.path() + "/root",
            "KESTROVA_NETWORK_STATE=" + (fixture ? _root / "state.plist" : std::string()),
            // No service discovery through the machine's own daemon.
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + _root.path() + "/no-bus",
        };
        // The shell receives the executable as $0, and exec replaces the shell, so the status seen
        // later is the report's own. Writes to /dev/full fail with "no space left", and 2>&1 has
        // to come after that redirection to send the error stream there too.
        GWTask task("/bin/sh", {"-c", toFullDevice ? "exec /usr/bin/unshare --net \"$0\" --netDiagnostics >/dev/full 2>&1"
                                                   : "exec /usr/bin/unshare --net \"$0\" --netDiagnostics 2>/dev/null",
                                KESTROVA_EXECUTABLE});
        task.setEnvironmentOverrides(environment);
        task.setStandardOutput(GWTask::Output::Pipe);
        task.launch();
        // The pipe is drained before the exit is awaited. In the other order a report larger than
        // the pipe's buffer would block on writing while the test waits for it to end.
        std::string output = task.readDataToEndOfFile();
        *status = task.waitUntilExit();
        return output;
    }

    // Returns the text from heading up to, but without, next; an empty or absent next means up to
    // the end. The search for next begins at the heading itself, so next must not match there. A
    // missing heading gives a "<no ...>" text, which makes the failed comparison readable.
    static std::string section(const std::string& output, const std::string& heading, const std::string& next)
    {
        size_t start = output.find(heading);
        if (start == std::string::npos) {
            return "<no " + heading + ">";
        }
        size_t end = next.empty() ? std::string::npos : output.find(next, start);
        return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }

    // Holds the preferences; the report gets it as HOME.
    KVTemporaryFolder _home{"kvnet-home-"};
    // Holds the state fixture, the system root and the path of a bus socket that is never created.
    KVTemporaryFolder _root{"kvnet-root-"};
};

TEST_F(KVNetworkReport, NoActiveInterfaceGivesOnlyTheErrorAndStatusOne)
{
    const struct {
        const char* what;
        // Also empty for the case with the broken fixture, which gets a file that is no property
        // list.
        std::string state;  // empty: no fixture, the namespace itself
    } cases[] = {
        {"no IPv4 key", "<key>State:/Network/Global/DNS</key><dict><key>ServerAddresses</key><array>"
                        "<string>192.0.2.53</string></array></dict>"},
        {"empty interface name", "<key>State:/Network/Global/IPv4</key><dict><key>PrimaryInterface</key>"
                                 "<string></string><key>Router</key><string>192.0.2.1</string></dict>"},
        {"fixture that is no dictionary", ""},
        {"live namespace without a default route", ""},
    };
    for (const auto& c : cases) {
        // The label itself decides whether the fixture is used, so a case's text must go on
        // starting with "live" to run against the namespace.
        const bool live = std::string(c.what).starts_with("live");
        if (c.state.empty()) {
            _root.write("state.plist", "not a property list");
        } else {
            writeState(c.state);
        }
        int status = -1;
        // The whole standard output is compared, so no heading may be printed before the interface
        // is known. The error stream is discarded by report(), which means this message has to go
        // to standard output.
        EXPECT_EQ(report(&status, !live), "error: no active interface\n") << c.what;
        EXPECT_EQ(status, 1) << c.what;
    }
}

TEST_F(KVNetworkReport, MissingValuesPrintAsNullAndChannelAloneHasNoHeading)
{
    // The router is missing and the service "svc-1" has no entry of its own, which is what turns
    // addresses, netmasks and router into "(null)". The wireless entry has a channel but no
    // network name or BSSID.
    writeState("<key>State:/Network/Global/IPv4</key><dict><key>PrimaryInterface</key><string>eth0</string>"
               "<key>PrimaryService</key><string>svc-1</string></dict>"
               "<key>State:/Network/Global/DNS</key><dict><key>ServerAddresses</key><array>"
               "<string>192.0.2.53</string><string>192.0.2.8</string></array></dict>"
               "<key>State:/Network/Interface/eth0/AirPort</key><dict><key>CHANNEL</key><integer>11</integer></dict>");
    int status = -1;
    const std::string output = report(&status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(section(output, "\nPRIMARY IPv4", "\nDNS SERVER DIAGNOSTICS"),
              "\nPRIMARY IPv4 NETWORK INTERFACE\n"
              "interface: eth0\n"
              "ipv4 addresses: (null)\n"
              "ipv4 netmasks: (null)\n"
              "router: (null)\n"
              "ping (null)... router mac: ERROR\n"
              "Channel: 11\n"
              "\nDHCP INFORMATION\n"
              "dhcp options: <no response>\n"
              "\nPRIMARY INTERFACE DNS CONFIG\n"
              "servers: 192.0.2.53, 192.0.2.8\n"
              "domains: (null)\n");
    // The public resolver is also a configured server: one block for it.
    const std::string tests = section(output, "\nDNS SERVER DIAGNOSTICS", "\nBONJOUR");
    EXPECT_NE(tests.find("\n    Testing 192.0.2.53...\n"), std::string::npos) << tests;
    size_t first = tests.find("Testing 192.0.2.8...");
    ASSERT_NE(first, std::string::npos) << tests;
    // Searches again from one character after the first hit; a second hit would mean that the
    // server was tested twice.
    EXPECT_EQ(tests.find("Testing 192.0.2.8...", first + 1), std::string::npos) << tests;
    // Nothing can be reached from the empty namespace, so all eight tests fail. The order of the
    // lines is part of the report's format.
    EXPECT_NE(tests.find("\n        PTR Query - Standard (TCP)... Failed\n"
                         "        PTR Query - Standard (EDNS0)... Failed\n"
                         "        TXT Query - Standard (TCP)... Failed\n"
                         "        TXT Query - Standard (EDNS0)... Failed\n"
                         "        PTR Query - 1K (TCP)... Failed\n"
                         "        PTR Query - 1K (EDNS0)... Failed\n"
                         "        TXT Query - 1K (TCP)... Failed\n"
                         "        TXT Query - 1K (EDNS0)... Failed\n"),
              std::string::npos)
        << tests;
    // Without the companion server's file neither wide-area section appears.
    EXPECT_EQ(section(output, "\nBONJOUR", ""),
              "\nBONJOUR BROWSE DOMAINS (reported by Bonjour):\n\n"
              "service discovery unavailable: avahi-daemon is not running (Daemon not running)\n"
              "\nRESOLVE DNS-SD BROWSE RECORDS\n\n"
              "\nRESOLVE DNS-SD BROWSE RECORD SERVERS\n\n"
              "\nRESOLVED KESTROVA INSTANCES:\n"
              "\nRESOLVED AIRPRINT SERVICES:\n");
}

TEST_F(KVNetworkReport, WiFiDHCPAndWideAreaDomains)
{
    // Three search domains that reduce to one: " Office.Example. " and "office.example" are the
    // same name once blanks, final dot and capitals are gone, and "LOCAL." is left out of the
    // browse domains. The DNS section further down still prints all three as they were given.
    writeState("<key>State:/Network/Global/IPv4</key><dict><key>PrimaryInterface</key><string>wlan0</string>"
               "<key>Router</key><string>192.0.2.1</string><key>PrimaryService</key><string>wlan0</string></dict>"
               "<key>State:/Network/Service/wlan0/IPv4</key><dict><key>Addresses</key><array>"
               "<string>192.0.2.10</string><string>192.0.2.11</string></array><key>SubnetMasks</key><array>"
               "<string>255.255.255.0</string><string>255.255.0.0</string></array></dict>"
               "<key>State:/Network/Global/DNS</key><dict><key>ServerAddresses</key><array>"
               "<string>192.0.2.53</string></array><key>SearchDomains</key><array><string> Office.Example. </string>"
               "<string>LOCAL.</string><string>office.example</string></array></dict>"
               "<key>State:/Network/Interface/wlan0/AirPort</key><dict><key>CHANNEL</key><integer>36</integer>"
               "<key>BSSID</key><string>02:00:5e:00:00:01</string><key>SSID_STR</key><string>Front Desk</string></dict>"
               "<key>State:/Network/Interface/wlan0/DHCP</key><dict><key>Packet</key>"
               "<string>DHCP4.OPTION[1]:subnet_mask = 255.255.255.0\nDHCP4.OPTION[2]:routers = 192.0.2.1</string></dict>");
    // The second entry has an interface but no name and must not appear in either wide-area list.
    // The first one loses its final dot in the report.
    _root.write("root/var/lib/Kestrova Pro Server/diag.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>domains</key><array>"
                "<dict><key>name</key><string>Print.Example.COM.</string><key>interface</key><string>wlan0</string></dict>"
                "<dict><key>interface</key><string>eth9</string></dict>"
                "</array></dict></plist>\n");
    int status = -1;
    const std::string output = report(&status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(section(output, "\nPRIMARY IPv4", "\nPRIMARY INTERFACE DNS CONFIG"),
              "\nPRIMARY IPv4 NETWORK INTERFACE\n"
              "interface: wlan0\n"
              "ipv4 addresses: 192.0.2.10, 192.0.2.11\n"
              "ipv4 netmasks: 255.255.255.0, 255.255.0.0\n"
              "router: 192.0.2.1\n"
              "ping 192.0.2.1... router mac: ERROR\n"
              // The namespace has no route to the router.
              "ping: failed with exit status 2\n"
              "\nWIFI\n"
              "SSID: Front Desk\n"
              "BSSID: 02:00:5e:00:00:01\n"
              "Channel: 36\n"
              "\nDHCP INFORMATION\n"
              "dhcp options: DHCP4.OPTION[1]:subnet_mask = 255.255.255.0\nDHCP4.OPTION[2]:routers = 192.0.2.1\n");
    // The values are joined with ", " untouched, so the blanks around the first domain remain
    // visible, as in "domains:  Office.Example. , LOCAL.".
    EXPECT_NE(output.find("\nPRIMARY INTERFACE DNS CONFIG\nservers: 192.0.2.53\n"
                          "domains:  Office.Example. , LOCAL., office.example\n"),
              std::string::npos)
        << output;
    // The search domains become one browse domain; the wide-area name keeps
    // its capitals in its own list and is browsed in lower case.
    EXPECT_EQ(section(output, "\nBONJOUR", ""),
              "\nBONJOUR BROWSE DOMAINS (reported by Bonjour):\n\n"
              "service discovery unavailable: avahi-daemon is not running (Daemon not running)\n"
              "    office.example\n"
              "\nWIDE AREA PRINTING DOMAINS (reported by Kestrova Pro):\n\n"
              "    Print.Example.COM (wlan0)\n"
              "\nRESOLVE DNS-SD BROWSE RECORDS\n\n"
              "    office.example. @ 192.0.2.53: FAILED\n"
              "    print.example.com. @ 192.0.2.53: FAILED\n"
              "\nRESOLVE DNS-SD BROWSE RECORD SERVERS\n\n"
              "\nPRO WIDE AREA DOMAINS:\n\n"
              "    Print.Example.COM:\n"
              "\n"
              "\nRESOLVED KESTROVA INSTANCES:\n"
              "\nRESOLVED AIRPRINT SERVICES:\n");
}

// Without avahi-daemon nothing can arrive during the discovery wait, so the
// report does not wait (here every query fails at once: the report takes
// well under a second, where the wait alone is five).
TEST_F(KVNetworkReport, WithoutServiceDiscoveryTheReportSaysWhyAndDoesNotWait)
{
    // No name servers are given, so there are no browse queries to send, and the public resolver
    // from SetUp is the one server left to test.
    writeState("<key>State:/Network/Global/IPv4</key><dict><key>PrimaryInterface</key><string>eth0</string></dict>"
               "<key>State:/Network/Global/DNS</key><dict><key>SearchDomains</key><array>"
               "<string>office.example</string></array></dict>");
    int status = -1;
    // A steady clock, so that an adjustment of the system time cannot distort the measurement.
    const auto started = std::chrono::steady_clock::now();
    const std::string output = report(&status);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(section(output, "\nBONJOUR", "\nRESOLVE DNS-SD BROWSE RECORDS"),
              "\nBONJOUR BROWSE DOMAINS (reported by Bonjour):\n\n"
              "service discovery unavailable: avahi-daemon is not running (Daemon not running)\n"
              "    office.example\n")
        << output;
    // Has to stay below the five seconds of the discovery wait; otherwise a report that does wait
    // could pass.
    EXPECT_LT(took.count(), 4.5) << output;
}

// The state is valid and the same report would normally end with 0, so the status 1 comes from the
// failed writing. The returned text is ignored because the output went to the full device.
TEST_F(KVNetworkReport, ReportThatCannotBeWrittenEndsWithStatusOne)
{
    writeState("<key>State:/Network/Global/IPv4</key><dict><key>PrimaryInterface</key><string>eth0</string></dict>");
    int status = -1;
    report(&status, true, true);
    EXPECT_EQ(status, 1);
}

// The live sources, in a namespace with two links whose far ends stay in that
// namespace with no address. resolved: the systemd-resolved resolver file,
// laid on a fresh /run of the namespace.
std::string liveReport(const KVTemporaryFolder& root, const std::string& home, const std::string& resolvConf,
                       const std::optional<std::string>& resolved)
{
    // Every step runs inside the new namespaces, and set -e ends the script at the first failing
    // one. The mounts are made private first so that the replaced resolv.conf and /run do not
    // reach the host. Both links get a default route; kvd1 has the lower metric, 100 against 200,
    // and is the one the kernel prefers.
    const std::string script =
        "set -e; mount --make-rprivate /; mount --bind \"$1\" /etc/resolv.conf;"
        "if [ -n \"$2\" ]; then mount -t tmpfs tmpfs /run; mkdir -p /run/systemd/resolve;"
        "  cp \"$2\" /run/systemd/resolve/resolv.conf; fi;"
        "ip link set lo up;"
        "ip link add kvd0 type veth peer name kvp0; ip link add kvd1 type veth peer name kvp1;"
        "ip addr add 192.0.2.10/24 dev kvd0; ip addr add 203.0.113.7/25 dev kvd1;"
        "ip addr add 203.0.113.9/28 dev kvd1; for l in kvd0 kvp0 kvd1 kvp1; do ip link set $l up; done;"
        "ip route add default via 192.0.2.1 dev kvd0 metric 200;"
        "ip route add default via 203.0.113.1 dev kvd1 metric 100;"
        "exec \"$0\" --netDiagnostics";
    // The arguments after the script become $0, the executable, $1, the resolver file, and $2, the
    // systemd-resolved file. Without the latter $2 is an empty string, and the script leaves /run
    // alone.
    GWTask task("/usr/bin/unshare",
                {"--net", "--mount", "/bin/sh", "-c", script, KESTROVA_EXECUTABLE, root.write("resolv.conf", resolvConf),
                 resolved ? root.write("resolved.conf", *resolved) : std::string()});
    task.setEnvironmentOverrides({"HOME=" + home, "XDG_CONFIG_HOME=", "KESTROVA_NETWORK_STATE=",
                                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root.path() + "/no-bus"});
    task.setStandardOutput(GWTask::Output::Pipe);
    task.setStandardError(GWTask::Output::Null);
    task.launch();
    std::string output = task.readDataToEndOfFile();
    // Not an ASSERT, because those return without a value and so cannot be used in a function that
    // returns a string. A failed setup step in the script also ends up here as a non-zero status.
    EXPECT_EQ(task.waitUntilExit(), 0) << output;
    return output;
}

TEST_F(KVNetworkReport, LiveStateComesFromTheLowestMetricDefaultRoute)
{
    writePreferences("<key>KVPublicReferenceResolver</key><string>127.0.0.2</string>");
    // Nothing listens on loopback: every query is refused at once.
    const std::string output = liveReport(_root, _home.path(), "nameserver 127.0.0.1\nsearch Branch.Example.\n", {});
    // What arp says of the unanswered router depends on how far the kernel
    // has got with it, so only the line's start is fixed.
    EXPECT_TRUE(section(output, "\nPRIMARY IPv4", "\nDHCP")
                    .starts_with("\nPRIMARY IPv4 NETWORK INTERFACE\n"
                                 "interface: kvd1\n"
                                 "ipv4 addresses: 203.0.113.7, 203.0.113.9\n"
                                 "ipv4 netmasks: 255.255.255.128, 255.255.255.240\n"
                                 "router: 203.0.113.1\n"
                                 "ping 203.0.113.1... router mac: "))
        << output;
    // The far end of the link has no address, so nothing answers for the router and ping runs into
    // its two-second limit instead of failing at once.
    EXPECT_NE(output.find("\nping: no reply from 203.0.113.1 in 2 s\n\nDHCP INFORMATION\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nPRIMARY INTERFACE DNS CONFIG\nservers: 127.0.0.1\ndomains: Branch.Example.\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("\n    Testing 127.0.0.2...\n"), std::string::npos) << output;
    // The DNS section keeps "Branch.Example." as the file has it, while the browse query uses the
    // name in lower case.
    EXPECT_NE(output.find("\n    branch.example. @ 127.0.0.1: FAILED\n"), std::string::npos) << output;
}

TEST_F(KVNetworkReport, BehindTheResolvedStubTheServersComeFromItsOwnFile)
{
    writePreferences("<key>KVPublicReferenceResolver</key><string>127.0.0.2</string>");
    // The two files disagree on purpose, in the servers as well as in the search line, so the
    // output shows which one was read.
    const std::string output = liveReport(_root, _home.path(), "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n",
                                          "nameserver 127.0.0.1\nnameserver 127.0.0.3\nsearch resolved.example\n");
    EXPECT_NE(output.find("\nPRIMARY INTERFACE DNS CONFIG\nservers: 127.0.0.1, 127.0.0.3 (via systemd-resolved)\n"
                          "domains: resolved.example\n"),
              std::string::npos)
        << output;
}

}  // namespace
