/*
 * Drives KVNetworkDiagnostics within the test process. Some tests hand it services with preset
 * values or call its delegate methods directly, some compare its escaping with tables, and the
 * survey tests run it against a private bus with or without an avahi-daemon. What it writes is
 * caught from stdout, so a capture has to begin before the call under test and be fetched before
 * the next one begins. Asynchronous results arrive only while the main run loop is served, either
 * directly or while a child process is awaited.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <netinet/in.h>

#include "GWNetService.h"
#include "GWRunLoop.h"
#include "KVAvahiTestDaemon.h"
#include "KVDigQueryRunner.h"
#include "KVLoopbackPort.h"
#include "KVNetworkDiagnostics.h"
#include "KVRunCommand.h"

namespace {

using Bytes = GWNetService::Bytes;

// Packs an address and port into the raw bytes of a sockaddr_in, the form in which a resolved
// service carries its addresses. The port is stored in network byte order.
Bytes ipv4(const char* text, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &sin.sin_addr);
    Bytes bytes(sizeof sin);
    std::memcpy(bytes.data(), &sin, sizeof sin);
    return bytes;
}

// The same for a sockaddr_in6. The zeroed structure leaves the scope id at 0, so the address is
// bound to no interface.
Bytes ipv6(const char* text, uint16_t port)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &sin6.sin6_addr);
    Bytes bytes(sizeof sin6);
    std::memcpy(bytes.data(), &sin6, sizeof sin6);
    return bytes;
}

// Serves the main run loop until done() holds or the time is up. Without a condition it runs for
// the full time, which suits tests that expect nothing to happen.
void runMainLoopFor(double seconds, const std::function<bool()>& done = [] { return false; })
{
    double deadline = GWAbsoluteTimeGetCurrent() + seconds;
    while (!done() && GWAbsoluteTimeGetCurrent() < deadline) {
        // The loop is run in slices of at most 0.1 seconds, so that done() is asked again soon
        // after a result came in; the last slice is cut at the deadline.
        GWRunLoop::main().runUntilDate(std::min(deadline, GWAbsoluteTimeGetCurrent() + 0.1));
    }
}

TEST(KVServiceSurvey, SearchDomainsAreNormalisedAndLocalIsLeftOut)
{
    KVNetworkDiagnostics diagnostics;
    // Case, surrounding white space and a closing dot do not count, so the first three spellings
    // are one domain. Only the bare name "local" is dropped: "local.corp.example" merely begins
    // with it and stays.
    for (const char* domain : {"Diag.Kestrova.Example", "  diag.kestrova.example.\n", "DIAG.kestrova.EXAMPLE.",
                               "local", "LOCAL.", " Local.\t", "corp.example", "local.corp.example"}) {
        diagnostics.addSearchDomain(domain);
    }
    EXPECT_EQ(diagnostics.browseDomains(),
              (std::set<std::string>{"diag.kestrova.example", "corp.example", "local.corp.example"}));
}

TEST(KVServiceSurvey, DumpWritesHeadingAddressesAndSortedTXTKeys)
{
    KVNetworkDiagnostics diagnostics;
    auto printer = std::make_shared<GWNetService>("local.", "_ipp._tcp.", "Front Desk");
    // The values cover the special cases of a dump: an IPv4 address mapped into IPv6, which is
    // printed as plain IPv4, a key without "=", and a value that is not UTF-8.
    printer->_setResolvedValuesForTesting("printer.local.", 631,
                                          {ipv4("198.51.100.20", 631), ipv6("2001:db8::20", 631),
                                           ipv6("::ffff:198.51.100.21", 631)},
                                          GWNetService::dataFromTXTStrings({"rp=printers/front", "URF=W8", "adminurl",
                                                                            "Zeta=1", "note=caf\xc3\xa9",
                                                                            "bad=\xff\xfe"}));
    auto bare = std::make_shared<GWNetService>("local.", "_kestrova._tcp.", "Bare");
    // With no host name, addresses or TXT record, only the heading is left, and the host reads
    // "(null)".
    bare->_setResolvedValuesForTesting(std::nullopt, 8631, {}, std::nullopt);
    auto broken = std::make_shared<GWNetService>("local.", "_kestrova._tcp.", "Broken TXT");
    // The TXT record's length byte promises 9 bytes but only 3 follow. No key is printed from it,
    // while the heading and the address are still written.
    broken->_setResolvedValuesForTesting("broken.local.", 8631, {ipv4("198.51.100.30", 8631)},
                                         Bytes{9, 'a', '=', 'b'});

    testing::internal::CaptureStdout();
    diagnostics.dumpResolvedService(printer);
    diagnostics.dumpResolvedService(bare);
    diagnostics.dumpResolvedService(broken);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "\nresolved service: local. _ipp._tcp. \"Front Desk\" [printer.local.]\n"
              "          198.51.100.20:631\n"
              "          [2001:db8::20]:631\n"
              "          198.51.100.21:631\n"
              // Literal order: capitals first; a key alone and a value that
              // is not UTF-8 both read "<null>".
              "          URF = W8\n"
              "          Zeta = 1\n"
              "          adminurl = <null>\n"
              "          bad = <null>\n"
              "          note = caf\xc3\xa9\n"
              "          rp = printers/front\n"
              "\nresolved service: local. _kestrova._tcp. \"Bare\" [(null)]\n"
              "\nresolved service: local. _kestrova._tcp. \"Broken TXT\" [broken.local.]\n"
              "          198.51.100.30:8631\n");
}

TEST(KVServiceSurvey, TextsAHostChoseStayOnTheirLine)
{
    KVNetworkDiagnostics diagnostics;
    // If the line breaks in this name were printed as they are, its second half would read as the
    // heading of another service.
    auto forger = std::make_shared<GWNetService>("local.", "_ipp._tcp.", "Desk\n\nresolved service: Fake");
    // The ten spaces after the line break are the indent of a key line, so "forged = 1" would look
    // like a key of its own.
    forger->_setResolvedValuesForTesting(
        "desk.local.", 631, {}, GWNetService::dataFromTXTStrings({"note=a\r\n          forged = 1", "k\x1b[2J=v"}));
    testing::internal::CaptureStdout();
    diagnostics.dumpResolvedService(forger);
    GWNetServiceDelegate& delegate = diagnostics;
    // The failure line prints the name as well, without quotes, and has to escape it in the same
    // way.
    delegate.netServiceDidNotResolve(forger, GWError{kGWServiceDiscoveryErrorDomain, kGWServiceDiscoveryErrorTimeout, ""});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nresolved service: local. _ipp._tcp. \"Desk\\010\\010resolved service: Fake\" [desk.local.]\n"
              "          k\\027[2J = v\n"
              "          note = a\\013\\010          forged = 1\n"
              "(async) resolve failed for: local. _ipp._tcp. Desk\\010\\010resolved service: Fake\n");

    // Each escaped byte becomes a backslash and three decimal digits, so 0x7f reads \127. Some
    // literals are split because a hex escape takes in every hex digit that follows: "\x85b" would
    // be a single escape.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Front Desk caf\xc3\xa9 \xe2\x82\xac", "Front Desk caf\xc3\xa9 \xe2\x82\xac"},
        {"tab\there\x7f bell\x07", "tab\\009here\\127 bell\\007"},
        // NEL and the line and paragraph separators break lines too: each of
        // their bytes is shown.
        {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9", "a\\194\\133b\\226\\128\\168c\\226\\128\\169"},
        // A right-to-left override would show the rest of the line reversed.
        {"Desk\xe2\x80\xae" "1.6.6.6", "Desk\\226\\128\\1741.6.6.6"},
        {"no\xc2\xa0" "break", "no\xc2\xa0" "break"},
        // Bytes that are not UTF-8, an overlong form and a cut sequence.
        {"\xff\xc0\xaf\xe2\x82", "\\255\\192\\175\\226\\130"},
        // A backslash of the host's own cannot pass for an escape.
        {"\\010", "\\\\010"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVNetworkDiagnostics::_reportText(c.text), c.shown) << c.text;
    }
    // The length is given because a plain C string would end at the NUL: 3 letters, the NUL and 4
    // letters make 8 bytes.
    EXPECT_EQ(KVNetworkDiagnostics::_reportText(std::string("nul\0byte", 8)), "nul\\000byte");
}

// dig writes its answers in its own escaped form, its columns separated by
// tabs; only what is not printable UTF-8 is escaped again.
TEST(KVServiceSurvey, DNSAnswerLinesKeepDigsColumnsAndEscapes)
{
    // Unlike _reportText(), this keeps tabs and does not double a backslash: dig's own "\010"
    // stays as it is, where the other function would turn it into "\\010". The line is a
    // std::string so that the last case can hold a NUL, its 15 bytes counted out.
    const struct {
        std::string line;
        const char* shown;
    } cases[] = {
        {"Front\\032Desk._ipp._tcp.wide.\t3600\tIN\tTXT\t\"ty=Front Desk\" \"note=a\\010b\"",
         "Front\\032Desk._ipp._tcp.wide.\t3600\tIN\tTXT\t\"ty=Front Desk\" \"note=a\\010b\""},
        {"caf\xc3\xa9.example. 3600 IN A 192.0.2.1", "caf\xc3\xa9.example. 3600 IN A 192.0.2.1"},
        {"x.\t1\tIN\tTXT\t\"a\rb\x1b[2J\xff\"", "x.\t1\tIN\tTXT\t\"a\\013b\\027[2J\\255\""},
        {std::string("x.\t1\tIN\tTXT\t\"\0\"", 15), "x.\t1\tIN\tTXT\t\"\\000\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVNetworkDiagnostics::_reportDNSText(c.line), c.shown) << c.line;
    }
}

TEST(KVServiceSurvey, AFailedResolveWritesItsLine)
{
    KVNetworkDiagnostics diagnostics;
    // The delegate methods are called through the interface, the way a service reports its result.
    GWNetServiceDelegate& delegate = diagnostics;
    auto service = std::make_shared<GWNetService>("local.", "_ipp._tcp.", "Gone Printer");
    testing::internal::CaptureStdout();
    delegate.netServiceDidNotResolve(service, GWError{kGWServiceDiscoveryErrorDomain, kGWServiceDiscoveryErrorTimeout, ""});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(async) resolve failed for: local. _ipp._tcp. Gone Printer\n");
    // A failed service gets its line in the output but must not join the list of resolved ones.
    EXPECT_TRUE(diagnostics.resolvedServices().empty());
}

// A resolution that fails while a DNS test waits for its answer writes its
// line before the test's, never inside it.
TEST(KVServiceSurvey, AFailedResolveDuringADNSTestIsALineOfItsOwn)
{
    // Nothing serves DNS on a free loopback port: every query fails at once.
    const int port = KVFreeLoopbackPort();
    // Port 0 means that no free port was found, and the queries would have nowhere to go.
    ASSERT_NE(port, 0);
    const std::string zone = "diag.kestrova.example";
    // Both kinds of test wait for dig, so the same late failure is tried on each. Each entry makes
    // its own query runner.
    const struct {
        const char* kind;
        std::function<void(KVNetworkDiagnostics&)> test;
    } cases[] = {
        {"PTR",
         [&](KVNetworkDiagnostics& d) {
             KVDigQueryRunner queries;
             d.testPTRQuery(queries, "Standard", "127.0.0.1", std::to_string(port), "ptr.v1.diag.test." + zone,
                            {"01.0000000001." + zone + "."});
         }},
        {"TXT",
         [&](KVNetworkDiagnostics& d) {
             KVDigQueryRunner queries;
             d.testTXTQuery(queries, "Standard", "127.0.0.1", std::to_string(port), "txt.v1.diag.test." + zone, {{"A", "0"}});
         }},
    };
    for (const auto& c : cases) {
        KVNetworkDiagnostics diagnostics;
        auto service = std::make_shared<GWNetService>("local.", "_ipp._tcp.", "Gone Printer");
        // Due at once: it is served at the first turn of the main run loop,
        // which runs while the first query's dig is awaited.
        GWRunLoop::main().perform([&] {
            // The block refers to locals of this pass and therefore has to run before the pass
            // ends. The test call below serves the loop, and the expected output shows that the
            // block ran.
            GWNetServiceDelegate& delegate = diagnostics;
            delegate.netServiceDidNotResolve(
                service, GWError{kGWServiceDiscoveryErrorDomain, kGWServiceDiscoveryErrorTimeout, ""});
        });
        testing::internal::CaptureStdout();
        c.test(diagnostics);
        // The failure line stands whole before the first query line, which means that the text of
        // a query is not begun before its result is known. One test call makes two queries, one
        // over TCP and one with EDNS0.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "(async) resolve failed for: local. _ipp._tcp. Gone Printer\n"
                  "        " + std::string(c.kind) + " Query - Standard (TCP)... Failed\n"
                  "        " + std::string(c.kind) + " Query - Standard (EDNS0)... Failed\n");
    }
}

TEST(KVServiceSurvey, EveryResolutionReportListsTheServiceAgain)
{
    KVNetworkDiagnostics diagnostics;
    GWNetServiceDelegate& delegate = diagnostics;
    auto service = std::make_shared<GWNetService>("local.", "_kestrova._tcp.", "Twice");
    delegate.netServiceDidResolveAddress(service);
    delegate.netServiceDidResolveAddress(service);
    // The same pointer stands in the list twice: reports are appended in order and duplicates are
    // kept.
    EXPECT_EQ(diagnostics.resolvedServices(), (std::vector<std::shared_ptr<GWNetService>>{service, service}));
}

// The only service here with the "_universal" subtype, so it is the one printer the survey should
// find. "adminurl" has no "=" and is printed as "<null>".
const KVAvahiTestService kAirPrinter{"Front Desk", "_ipp._tcp", {"_universal"}, 631,
                                     {"rp=printers/front", "URF=W8", "adminurl"}};
// Has the same type but no subtype. It is there to be left out: finding it would make three
// services instead of two.
const KVAvahiTestService kPlainPrinter{"Back Office", "_ipp._tcp", {}, 632, {"rp=printers/back"}};
// The capital in "Queues" lets the dump show that it sorts before "version", although it is
// published after it.
const KVAvahiTestService kKestrova{"Kestrova on kvsurvey", "_kestrova._tcp", {}, 8631, {"version=3.1", "Queues=2"}};

TEST(KVServiceSurvey, FindsAndResolvesTheAirPrintPrintersAndKestrovaInstances)
{
    // The browse domain is given with capitals and is expected in lower case further down.
    KVAvahiTestDaemon daemon({kAirPrinter, kPlainPrinter, kKestrova}, {"Diag.Kestrova.Example"});
    if (!daemon.skipReason().empty()) {
        GTEST_SKIP() << daemon.skipReason();
    }
    ASSERT_TRUE(daemon.start()) << daemon.lastError();

    KVNetworkDiagnostics diagnostics;
    testing::internal::CaptureStdout();
    // Only starts the search and does not wait for results; they are collected by the loop below.
    diagnostics._startSurvey();
    // Results come in while the report waits for its child processes, which
    // serves the main run loop.
    for (int i = 0; i < 40 && (diagnostics.resolvedServices().size() < 2 || diagnostics.browseDomains().empty()); ++i) {
        // Up to 40 sleeps of half a second give the survey about 20 seconds. The loop ends early
        // once two services and a browse domain are there.
        EXPECT_EQ(KVRunCommand("/bin/sleep", std::vector<std::string>{"0.5"}, nullptr), 0);
    }
    // The loop may also have ended because its tries ran out, so the results are checked again.
    // These checks are not fatal, because returning here would leave the capture of stdout open.
    EXPECT_EQ(diagnostics.resolvedServices().size(), 2u);
    EXPECT_FALSE(diagnostics.browseDomains().empty());
    // Nothing more comes in later.
    runMainLoopFor(2);
    // The survey only collects. Resolved services are written by dumpResolvedService(), and any
    // text here would also betray a failed resolve.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(diagnostics._discoveryUnavailableReason(), std::nullopt);
    // Exactly one domain: the published one is normalised, and "local" is not listed beside it.
    EXPECT_EQ(diagnostics.browseDomains(), std::set<std::string>{"diag.kestrova.example"});
    std::vector<std::string> names;
    for (const auto& service : diagnostics.resolvedServices()) {
        names.push_back(KVNetworkDiagnostics::_serviceType(*service) + " " + service->name());
    }
    // The order in which services are resolved is not fixed, so the names are sorted before they
    // are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"_ipp._tcp. Front Desk", "_kestrova._tcp. Kestrova on kvsurvey"}));

    for (const auto& service : diagnostics.resolvedServices()) {
        // Each service gets a capture of its own, so its text can be checked from the very start.
        testing::internal::CaptureStdout();
        diagnostics.dumpResolvedService(service);
        std::string out = testing::internal::GetCapturedStdout();
        if (service->name() == "Front Desk") {
            EXPECT_EQ(out.rfind("\nresolved service: local. _ipp._tcp. \"Front Desk\" [kvsurvey.local.]\n", 0), 0u) << out;
            // Searched for instead of compared in full, since the host may have further addresses.
            EXPECT_NE(out.find("          198.51.100.10:631\n"), std::string::npos) << out;
            // One search for three joined lines also checks that they follow each other directly
            // and in sorted order.
            EXPECT_NE(out.find("          URF = W8\n          adminurl = <null>\n          rp = printers/front\n"),
                      std::string::npos)
                << out;
        } else {
            EXPECT_EQ(out.rfind("\nresolved service: local. _kestrova._tcp. \"Kestrova on kvsurvey\" [kvsurvey.local.]\n", 0), 0u)
                << out;
            EXPECT_NE(out.find("          198.51.100.10:8631\n"), std::string::npos) << out;
            // The values come from the record as it went through the daemon, sorted anew for the
            // dump.
            EXPECT_NE(out.find("          Queues = 2\n          version = 3.1\n"), std::string::npos) << out;
        }
    }
}

TEST(KVServiceSurvey, WithoutAvahiDaemonTheSurveyFindsNothingAndWritesNothing)
{
    // Never started: this one only tells whether the machine can run such tests at all.
    KVAvahiTestDaemon probe;
    if (!probe.skipReason().empty()) {
        GTEST_SKIP() << probe.skipReason();
    }
    std::string error;
    // Brings up the bus alone, so the survey can connect to it but finds no daemon there.
    ASSERT_TRUE(KVAvahiTestDaemon::startBus(&error)) << error;

    KVNetworkDiagnostics diagnostics;
    testing::internal::CaptureStdout();
    diagnostics._startSurvey();
    // That nothing arrives can only be shown by waiting, so the loop runs for the full time
    // without a condition.
    runMainLoopFor(1.5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(diagnostics.browseDomains().empty());
    EXPECT_TRUE(diagnostics.resolvedServices().empty());
    // The reason is kept for the caller to ask for, while the survey itself prints nothing.
    EXPECT_EQ(diagnostics._discoveryUnavailableReason(), "avahi-daemon is not running (Daemon not running)");
}

}  // namespace
