/*
 * Resolves one named service through Avahi into a host name, port, socket addresses and TXT
 * record, and converts TXT records between wire data and dictionaries. A resolution runs one
 * resolver for each interface and protocol the service was seen on; their answers gather in the
 * service object, and once none is pending a short settling delay leads to one call to the
 * delegate. The resolution then stays open until its timeout, so that places added later can bring
 * further addresses. Its state lives in one heap object whose destruction stops the timers and
 * frees the resolvers, so ending it in any way is a matter of dropping that object. Timer and
 * queued callbacks hold weak references, which is why the service must be owned by a shared_ptr
 * before resolving starts.
 */
#include "GWNetService.h"

#include <algorithm>
#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <cstring>
#include <netinet/in.h>

#include "GWRunLoop.h"
#include "GWServiceDiscoveryClient.h"
#include "GWServiceDiscoveryNames.h"

// Passed to Avahi as the callback's user pointer, so it is heap-allocated and must keep its
// address until the handle is freed, even when the vector holding it grows.
struct GWNetService::Resolver {
    GWNetService* service;
    AvahiServiceResolver* handle = nullptr;
};

// The state of one run of resolveWithTimeout. A resolver leaves pending as soon as it has answered
// or failed, so an empty pending means that nothing is outstanding, not that the resolution is
// over.
struct GWNetService::Resolution {
    std::vector<std::unique_ptr<Resolver>> pending;
    std::shared_ptr<GWTimer> timer;
    std::shared_ptr<GWTimer> settleTimer;  // armed while the answers are all in, but not yet told
    bool unreported = false;  // addresses found since the delegate was last told
    bool resolved = false;    // the delegate was told at least once
    // The latest failure only; it reaches the delegate just when no address was found.
    std::optional<GWError> failure;
    GWServiceDiscoveryClient::ObserverId observer = 0;

    ~Resolution()
    {
        if (timer) {
            timer->invalidate();
        }
        if (settleTimer) {
            settleTimer->invalidate();
        }
        // Handles here are never null, since _startResolver adds a resolver only after Avahi has
        // made it. They are freed before the Resolver objects their callbacks point to.
        for (auto& resolver : pending) {
            avahi_service_resolver_free(resolver->handle);
        }
    }
};

namespace {

// A service seen over IPv4 and IPv6 (or on several interfaces) is found place
// by place, each a moment after the other; answers are told together once
// no new place has turned up for this long.
constexpr double kSettleInterval = 0.5;

// Gives an empty result for a protocol other than IPv4 or IPv6, which _resolverFound takes as no
// address. The structures are zeroed first because addresses are later compared byte by byte to
// find duplicates.
GWNetService::Bytes socketAddressBytes(const AvahiAddress* address, uint16_t port, AvahiIfIndex interfaceIndex)
{
    GWNetService::Bytes bytes;
    if (address->proto == AVAHI_PROTO_INET) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        // Avahi hands over the port in host order but the address already in network order, so
        // only the port is swapped.
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = address->data.ipv4.address;
        bytes.resize(sizeof sin);
        std::memcpy(bytes.data(), &sin, sizeof sin);
    } else if (address->proto == AVAHI_PROTO_INET6) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(sin6.sin6_addr.s6_addr, address->data.ipv6.address, 16);
        // A link-local address means nothing without the interface it was seen on.
        if (IN6_IS_ADDR_LINKLOCAL(&sin6.sin6_addr) && interfaceIndex > 0) {
            // The scope also makes the bytes differ, so the same link-local address seen on two
            // interfaces is kept as two addresses.
            sin6.sin6_scope_id = static_cast<uint32_t>(interfaceIndex);
        }
        bytes.resize(sizeof sin6);
        std::memcpy(bytes.data(), &sin6, sizeof sin6);
    }
    return bytes;
}

