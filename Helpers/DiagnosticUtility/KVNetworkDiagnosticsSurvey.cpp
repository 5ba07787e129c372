/*
 * Runs the service-discovery side of the report: it starts the browsers, collects what they find
 * and prints resolved services. A found service is told to resolve at once, and on success its
 * callback puts it in the list that run prints from. Found domains pass through the same
 * normalising step as those run adds itself. Callbacks arrive only while the main run loop runs,
 * so nothing is collected straight after the survey starts.
 */
#include "KVNetworkDiagnostics.h"

#include <cstdio>
#include <functional>

#include "GWLogger.h"
#include "GWNetworkAddress.h"
#include "GWStrings.h"

namespace {

// Resolution of one found service is given up after this many seconds.
constexpr double kResolveTimeout = 3.0;

// Writes by length and without a format, so percent signs and zero bytes in names or TXT values
// from the network go out as they are.
void writeText(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string textOrNull(const std::optional<std::string>& text)
{
    return text ? *text : std::string("(null)");
}

}  // namespace

void KVNetworkDiagnostics::_startSurvey()
{
    auto start = [this](const std::function<void(GWServiceBrowser&)>& search) {
        auto browser = std::make_shared<GWServiceBrowser>();
        // Set before the search begins, so that no early result can miss its receiver.
        browser->setDelegate(this);
        search(*browser);
        // Keeps the browser alive after this function returns.
        _browsers.push_back(browser);
    };
    start([](GWServiceBrowser& browser) { browser.searchForBrowsableDomains(); });
    start([](GWServiceBrowser& browser) { browser.searchForServicesOfType("_ipp._tcp,_universal", ""); });
    start([](GWServiceBrowser& browser) { browser.searchForServicesOfType("_kestrova._tcp", ""); });
}

void KVNetworkDiagnostics::addSearchDomain(const std::string& domain)
{
    // Normalising first lets the set merge different spellings: " Example.COM. " and "example.com"
    // both become "example.com".
    std::string d = GWASCIILowercase(GWTrimWhitespaceAndNewlines(domain));
    if (d.ends_with('.')) {
        d.pop_back();
    }
    // Multicast DNS is browsed anyway.
    if (d == "local") {
        return;
    }
    _browseDomains.insert(d);
}

void KVNetworkDiagnostics::dumpResolvedService(const std::shared_ptr<GWNetService>& service)
{
    writeText("\nresolved service: " + service->domain() + " " + service->type() + " \"" + service->name() + "\" [" +
              textOrNull(service->hostName()) + "]\n");
    for (const auto& address : service->addresses()) {
        writeText("          " + GWNetworkAddress::addressWithSockAddrData(address).description() + "\n");
    }
    // Without TXT data, or with data that cannot be parsed, the block ends after the addresses.
    if (!service->TXTRecordData()) {
        return;
    }
    auto txt = GWNetService::dictionaryFromTXTRecordData(*service->TXTRecordData());
    if (!txt) {
        return;
    }
    // The dictionary's order is the literal, case-sensitive order of the keys.
    for (const auto& [key, value] : *txt) {
        std::string text;
        if (value) {
            text.assign(value->begin(), value->end());
        }
        // A key without a value and a value that is not valid UTF-8 both print as <null>, so
        // binary data does not reach the report.
        bool readable = value && GWIsValidUTF8(text);
        writeText("          " + key + " = " + (readable ? text : std::string("<null>")) + "\n");
    }
}

std::string KVNetworkDiagnostics::_serviceType(const GWNetService& service)
{
    return service.type();
}

void KVNetworkDiagnostics::netServiceBrowserDidFindDomain(GWServiceBrowser&, const std::string& domain, bool)
{
    addSearchDomain(domain);
}

void KVNetworkDiagnostics::netServiceBrowserDidFindService(GWServiceBrowser&,
                                                           const std::shared_ptr<GWNetService>& service, bool)
{
    service->setDelegate(this);
    service->resolveWithTimeout(kResolveTimeout);
    // Holds on to the service while it resolves, whether or not that succeeds.
    _discoveredServices.push_back(service);
}

// Deliberately without effect on the collections: a service that disappears during the run stays
// in the report if it had resolved.
void KVNetworkDiagnostics::netServiceBrowserDidRemoveService(GWServiceBrowser&, const std::shared_ptr<GWNetService>&,
                                                             bool)
{
}

void KVNetworkDiagnostics::netServiceBrowserDidNotSearch(GWServiceBrowser&, const GWError& error)
{
    // The report itself goes on without browse results.
    GWLog(kGWLogLevelError, nullptr, "service discovery is not available: %@", error);
}

void KVNetworkDiagnostics::netServiceDidResolveAddress(const std::shared_ptr<GWNetService>& service)
{
    // Adds one entry per callback without looking for repeats, so a service reported twice would
    // be printed twice.
    _resolvedServices.push_back(service);
}

void KVNetworkDiagnostics::netServiceDidNotResolve(const std::shared_ptr<GWNetService>& service, const GWError&)
{
    // Written the moment the callback arrives, so this line can appear in the middle of whichever
    // section is being printed.
    writeText("(async) resolve failed for: " + service->domain() + " " + service->type() + " " + service->name() + "\n");
}
