#pragma once

// The network report: one object carries a whole run of `--netDiagnostics`.
//
// Where each part lives:
//   KVNetworkDiagnostics.cpp        run: the report's sections, in their order
//   KVNetworkDiagnosticsDNS.cpp     testDNSServer, testPTRQuery, testTXTQuery
//   KVNetworkDiagnosticsSurvey.cpp  the service-discovery survey: the browsers
//                                   and their callbacks, addSearchDomain,
//                                   dumpResolvedService
//   KVWideAreaDomain.h              one wide-area printing domain
//   KVRunCommand.h/.cpp             KVRunCommand, KVRunCommandOutput
//   KVDigQuery.h/.cpp               KVDigQuery
//   KVDigQueryRunner.h/.cpp         many DNS queries at once
//
// The report is written on the main thread. Its DNS queries run side by side
// on threads of a KVDigQueryRunner (KVDigQueryRunner.h); the report waits for
// each answer where it writes it. Browse and resolve results arrive from the
// main run loop (GWRunLoop::main()) whenever it runs: while the report waits
// for answers, during the discovery wait of run and while a child process is
// awaited (KVRunCommand).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "GWNetService.h"
#include "GWServiceBrowser.h"

class KVDigQueryRunner;

// The delegate of the survey's browsers and services (the DNS-SD layer of
// Source/Platform).
class KVNetworkDiagnostics : public GWServiceBrowserDelegate, public GWNetServiceDelegate {
public:
    KVNetworkDiagnostics();
    ~KVNetworkDiagnostics();
    KVNetworkDiagnostics(const KVNetworkDiagnostics&) = delete;
    KVNetworkDiagnostics& operator=(const KVNetworkDiagnostics&) = delete;

    // Writes the whole report to standard output and returns 0; with no
    // active interface writes only "error: no active interface" and returns
    // 1, the exit status of the mode. Called once, on the main thread.
    int run();

    // --- DNS server tests (KVNetworkDiagnosticsDNS.cpp) ---------------------
    // Starts the eight queries of the server's block, so that the blocks of
    // all servers are asked for side by side.
    static void _startDNSServerTest(KVDigQueryRunner& queries, const std::string& server);
    // The server's block: the testing line, then eight "OK"/"Failed" lines,
    // each written once its answer is in.
    void testDNSServer(KVDigQueryRunner& queries, const std::string& server);
    // One result line per option set ("TCP", then "EDNS0").
    void testPTRQuery(KVDigQueryRunner& queries, const std::string& testName, const std::string& server,
                      const std::string& port, const std::string& query, const std::set<std::string>& expect);
    void testTXTQuery(KVDigQueryRunner& queries, const std::string& testName, const std::string& server,
                      const std::string& port, const std::string& query,
                      const std::map<std::string, std::string>& expect);

    // The record data the tests compare: the PTR targets of the answer lines;
    // the TXT strings (key=value) of a single answer line, none unless it is
    // one record whose every string is such a pair with a key of its own.
    static std::set<std::string> _ptrAnswerTargets(const std::vector<std::string>& lines);
    static std::optional<std::map<std::string, std::string>> _txtAnswerStrings(const std::vector<std::string>& lines);
    // The record data of one of dig's answer lines when the line is of the
    // given type ("PTR", "A", "AAAA"), trimmed: a PTR target or an address.
    // Read after the type field, whatever white space dig put between its
    // columns; none for a line of another type.
    static std::optional<std::string> _answerData(std::string_view line, std::string_view type);
    // The line that says how the router answered the ping: its round-trip
    // time ("ping: 0.210 ms", from status 0 and ping's output), "ping: no
    // reply from ROUTER in WAIT s" (status 1), or why ping did not get that
    // far.
    static std::string _pingLine(int32_t status, const std::string& output, const std::string& router,
                                 const std::string& waitSeconds);
    // The router's hardware address in arp's output: the 17 characters after
    // its first "at "; none when they are not there.
    static std::optional<std::string> _routerMAC(const std::optional<std::string>& arpOutput);
    // The target an answer line of a browse-record query names, which the
    // report then asks for its addresses; none when the line names none.
    static std::optional<std::string> _browseRecordTarget(const std::string& line);
    // The address an answer line of a target's A or AAAA query gives; none
    // for another record (an alias on the way).
    static std::optional<std::string> _browseRecordServerAddress(const std::string& line);
    // A text that another host chose (a service's name, host name, TXT keys
    // and values, a browse domain) as the report shows it: each printable
    // character as itself; each byte of a control character (C0, DEL, C1),
    // of U+2028 and U+2029, of a bidirectional embedding, override or
    // isolate, and each byte that is not part of valid UTF-8 as dig shows
    // such a byte, a backslash and three decimal digits ("\010", "\255");
    // the backslash as "\\". The host can thus write no report line of its
    // own, every line is valid UTF-8, and no two texts show the same.
    static std::string _reportText(std::string_view text);
    // A line of dig's answers the same way, where the tabs between dig's
    // columns and the backslashes of dig's own escapes stay as they are.
    static std::string _reportDNSText(std::string_view line);