// Writes each string as a length byte and its text: "a=1" becomes 3, 'a', '=', '1'. A null list
// gives empty data.
GWNetService::Bytes txtRecordBytes(AvahiStringList* txt)
{
    GWNetService::Bytes bytes;
    for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
        // A string longer than one length byte can say cannot be sent anyway.
        size_t size = std::min<size_t>(avahi_string_list_get_size(item), 255);
        bytes.push_back(static_cast<uint8_t>(size));
        const uint8_t* text = avahi_string_list_get_text(item);
        bytes.insert(bytes.end(), text, text + size);
    }
    return bytes;
}

}  // namespace

GWNetService::GWNetService(std::string domain, std::string type, std::string name)
    : _domain(GWServiceNameWithFinalDot(domain)), _type(GWServiceNameWithFinalDot(type)), _name(std::move(name))
{
}

GWNetService::~GWNetService()
{
    _endResolution();
}

void GWNetService::resolveWithTimeout(double timeout)
{
    _endResolution();
    // Drops a failure notice still queued by an earlier call, which compares this number before it
    // reports.
    ++_generation;
    if (!_client || !_client->isUsable()) {
        _client = GWServiceDiscoveryClient::shared();
    }
    if (!_client->isUsable()) {
        _reportNotResolvedLater(_client->error());
        return;
    }
    _resolution = std::make_unique<Resolution>();
    std::weak_ptr<GWNetService> weak = weak_from_this();
    // Capturing the bare this works because _endResolution, which the destructor also runs,
    // removes the observer. The resolved flag is copied first, as ending the resolution destroys
    // it.
    _resolution->observer = _client->addFailureObserver([this](const GWError& error) {
        bool resolved = _resolution->resolved;
        _endResolution();
        if (!resolved) {
            _reportNotResolved(error);
        }
    });
    // A service not found by a browser has no known places, so one resolver asks on any interface
    // and protocol.
    if (_instances.empty()) {
        _startResolver(AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC);
    } else {
        for (const auto& [interfaceIndex, protocol] : _instances) {
            _startResolver(interfaceIndex, protocol);
        }
    }
    // Not one resolver could be started, so no callback would ever come to end this resolution.
    if (_resolution->pending.empty()) {
        GWError error = _resolution->failure.value_or(GWServiceDiscoveryClient::errorWithCode(AVAHI_ERR_FAILURE));
        _endResolution();
        _reportNotResolvedLater(error);
        return;
    }
    // A zero or negative timeout becomes 0. The callback uses _resolution unchecked, relying on
    // ~Resolution to invalidate this timer whenever the resolution ends sooner.
    _resolution->timer = GWRunLoop::main().scheduleTimer(timeout > 0 ? timeout : 0, false, [weak] {
        if (auto self = weak.lock()) {
            self->_timedOut();
        }
    });
}

void GWNetService::stop()
{
    _endResolution();
    // Also silences a failure notice that is queued but not yet delivered.
    ++_generation;
}

void GWNetService::_setResolvedValuesForTesting(std::optional<std::string> hostName, int port, std::vector<Bytes> addresses,
                                      std::optional<Bytes> txtRecordData)
{
    _hostName = std::move(hostName);
    _port = port;
    _addresses = std::move(addresses);
    _txtRecordData = std::move(txtRecordData);
}

// A place already known is ignored, so it is not resolved twice.
void GWNetService::_addInstance(int interfaceIndex, int protocol)
{
    auto instance = std::make_pair(interfaceIndex, protocol);
    if (std::find(_instances.begin(), _instances.end(), instance) != _instances.end()) {
        return;
    }
    _instances.push_back(instance);
    // Seen somewhere new while resolving: that place may have other addresses.
    if (_resolution) {
        _startResolver(interfaceIndex, protocol);
    }
}

// Affects later resolutions only; a resolver already running for this place carries on.
void GWNetService::_removeInstance(int interfaceIndex, int protocol)
{
    std::erase(_instances, std::make_pair(interfaceIndex, protocol));
}

