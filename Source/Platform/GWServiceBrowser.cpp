/*
 * Turns avahi's browse events into delegate calls, merging sightings of one service on several
 * interfaces and protocols into one object. Both searches start with _begin(), which ends the
 * previous search, takes a usable connection and registers for its failure. Avahi's callbacks then
 * get this browser as user data and feed the _found, _removed and _failed methods, whose sets and
 * maps filter out duplicates. Failure to start is posted to the main run loop, while a later
 * failure is told to the delegate straight from the callback.
 */
#include "GWServiceBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include "GWRunLoop.h"
#include "GWServiceDiscoveryClient.h"
#include "GWServiceDiscoveryNames.h"

// The avahi objects of one running search, freed together with it. An observer of 0 means that
// none is registered.
struct GWServiceBrowser::Search {
    AvahiDomainBrowser* domainBrowser = nullptr;
    AvahiServiceBrowser* serviceBrowser = nullptr;
    GWServiceDiscoveryClient::ObserverId observer = 0;

    ~Search()
    {
        if (domainBrowser) {
            avahi_domain_browser_free(domainBrowser);
        }
        if (serviceBrowser) {
            avahi_service_browser_free(serviceBrowser);
        }
    }
};

// _alive is a shared cell holding this pointer. Posted work keeps a weak reference to it, which
// expires with the browser.
GWServiceBrowser::GWServiceBrowser() : _alive(std::make_shared<GWServiceBrowser*>(this))
{
}

GWServiceBrowser::~GWServiceBrowser()
{
    // Avahi and the failure observer hold a plain pointer to this browser, so both must be
    // detached before it goes away.
    stop();
}

bool GWServiceBrowser::_begin()
{
    stop();
    // A working connection is kept from search to search; one that has failed is replaced.
    // shared() may itself return an unusable connection, which then carries the reason.
    if (!_client || !_client->isUsable()) {
        _client = GWServiceDiscoveryClient::shared();
    }
    if (!_client->isUsable()) {
        _notSearchingLater(_client->error());
        return false;
    }
    _search = std::make_unique<Search>();
    _search->observer = _client->addFailureObserver([this](const GWError& error) { _failed(error); });
    return true;
}

void GWServiceBrowser::searchForBrowsableDomains()
{
    if (!_begin()) {
        return;
    }
    _search->domainBrowser = avahi_domain_browser_new(
        _client->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, nullptr, AVAHI_DOMAIN_BROWSER_BROWSE,
        static_cast<AvahiLookupFlags>(0),
        [](AvahiDomainBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* domain,
           AvahiLookupResultFlags, void* userdata) {
            auto* self = static_cast<GWServiceBrowser*>(userdata);
            if (event == AVAHI_BROWSER_NEW && domain) {
                self->_foundDomain(domain);
            } else if (event == AVAHI_BROWSER_FAILURE) {
                // _failed() frees the avahi browser that is making this callback, so nothing here
                // may use it afterwards.
                self->_failed(self->_client->lastError());
            }
        },
        this);
    if (!_search->domainBrowser) {
        GWError error = _client->lastError();
        // Drops the half-started search and its observer. The error is then posted, so the
        // delegate is not called from inside the caller's own search call.
        stop();
        _notSearchingLater(error);
    }
}

void GWServiceBrowser::searchForServicesOfType(const std::string& type, const std::string& inDomain)
{
    if (!_begin()) {
        return;
    }
    std::string daemonType = GWServiceTypeForDaemon(type);
    std::string domain = GWServiceNameWithoutFinalDot(inDomain);
    // An empty domain is passed as null, which leaves the choice of the default domain to the
    // daemon.
    _search->serviceBrowser = avahi_service_browser_new(
        _client->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, daemonType.c_str(),
        domain.empty() ? nullptr : domain.c_str(), static_cast<AvahiLookupFlags>(0),
        [](AvahiServiceBrowser*, AvahiIfIndex interfaceIndex, AvahiProtocol protocol, AvahiBrowserEvent event,
           const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
            auto* self = static_cast<GWServiceBrowser*>(userdata);
            // Avahi's other events, such as the end of the cached results, are ignored, so the
            // delegate's moreComing argument is false throughout.
            if (event == AVAHI_BROWSER_NEW) {
                self->_foundService(interfaceIndex, protocol, name, type, domain);
            } else if (event == AVAHI_BROWSER_REMOVE) {
                self->_removedService(interfaceIndex, protocol, name, type, domain);
            } else if (event == AVAHI_BROWSER_FAILURE) {
                self->_failed(self->_client->lastError());
            }
        },
        this);
    if (!_search->serviceBrowser) {
        GWError error = _client->lastError();
        stop();
        _notSearchingLater(error);
    }
}

