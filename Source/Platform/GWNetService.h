#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GWError.h"
#include "GWServiceDiscoveryNames.h"

class GWNetService;
class GWServiceDiscoveryClient;

// Told about a resolution, from the main run loop.
class GWNetServiceDelegate {
public:
    virtual ~GWNetServiceDelegate() = default;
    // The service has (more) addresses; called again when more arrive later.
    virtual void netServiceDidResolveAddress(const std::shared_ptr<GWNetService>& service) { (void)service; }
    // The resolution ended without any address: timed out, or the daemon failed.
    virtual void netServiceDidNotResolve(const std::shared_ptr<GWNetService>& service, const GWError& error)
    {
        (void)service;
        (void)error;
    }
};

// One DNS-SD service instance: name, type and domain as found by a browser
// (or given), and, once resolved, its host name, port, socket addresses and
// TXT record. Type, domain and host name carry their final dot ("_ipp._tcp.",
// "local.", "printer.local."). Lives in a std::shared_ptr; main thread only.
class GWNetService : public std::enable_shared_from_this<GWNetService> {
public:
    using Bytes = std::vector<uint8_t>;
    using TXTDictionary = std::map<std::string, std::optional<Bytes>>;

    // A service to resolve by name ("" domain: the default one).
    GWNetService(std::string domain, std::string type, std::string name);
    ~GWNetService();
    GWNetService(const GWNetService&) = delete;
    GWNetService& operator=(const GWNetService&) = delete;

    // Not owned; must outlive the resolution or be reset first.
    void setDelegate(GWNetServiceDelegate* delegate) { _delegate = delegate; }
    GWNetServiceDelegate* delegate() const { return _delegate; }

    // Looks up the addresses on every interface and protocol the service was
    // seen on, for at most timeout seconds; the outcome goes to the delegate.
    void resolveWithTimeout(double timeout);
    // Ends a resolution early without telling the delegate.
    void stop();

    const std::string& name() const { return _name; }
    const std::string& type() const { return _type; }
    const std::string& domain() const { return _domain; }
    const std::optional<std::string>& hostName() const { return _hostName; }
    // -1 until resolved.
    int port() const { return _port; }
    // Socket addresses (sockaddr_in or sockaddr_in6 bytes, with the port), in
    // the order they were resolved, each once.
    const std::vector<Bytes>& addresses() const { return _addresses; }
    // The TXT record as DNS wire data (length-prefixed strings); none until resolved.
    const std::optional<Bytes>& TXTRecordData() const { return _txtRecordData; }

    // TXT record data as key → value ("key" alone: no value); of two equal
    // keys the first wins, and a string without a key is passed over. None
    // when the data is not a well-formed TXT record.
    static std::optional<TXTDictionary> dictionaryFromTXTRecordData(const Bytes& data);
    // The inverse, for tests and publishers: "key=value" or "key" strings.
    static Bytes dataFromTXTStrings(const std::vector<std::string>& strings);

    // What a resolution would have found, for a service known by other means.
    void _setResolvedValuesForTesting(std::optional<std::string> hostName, int port, std::vector<Bytes> addresses,
                                      std::optional<Bytes> txtRecordData);

private:
    // The browser records where it saw the service and which daemon client
    // resolves it.
    friend class GWServiceBrowser;

    // Where a browser saw the service: daemon interface index and protocol.
    void _addInstance(int interfaceIndex, int protocol);
    void _removeInstance(int interfaceIndex, int protocol);
    bool _hasInstances() const { return !_instances.empty(); }
    void _setClient(std::shared_ptr<GWServiceDiscoveryClient> client) { _client = std::move(client); }

    struct Resolution;
    struct Resolver;
    void _startResolver(int interfaceIndex, int protocol);
    void _resolverFound(Resolver* resolver, const char* hostName, const Bytes& address, uint16_t port, const Bytes& txt);
    void _resolverDone(Resolver* resolver, const std::optional<GWError>& failure);
    void _settle();
    void _timedOut();
    void _endResolution();
    void _reportResolved();
    void _reportNotResolved(const GWError& error);
    void _reportNotResolvedLater(const GWError& error);

    std::string _domain;
    std::string _type;
    std::string _name;
    std::optional<std::string> _hostName;
    int _port = -1;
    std::vector<Bytes> _addresses;
    std::optional<Bytes> _txtRecordData;
    GWNetServiceDelegate* _delegate = nullptr;
    std::vector<std::pair<int, int>> _instances;
    std::shared_ptr<GWServiceDiscoveryClient> _client;
    std::unique_ptr<Resolution> _resolution;
    uint64_t _generation = 0;  // counts resolutions, so late news of an old one is dropped
};