void GWNetService::_startResolver(int interfaceIndex, int protocol)
{
    // A new answer is now expected, so the delegate is not told until it is in and the settling
    // delay has run afresh.
    if (_resolution->settleTimer) {
        _resolution->settleTimer->invalidate();
        _resolution->settleTimer.reset();
    }
    auto resolver = std::make_unique<Resolver>();
    resolver->service = this;
    std::string type = GWServiceNameWithoutFinalDot(_type);
    std::string domain = GWServiceNameWithoutFinalDot(_domain);
    resolver->handle = avahi_service_resolver_new(
        _client->client(), interfaceIndex, protocol, _name.c_str(), type.c_str(), domain.empty() ? nullptr : domain.c_str(),
        protocol, static_cast<AvahiLookupFlags>(0),
        [](AvahiServiceResolver*, AvahiIfIndex interfaceIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
           const char*, const char*, const char* hostName, const AvahiAddress* address, uint16_t port,
           AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
            auto* resolver = static_cast<Resolver*>(userdata);
            GWNetService* service = resolver->service;
            if (event == AVAHI_RESOLVER_FOUND && address) {
                // The address and TXT record are copied before _resolverFound, because that ends
                // by freeing the resolver that delivered them.
                Bytes socketAddress = socketAddressBytes(address, port, interfaceIndex);
                Bytes txtData = txtRecordBytes(txt);
                service->_resolverFound(resolver, hostName, socketAddress, port, txtData);
            } else {
                service->_resolverDone(resolver, service->_client->lastError());
            }
        },
        resolver.get());
    // The failure is only recorded; other resolvers may still succeed, and resolveWithTimeout
    // checks whether any started.
    if (!resolver->handle) {
        _resolution->failure = _client->lastError();
        return;
    }
    _resolution->pending.push_back(std::move(resolver));
}

void GWNetService::_resolverFound(Resolver* resolver, const char* hostName, const Bytes& socketAddress, uint16_t port,
                                  const Bytes& txt)
{
    if (hostName) {
        _hostName = GWServiceNameWithFinalDot(hostName);
    }
    _port = port;
    _txtRecordData = txt;
    if (!socketAddress.empty() && std::find(_addresses.begin(), _addresses.end(), socketAddress) == _addresses.end()) {
        _addresses.push_back(socketAddress);
        _resolution->unreported = true;
    }
    _resolverDone(resolver, std::nullopt);
}

void GWNetService::_resolverDone(Resolver* resolver, const std::optional<GWError>& failure)
{
    auto& pending = _resolution->pending;
    auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& r) { return r.get() == resolver; });
    if (it == pending.end()) {
        return;
    }
    // Freeing the resolver from inside its own callback is allowed.
    avahi_service_resolver_free((*it)->handle);
    // Destroys the Resolver, so the pointer passed in must not be used from here on.
    pending.erase(it);
    if (failure) {
        _resolution->failure = failure;
    }
    _settle();
}

// Runs after each answer. For example, an answer at 1.0 s arms the timer for 1.5 s; a place added
// at 1.2 s cancels it, and its answer at 1.3 s arms it for 1.8 s, when both addresses are told
// together. A failure counts only if no address is waiting or has been told.
void GWNetService::_settle()
{
    if (!_resolution->pending.empty()) {
        return;
    }
    // Every place the service was seen has answered: tell what came in at
    // once rather than address by address.
    if (_resolution->unreported) {
        if (!_resolution->settleTimer) {
            std::weak_ptr<GWNetService> weak = weak_from_this();
            _resolution->settleTimer = GWRunLoop::main().scheduleTimer(kSettleInterval, false, [weak] {
                auto self = weak.lock();
                if (self && self->_resolution) {
                    self->_resolution->settleTimer.reset();
                    if (self->_resolution->pending.empty() && self->_resolution->unreported) {
                        self->_reportResolved();
                    }
                }
            });
        }
    } else if (!_resolution->resolved && _resolution->failure) {
        GWError error = *_resolution->failure;
        _endResolution();
        _reportNotResolved(error);
    }
}

