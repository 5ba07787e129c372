#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "GWError.h"
#include "GWServiceDiscoveryNames.h"
#include "GWNetService.h"

class GWServiceBrowser;
class GWServiceDiscoveryClient;

// Told what a browser finds, from the main run loop.
class GWServiceBrowserDelegate {
public:
    virtual ~GWServiceBrowserDelegate() = default;
    // A browsable domain, with its final dot; each domain once.
    virtual void netServiceBrowserDidFindDomain(GWServiceBrowser& browser, const std::string& domain, bool moreComing)
    {
        (void)browser, (void)domain, (void)moreComing;
    }
    // A service instance, once however many interfaces and protocols it is seen on.
    virtual void netServiceBrowserDidFindService(GWServiceBrowser& browser, const std::shared_ptr<GWNetService>& service,
                                                 bool moreComing)
    {
        (void)browser, (void)service, (void)moreComing;
    }
    // The instance is gone from every place it was seen.
    virtual void netServiceBrowserDidRemoveService(GWServiceBrowser& browser,
                                                   const std::shared_ptr<GWNetService>& service, bool moreComing)
    {
        (void)browser, (void)service, (void)moreComing;
    }
    // The search could not start or broke off: no daemon, a bad type, the daemon went away.
    virtual void netServiceBrowserDidNotSearch(GWServiceBrowser& browser, const GWError& error)
    {
        (void)browser, (void)error;
    }
};

// A DNS-SD browser for browsable domains or for the instances of one service
// type, through avahi-daemon. It searches until stopped or destroyed; results
// reach the delegate on the main thread while GWRunLoop::main() runs. Main
// thread only.
class GWServiceBrowser {
public:
    GWServiceBrowser();
    ~GWServiceBrowser();
    GWServiceBrowser(const GWServiceBrowser&) = delete;
    GWServiceBrowser& operator=(const GWServiceBrowser&) = delete;

    // Not owned; must outlive the search or be reset first.
    void setDelegate(GWServiceBrowserDelegate* delegate) { _delegate = delegate; }
    GWServiceBrowserDelegate* delegate() const { return _delegate; }

    // The domains the network recommends for browsing.
    void searchForBrowsableDomains();
    // Instances of a type ("_ipp._tcp", or with a subtype "_ipp._tcp,_universal")
    // in a domain ("" or "local.": the default browse domains).
    void searchForServicesOfType(const std::string& type, const std::string& inDomain);
    // Ends the search; services already found stay usable.
    void stop();

private:
    struct Search;
    using InstanceKey = std::tuple<std::string, std::string, std::string>;  // name, type, domain

    bool _begin();
    void _notSearchingLater(const GWError& error);
    void _foundDomain(const std::string& domain);
    void _foundService(int interfaceIndex, int protocol, const char* name, const char* type, const char* domain);
    void _removedService(int interfaceIndex, int protocol, const char* name, const char* type, const char* domain);
    void _failed(const GWError& error);

    GWServiceBrowserDelegate* _delegate = nullptr;
    std::shared_ptr<GWServiceDiscoveryClient> _client;
    std::unique_ptr<Search> _search;
    std::shared_ptr<GWServiceBrowser*> _alive;  // lets posted work find out the browser is gone
    std::set<std::string> _domains;
    std::map<InstanceKey, std::shared_ptr<GWNetService>> _services;
};