    // The settings of the suite's preference domain, with their defaults.
    static std::string diagnosticTestZone();      // KVDiagnosticTestZone, "diag.kestrova.example"
    static std::string publicReferenceResolver();  // KVPublicReferenceResolver, "8.8.8.8"

    // --- service-discovery survey (KVNetworkDiagnosticsSurvey.cpp) ----------
    // Starts the three browsers, in this order: browsable domains,
    // "_ipp._tcp,_universal" and "_kestrova._tcp", both in the default
    // domain. Results come later, from the main run loop.
    void _startSurvey();
    // Adds one normalised domain to _browseDomains (trimmed, lower case, one
    // final dot removed, "local" ignored).
    void addSearchDomain(const std::string& domain);
    // The browse domain addSearchDomain adds for the text; none for "local".
    static std::optional<std::string> _browseDomain(const std::string& domain);
    // The service's block: heading, addresses, TXT keys in sorted order.
    void dumpResolvedService(const std::shared_ptr<GWNetService>& service);
    // The service's type as the platform gives it ("_ipp._tcp."); empty when
    // it has none. run picks the services of steps 16 and 17 by it.
    static std::string _serviceType(const GWNetService& service);

    // Why service discovery is unavailable, once every browser of the survey
    // has stopped searching (no avahi-daemon, or it went away): the first
    // browser's reason. None while one still searches.
    std::optional<std::string> _discoveryUnavailableReason() const;

    const std::set<std::string>& browseDomains() const { return _browseDomains; }
    const std::vector<std::shared_ptr<GWNetService>>& resolvedServices() const { return _resolvedServices; }

private:
    // The survey's callbacks, from the main run loop.
    void netServiceBrowserDidFindDomain(GWServiceBrowser& browser, const std::string& domain, bool moreComing) override;
    void netServiceBrowserDidFindService(GWServiceBrowser& browser, const std::shared_ptr<GWNetService>& service,
                                         bool moreComing) override;
    void netServiceBrowserDidRemoveService(GWServiceBrowser& browser, const std::shared_ptr<GWNetService>& service,
                                           bool moreComing) override;
    void netServiceBrowserDidNotSearch(GWServiceBrowser& browser, const GWError& error) override;
    void netServiceDidResolveAddress(const std::shared_ptr<GWNetService>& service) override;
    void netServiceDidNotResolve(const std::shared_ptr<GWNetService>& service, const GWError& error) override;

    // The survey's collections.
    std::set<std::string> _browseDomains;
    std::vector<std::shared_ptr<GWServiceBrowser>> _browsers;
    std::vector<std::shared_ptr<GWNetService>> _discoveredServices;
    std::vector<std::shared_ptr<GWNetService>> _resolvedServices;
    // The browsers that stopped searching, and the first one's reason.
    std::set<const GWServiceBrowser*> _stoppedBrowsers;
    std::optional<std::string> _firstSearchFailure;
};