// Addresses still waiting for the settling delay are told now rather than lost. If some were told
// earlier and nothing new came, the resolution ends silently.
void GWNetService::_timedOut()
{
    bool unreported = _resolution->unreported;
    bool resolved = _resolution->resolved;
    _resolution->timer.reset();
    _endResolution();
    if (unreported) {
        _reportResolved();
    } else if (!resolved) {
        _reportNotResolved(GWError{kGWServiceDiscoveryErrorDomain, kGWServiceDiscoveryErrorTimeout,
                                   "the service did not resolve in time"});
    }
}

void GWNetService::_endResolution()
{
    if (!_resolution) {
        return;
    }
    if (_client && _resolution->observer != 0) {
        _client->removeFailureObserver(_resolution->observer);
    }
    // Freed after it is out of the field, in case freeing calls back.
    auto resolution = std::move(_resolution);
}

// Also called by _timedOut when the resolution is already gone, hence the check. The flags are set
// before the delegate is told, since it may stop or restart the resolution from inside the call.
void GWNetService::_reportResolved()
{
    if (_resolution) {
        _resolution->unreported = false;
        _resolution->resolved = true;
    }
    // Keeps the service alive through the call even if the delegate lets go of its own reference.
    auto self = shared_from_this();
    if (_delegate) {
        _delegate->netServiceDidResolveAddress(self);
    }
}

void GWNetService::_reportNotResolved(const GWError& error)
{
    auto self = shared_from_this();
    if (_delegate) {
        _delegate->netServiceDidNotResolve(self, error);
    }
}

void GWNetService::_reportNotResolvedLater(const GWError& error)
{
    // Outcomes reach the delegate from the run loop only, never from inside
    // the call that asked for them.
    std::weak_ptr<GWNetService> weak = weak_from_this();
    uint64_t generation = _generation;
    GWRunLoop::main().perform([weak, generation, error] {
        auto self = weak.lock();
        if (self && self->_generation == generation) {
            self->_reportNotResolved(error);
        }
    });
}

// Reads the strings one by one: 3, 'a', '=', '1' gives "a" the value "1". "a=" has an empty value,
// while "a" alone has none. Empty data gives an empty dictionary.
std::optional<GWNetService::TXTDictionary> GWNetService::dictionaryFromTXTRecordData(const Bytes& data)
{
    TXTDictionary dictionary;
    size_t offset = 0;
    while (offset < data.size()) {
        size_t length = data[offset++];
        // Compares with what is left instead of adding to offset; offset is at most the size here,
        // so the subtraction cannot wrap.
        if (length > data.size() - offset) {
            return std::nullopt;
        }
        std::string entry(reinterpret_cast<const char*>(data.data() + offset), length);
        offset += length;
        size_t equals = entry.find('=');
        // Without an equals sign, find gives npos and the whole entry becomes the key.
        std::string key = entry.substr(0, equals);
        if (key.empty()) {
            continue;
        }
        std::optional<Bytes> value;
        if (equals != std::string::npos) {
            value = Bytes(entry.begin() + static_cast<std::ptrdiff_t>(equals) + 1, entry.end());
        }
        // emplace leaves an existing key untouched, which is what lets the first of two equal keys
        // win.
        dictionary.emplace(std::move(key), std::move(value));
    }
    return dictionary;
}

GWNetService::Bytes GWNetService::dataFromTXTStrings(const std::vector<std::string>& strings)
{
    Bytes data;
    for (const auto& text : strings) {
        // The length must fit in one byte, so a string of 300 bytes is cut to its first 255.
        size_t size = std::min<size_t>(text.size(), 255);
        data.push_back(static_cast<uint8_t>(size));
        data.insert(data.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return data;
}