void GWServiceBrowser::stop()
{
    if (!_search) {
        return;
    }
    if (_client && _search->observer != 0) {
        _client->removeFailureObserver(_search->observer);
    }
    // Moving the search out first leaves the browser idle while avahi's objects are freed at the
    // end of the function. Clearing the maps drops just the browser's own references and reports
    // no removals.
    auto search = std::move(_search);
    _domains.clear();
    _services.clear();
}

void GWServiceBrowser::_notSearchingLater(const GWError& error)
{
    // Like every outcome, this reaches the delegate from the run loop.
    std::weak_ptr<GWServiceBrowser*> alive = _alive;
    GWRunLoop::main().perform([alive, error] {
        // The delegate is read when the work runs, so one reset or replaced in the meantime is
        // respected.
        if (auto browser = alive.lock(); browser && (*browser)->_delegate) {
            (*browser)->_delegate->netServiceBrowserDidNotSearch(**browser, error);
        }
    });
}

void GWServiceBrowser::_foundDomain(const std::string& domain)
{
    std::string found = GWServiceNameWithFinalDot(domain);
    // The daemon may report a domain once for each interface and protocol; the set lets the first
    // report through.
    if (!_domains.insert(found).second) {
        return;
    }
    if (_delegate) {
        _delegate->netServiceBrowserDidFindDomain(*this, found, false);
    }
}

void GWServiceBrowser::_foundService(int interfaceIndex, int protocol, const char* name, const char* type,
                                     const char* domain)
{
    if (!name || !type || !domain) {
        return;
    }
    // Type and domain are brought to the same form here and in _removedService(), so both build
    // equal keys.
    InstanceKey key{name, GWServiceNameWithFinalDot(type), GWServiceNameWithFinalDot(domain)};
    auto it = _services.find(key);
    if (it != _services.end()) {
        // A service seen over IPv4 and IPv6 on one interface gives two events but one delegate
        // call. It takes both removals before the delegate hears that it is gone.
        it->second->_addInstance(interfaceIndex, protocol);
        return;
    }
    auto service = std::make_shared<GWNetService>(domain, type, name);
    service->_setClient(_client);
    service->_addInstance(interfaceIndex, protocol);
    // Stored before the delegate is told, so a stop() from inside the delegate call clears this
    // entry too.
    _services.emplace(key, service);
    if (_delegate) {
        _delegate->netServiceBrowserDidFindService(*this, service, false);
    }
}

void GWServiceBrowser::_removedService(int interfaceIndex, int protocol, const char* name, const char* type,
                                       const char* domain)
{
    if (!name || !type || !domain) {
        return;
    }
    auto it = _services.find(InstanceKey{name, GWServiceNameWithFinalDot(type), GWServiceNameWithFinalDot(domain)});
    if (it == _services.end()) {
        return;
    }
    // This copy keeps the service alive for the delegate call after its map entry is erased.
    auto service = it->second;
    service->_removeInstance(interfaceIndex, protocol);
    if (!service->_hasInstances()) {
        _services.erase(it);
        if (_delegate) {
            _delegate->netServiceBrowserDidRemoveService(*this, service, false);
        }
    }
}

void GWServiceBrowser::_failed(const GWError& error)
{
    // The search is ended first, so the delegate may start a new one from its callback without
    // having it torn down here.
    stop();
    if (_delegate) {
        _delegate->netServiceBrowserDidNotSearch(*this, error);
    }
}
