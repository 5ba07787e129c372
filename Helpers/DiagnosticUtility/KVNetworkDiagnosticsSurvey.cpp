#include "KVNetworkDiagnostics.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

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
    return text ? KVNetworkDiagnostics::_reportText(*text) : std::string("(null)");
}

// The code point of the UTF-8 sequence at the start of the text and its
// length; none when no valid sequence starts there.
std::optional<std::pair<char32_t, size_t>> firstCharacter(std::string_view text)
{
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || length > text.size() || !GWIsValidUTF8(text.substr(0, length))) {
        return std::nullopt;
    }
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        point = point << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    return std::pair(point, length);
}

}  // namespace

namespace {

// Whether a character would not show as itself on a line of its own: a
// control character (C0, DEL, C1), a line or paragraph separator, or a
// bidirectional embedding, override or isolate, which reorders what follows
// it on the line.
bool isUnprintable(char32_t point)
{
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// The text with every byte of an unprintable character and every byte that
// is not part of valid UTF-8 written as dig writes such bytes: a backslash
// and three decimal digits ("\010", "\255"). Tabs stay when keepTabs is
// set; a backslash becomes two unless keepBackslashes is set.
std::string escapedText(std::string_view text, bool keepTabs, bool keepBackslashes)
{
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        auto character = firstCharacter(text);
        const size_t length = character ? character->second : 1;
        const char32_t point = character ? character->first : 0;
        if (!character || (isUnprintable(point) && !(keepTabs && point == '\t'))) {
            for (size_t i = 0; i < length; ++i) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned char>(text[i]));
                shown += escaped;
            }
        } else if (point == '\\' && !keepBackslashes) {
            shown += "\\\\";
        } else {
            shown += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return shown;
}

}  // namespace

std::string KVNetworkDiagnostics::_reportText(std::string_view text)
{
    return escapedText(text, false, false);
}

std::string KVNetworkDiagnostics::_reportDNSText(std::string_view line)
{
    // dig's own escapes and the tabs between its columns stay as dig wrote them.
    return escapedText(line, true, true);
}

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

std::optional<std::string> KVNetworkDiagnostics::_browseDomain(const std::string& domain)
{
    std::string d = GWASCIILowercase(GWTrimWhitespaceAndNewlines(domain));
    if (d.ends_with('.')) {
        d.pop_back();
    }
    // Multicast DNS is browsed anyway.
    if (d == "local") {
        return std::nullopt;
    }
    return d;
}

void KVNetworkDiagnostics::addSearchDomain(const std::string& domain)
{
    if (auto d = _browseDomain(domain)) {
        _browseDomains.insert(*d);
    }
}

void KVNetworkDiagnostics::dumpResolvedService(const std::shared_ptr<GWNetService>& service)
{
    writeText("\nresolved service: " + _reportText(service->domain()) + " " + _reportText(service->type()) + " \"" +
              _reportText(service->name()) + "\" [" + textOrNull(service->hostName()) + "]\n");
    for (const auto& address : service->addresses()) {
        writeText("          " + GWNetworkAddress::addressWithSockAddrData(address).description() + "\n");
    }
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
        bool readable = value && GWIsValidUTF8(text);
        const std::string shown = readable ? _reportText(text) : std::string("<null>");
        writeText("          " + _reportText(key) + " = " + shown + "\n");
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

void KVNetworkDiagnostics::netServiceBrowserDidNotSearch(GWServiceBrowser& browser, const GWError& error)
{
    // The report itself goes on without browse results, and says why.
    GWLog(kGWLogLevelError, nullptr, "service discovery is not available: %@", error);
    _stoppedBrowsers.insert(&browser);
    if (!_firstSearchFailure) {
        _firstSearchFailure = error.message.empty() ? error.description() : error.message;
    }
}

std::optional<std::string> KVNetworkDiagnostics::_discoveryUnavailableReason() const
{
    if (_browsers.empty()) {
        return std::nullopt;
    }
    for (const auto& browser : _browsers) {
        if (!_stoppedBrowsers.contains(browser.get())) {
            return std::nullopt;
        }
    }
    return _firstSearchFailure;
}

void KVNetworkDiagnostics::netServiceDidResolveAddress(const std::shared_ptr<GWNetService>& service)
{
    // Adds one entry per callback without looking for repeats, so a service reported twice would
    // be printed twice.
    _resolvedServices.push_back(service);
}

void KVNetworkDiagnostics::netServiceDidNotResolve(const std::shared_ptr<GWNetService>& service, const GWError&)
{
    writeText("(async) resolve failed for: " + _reportText(service->domain()) + " " + _reportText(service->type()) +
              " " + _reportText(service->name()) + "\n");
}
