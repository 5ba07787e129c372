/*
 * Tests service browsing and resolving against a private avahi daemon, and also with no daemon
 * running. Calls start a search or a resolution, and the answers reach a delegate only while the
 * main run loop is served. The tests therefore alternate between starting something and serving
 * that loop until a shared recorder holds what they wait for. The name and TXT-record helpers are
 * checked on their own, without a daemon.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <thread>

#include "GWNetService.h"
#include "GWRunLoop.h"
#include "GWServiceBrowser.h"
#include "GWServiceDiscoveryClient.h"
#include "GWServiceDiscoveryNames.h"
#include "KVAvahiTestDaemon.h"

namespace {

using Bytes = GWNetService::Bytes;

// Serves the main run loop until the condition holds or the time is up.
bool runMainLoopUntil(const std::function<bool()>& condition, double seconds = 20)
{
    double deadline = GWAbsoluteTimeGetCurrent() + seconds;
    while (!condition()) {
        if (GWAbsoluteTimeGetCurrent() >= deadline) {
            return false;
        }
        // Serves in slices of at most a tenth of a second, so the condition is looked at often and
        // the last slice does not run past the deadline. With a condition that stays false this
        // simply serves the loop for a fixed time.
        GWRunLoop::main().runUntilDate(std::min(deadline, GWAbsoluteTimeGetCurrent() + 0.1));
    }
    return true;
}

// Collects the callbacks of browsers and services in arrival order, so one object can follow
// several searches. It is handed over by address, so tests declare it before whatever reports to
// it.
struct Recorder : GWServiceBrowserDelegate, GWNetServiceDelegate {
    std::vector<std::string> domains;
    // Holding the services keeps them alive, so a later comparison of pointers cannot be misled by
    // a reused address.
    std::vector<std::shared_ptr<GWNetService>> found;
    std::vector<std::shared_ptr<GWNetService>> removed;
    std::vector<GWError> searchErrors;
    std::vector<std::shared_ptr<GWNetService>> resolved;
    std::vector<std::pair<std::shared_ptr<GWNetService>, GWError>> notResolved;
    bool offMainThread = false;

    // Called first in every callback. Once one has come from another thread the flag stays set.
    void note() { offMainThread = offMainThread || !GWIsMainThread(); }
    void netServiceBrowserDidFindDomain(GWServiceBrowser&, const std::string& domain, bool) override
    {
        note();
        domains.push_back(domain);
    }
    void netServiceBrowserDidFindService(GWServiceBrowser&, const std::shared_ptr<GWNetService>& service, bool) override
    {
        note();
        found.push_back(service);
    }
    void netServiceBrowserDidRemoveService(GWServiceBrowser&, const std::shared_ptr<GWNetService>& service,
                                           bool) override
    {
        note();
        removed.push_back(service);
    }
    void netServiceBrowserDidNotSearch(GWServiceBrowser&, const GWError& error) override
    {
        note();
        searchErrors.push_back(error);
    }
    void netServiceDidResolveAddress(const std::shared_ptr<GWNetService>& service) override
    {
        note();
        resolved.push_back(service);
    }
    void netServiceDidNotResolve(const std::shared_ptr<GWNetService>& service, const GWError& error) override
    {
        note();
        notResolved.emplace_back(service, error);
    }
};

std::vector<std::string> addressTexts(const GWNetService& service)
{
    std::vector<std::string> texts;
    for (const auto& bytes : service.addresses()) {
        char text[INET6_ADDRSTRLEN] = "";
        // The size tells the two kinds apart, and the family field is then checked against it.
        if (bytes.size() == sizeof(sockaddr_in)) {
            sockaddr_in sin;
            // Copied rather than cast, because a byte buffer does not promise the alignment or
            // type of a socket address.
            std::memcpy(&sin, bytes.data(), sizeof sin);
            EXPECT_EQ(sin.sin_family, AF_INET);
            inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
            texts.push_back(std::string(text) + ":" + std::to_string(ntohs(sin.sin_port)));
        } else if (bytes.size() == sizeof(sockaddr_in6)) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, bytes.data(), sizeof sin6);
            EXPECT_EQ(sin6.sin6_family, AF_INET6);
            inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
            // A link-local address is useless without its interface.
            if (IN6_IS_ADDR_LINKLOCAL(&sin6.sin6_addr)) {
                EXPECT_NE(sin6.sin6_scope_id, 0u) << text;
            }
            texts.push_back("[" + std::string(text) + "]:" + std::to_string(ntohs(sin6.sin6_port)));
        } else {
            // Reports the failure and carries on, so the remaining addresses are still listed.
            ADD_FAILURE() << "address of " << bytes.size() << " bytes";
        }
    }
    return texts;
}

// A search for the browsable domains beside one for a service type, both
// telling the same recorder.
struct DomainAndServiceSearch {
    GWServiceBrowser domains;
    GWServiceBrowser services;

    // Each delegate is set before its search starts. Starting both here loses no answers, because
    // they wait until the main run loop is served.
    DomainAndServiceSearch(Recorder& recorder, const std::string& type, const std::string& domain)
    {
        domains.setDelegate(&recorder);
        domains.searchForBrowsableDomains();
        services.setDelegate(&recorder);
        services.searchForServicesOfType(type, domain);
    }
};

// The only one of the two with the subtype, so a subtype search must find this one alone. Its
// "adminurl" has no equals sign, which tests a key without a value.
const KVAvahiTestService kAirPrinter{"Front Desk", "_ipp._tcp", {"_universal"}, 631,
                                     {"rp=printers/front", "URF=W8,SRGB24", "adminurl"}};
const KVAvahiTestService kPlainPrinter{"Back Office", "_ipp._tcp", {}, 632, {"rp=printers/back"}};

TEST(GWServiceDiscoveryNames, DaemonSpellingOfTypesAndFinalDots)
{
    // The daemon wants the subtype in front: "_ipp._tcp.,_universal" loses its dot and becomes
    // "_universal._sub._ipp._tcp". Only the first subtype is used, and a comma with nothing after
    // it is ignored.
    struct Case {
        const char* type;
        const char* daemonType;
    } cases[] = {
        {"_ipp._tcp", "_ipp._tcp"},
        {"_ipp._tcp.", "_ipp._tcp"},
        {"_ipp._tcp,_universal", "_universal._sub._ipp._tcp"},
        {"_ipp._tcp.,_universal", "_universal._sub._ipp._tcp"},
        {"_ipp._tcp,_universal,_print", "_universal._sub._ipp._tcp"},
        {"_ipp._tcp,", "_ipp._tcp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GWServiceTypeForDaemon(c.type), c.daemonType) << c.type;
    }
    EXPECT_EQ(GWServiceNameWithFinalDot("local"), "local.");
    // A name that already ends in a dot gets no second one, so the function may be applied
    // repeatedly.
    EXPECT_EQ(GWServiceNameWithFinalDot("local."), "local.");
    EXPECT_EQ(GWServiceNameWithFinalDot(""), "");
    EXPECT_EQ(GWServiceNameWithoutFinalDot("printer.local."), "printer.local");
    EXPECT_EQ(GWServiceNameWithoutFinalDot("printer.local"), "printer.local");
}

TEST(GWNetService, TXTRecordDataBecomesADictionary)
{
    auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    // The strings are first packed into record data and then parsed, so both directions are
    // tested. Six strings leave four keys: the second "rp" is dropped, and so is "=novalue", which
    // has no key.
    auto dictionary = GWNetService::dictionaryFromTXTRecordData(
        GWNetService::dataFromTXTStrings({"rp=printers/a", "adminurl", "empty=", "rp=second", "=novalue", "URF=W8=x"}));
    ASSERT_TRUE(dictionary);
    GWNetService::TXTDictionary expected{
        {"rp", bytes("printers/a")},  // the first of two equal keys wins
        {"adminurl", std::nullopt},   // a key alone has no value
        {"empty", bytes("")},         // unlike a key with an empty one
        {"URF", bytes("W8=x")},       // only the first "=" separates
    };
    EXPECT_EQ(*dictionary, expected);

    // An empty record, and one holding a single empty string (what a service
    // without TXT strings sends), have no keys.
    EXPECT_EQ(GWNetService::dictionaryFromTXTRecordData({}), GWNetService::TXTDictionary{});
    EXPECT_EQ(GWNetService::dictionaryFromTXTRecordData({0}), GWNetService::TXTDictionary{});
    // A length that runs past the end is not a TXT record.
    EXPECT_EQ(GWNetService::dictionaryFromTXTRecordData({5, 'a', '=', 'b'}), std::nullopt);
    // The first string is complete, but the length 4 after it has no bytes. The whole record is
    // refused instead of returning the part that was read.
    EXPECT_EQ(GWNetService::dictionaryFromTXTRecordData({3, 'a', '=', 'b', 4}), std::nullopt);
}

// Gives every test its own daemon, since the framework builds a new fixture object each time. A
// test may therefore withdraw a service or stop the daemon without affecting the next.
class GWServiceBrowserDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!_daemon.skipReason().empty()) {
            // Skipping returns from here, so no start is attempted where the daemon cannot run.
            // The test body is not run after a skip or a failed start.
            GTEST_SKIP() << _daemon.skipReason();
        }
        ASSERT_TRUE(_daemon.start()) << _daemon.lastError();
    }

    KVAvahiTestDaemon _daemon{{kAirPrinter, kPlainPrinter}, {"diag.kestrova.example"}};
};

TEST_F(GWServiceBrowserDaemonTest, FindsASubtypeOnceAndResolvesIt)
{
    Recorder recorder;
    GWServiceBrowser browser;
    browser.setDelegate(&recorder);
    browser.searchForServicesOfType("_ipp._tcp,_universal", "");

    // Nothing arrives while the main run loop is not run.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The pause gave the daemon time to answer, so an empty list shows that results wait for the
    // run loop instead of arriving from another thread.
    EXPECT_TRUE(recorder.found.empty());

    ASSERT_TRUE(runMainLoopUntil([&] { return !recorder.found.empty(); }));
    auto service = recorder.found[0];
    EXPECT_EQ(service->name(), "Front Desk");
    EXPECT_EQ(service->type(), "_ipp._tcp.");
    EXPECT_EQ(service->domain(), "local.");
    // Browsing yields only name, type and domain. The port stays at -1 and the TXT data is absent
    // until the service is resolved.
    EXPECT_EQ(service->port(), -1);
    EXPECT_FALSE(service->TXTRecordData());

    // The service has a delegate of its own; the one set on the browser does not receive resolve
    // results.
    service->setDelegate(&recorder);
    service->resolveWithTimeout(3.0);
    // Waits for either outcome, so a failed resolve ends the wait early and the next line can
    // print its error.
    ASSERT_TRUE(runMainLoopUntil([&] { return !recorder.resolved.empty() || !recorder.notResolved.empty(); }));
    ASSERT_EQ(recorder.resolved.size(), 1u) << (recorder.notResolved.empty() ? "" : recorder.notResolved[0].second.description());
    EXPECT_EQ(recorder.resolved[0], service);
    EXPECT_EQ(service->hostName(), "kvsurvey.local.");
    EXPECT_EQ(service->port(), 631);
    auto addresses = addressTexts(*service);
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "198.51.100.10:631"), addresses.end())
        << testing::PrintToString(addresses);
    ASSERT_TRUE(service->TXTRecordData());
    auto txt = GWNetService::dictionaryFromTXTRecordData(*service->TXTRecordData());
    ASSERT_TRUE(txt);
    EXPECT_EQ(txt->size(), 3u);
    EXPECT_EQ(txt->at("rp"), Bytes({'p', 'r', 'i', 'n', 't', 'e', 'r', 's', '/', 'f', 'r', 'o', 'n', 't'}));
    EXPECT_EQ(txt->at("adminurl"), std::nullopt);

    // Seen over IPv4 and IPv6, still one service; the one without the
    // subtype is not among them.
    runMainLoopUntil([] { return false; }, 4.0);
    // The extra four seconds leave time for a second report of the same printer over the other
    // protocol.
    EXPECT_EQ(recorder.found.size(), 1u);
    // Both answers come in one report, the IPv6 one with its interface.
    EXPECT_EQ(recorder.resolved.size(), 1u);
    addresses = addressTexts(*service);
    // One IPv4 and one IPv6 address are expected. The helper has also checked that a link-local
    // one names its interface.
    EXPECT_EQ(addresses.size(), 2u) << testing::PrintToString(addresses);
    // The wait outlasted the three-second resolve limit, so a timeout firing after success would
    // have shown up here.
    EXPECT_TRUE(recorder.notResolved.empty());
    EXPECT_FALSE(recorder.offMainThread);
}

TEST_F(GWServiceBrowserDaemonTest, ReportsBrowseDomainsAndRemovedServices)
{
    Recorder recorder;
    DomainAndServiceSearch search(recorder, "_ipp._tcp.", "local.");

    // Waits for both printers, so the later removal concerns a service that was already reported.
    ASSERT_TRUE(runMainLoopUntil([&] { return !recorder.domains.empty() && recorder.found.size() == 2; }));
    ASSERT_TRUE(_daemon.withdraw("Back Office")) << _daemon.lastError();
    ASSERT_TRUE(runMainLoopUntil([&] { return !recorder.removed.empty(); }));
    EXPECT_EQ(recorder.removed[0]->name(), "Back Office");
    // The daemon was given this domain without a final dot, but it is reported with one.
    EXPECT_EQ(recorder.domains, std::vector<std::string>{"diag.kestrova.example."});
    EXPECT_TRUE(recorder.searchErrors.empty());

    // A service that comes back is found again as a new one.
    ASSERT_TRUE(_daemon.publish(kPlainPrinter)) << _daemon.lastError();
    // Three means the two printers found at first plus the one published again.
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder.found.size() == 3; }));
    EXPECT_EQ(recorder.found[2]->name(), "Back Office");
    EXPECT_NE(recorder.found[2], recorder.removed[0]);
}

TEST_F(GWServiceBrowserDaemonTest, AResolveThatFindsNothingEndsAtItsTimeLimit)
{
    Recorder recorder;
    // Built directly from its names, without a browser, so resolving can be tested for a service
    // that nobody announces.
    auto missing = std::make_shared<GWNetService>("local.", "_ipp._tcp.", "Nobody Here");
    missing->setDelegate(&recorder);
    auto start = std::chrono::steady_clock::now();
    missing->resolveWithTimeout(1.0);
    ASSERT_TRUE(runMainLoopUntil([&] { return !recorder.notResolved.empty(); }));
    // The bound is a little under the one-second limit to allow for timer inaccuracy, yet still
    // rules out an immediate failure.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(recorder.notResolved[0].first, missing);
    EXPECT_EQ(recorder.notResolved[0].second.code, kGWServiceDiscoveryErrorTimeout);
    EXPECT_TRUE(recorder.resolved.empty());
    // Told once: the ended resolution leaves nothing behind.
    runMainLoopUntil([] { return false; }, 1.5);
    // The loop was served past the time limit again, so a timer left running would have added a
    // second report.
    EXPECT_EQ(recorder.notResolved.size(), 1u);
}

TEST_F(GWServiceBrowserDaemonTest, ADaemonThatGoesAwayEndsTheSearch)
{
    Recorder recorder;
    GWServiceBrowser browser;
    browser.setDelegate(&recorder);
    browser.searchForServicesOfType("_ipp._tcp", "");
    // Seeing both printers first proves that the search was working before the daemon is stopped.
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder.found.size() == 2; }));
    _daemon.stop();
    ASSERT_TRUE(runMainLoopUntil([&] { return !recorder.searchErrors.empty(); }));
    EXPECT_EQ(recorder.searchErrors.size(), 1u);
    EXPECT_EQ(recorder.searchErrors[0].domain, kGWServiceDiscoveryErrorDomain);
}

TEST(GWServiceBrowser, WithoutADaemonSearchesAndResolvesFailFromTheRunLoop)
{
    // Never started; it is asked only whether these tests can run on this machine.
    KVAvahiTestDaemon probe;
    if (!probe.skipReason().empty()) {
        GTEST_SKIP() << probe.skipReason();
    }
    std::string error;
    // The bus must be up so that the failure concerns the absent daemon and not the bus itself.
    ASSERT_TRUE(KVAvahiTestDaemon::startBus(&error)) << error;

    Recorder recorder;
    DomainAndServiceSearch search(recorder, "_kestrova._tcp", "");
    auto service = std::make_shared<GWNetService>("", "_kestrova._tcp", "Anyone");
    service->setDelegate(&recorder);
    service->resolveWithTimeout(3.0);
    // Nothing may be reported from inside the starting calls, even though they cannot succeed.
    // Callers can thus finish their setup before the delegate hears of the failure.
    EXPECT_TRUE(recorder.searchErrors.empty());
    EXPECT_TRUE(recorder.notResolved.empty());

    // Two search errors are expected, one for the domain search and one for the service search,
    // plus the failed resolve.
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder.searchErrors.size() == 2 && !recorder.notResolved.empty(); }));
    for (const auto& e : recorder.searchErrors) {
        EXPECT_EQ(e.code, kGWServiceDiscoveryErrorNoDaemon) << e.description();
        EXPECT_NE(e.message.find("avahi-daemon is not running"), std::string::npos) << e.message;
    }
    EXPECT_EQ(recorder.notResolved[0].second.code, kGWServiceDiscoveryErrorNoDaemon);
    EXPECT_TRUE(recorder.found.empty());
}

}  // namespace
