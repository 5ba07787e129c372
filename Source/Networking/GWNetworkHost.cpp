/*
 * Keeps a host as a name and a port, formats them for URLs and Host headers, and resolves them to
 * addresses. Constructors try the address syntax first and store the address's own text if it is
 * valid. resolvedAddresses repeats that test, so address text is answered at once, and other names
 * go to _resolveName. There a detached thread runs the system resolver and hands its outcome back
 * through a shared, locked Resolution, while the caller waits up to the time limit.
 */
#include "GWNetworkHost.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

#include "GWLogger.h"
#include "GWStrings.h"

namespace {

// Errors made here all carry code 1, so callers can tell them apart only by domain and message.
GWError resolveError(const char* domain, std::string message)
{
    return GWError{domain, 1, std::move(message)};
}

// One resolution in flight. The resolver thread owns a share of it, so that
// a resolution given up at the time limit may still end safely later.
struct Resolution {
    // Guards the other fields, which the resolver thread writes and the waiting caller reads.
    std::mutex lock;
    std::condition_variable finished;
    // Tells a real finish from a spurious wake-up, and lets a caller that starts waiting late see
    // that the result is already there.
    bool done = false;
    int result = 0;
    std::vector<std::vector<uint8_t>> addresses;
};

// Runs on the detached thread. The references point to copies that std::thread keeps for the
// thread's lifetime, so they stay good after the caller has returned.
void resolve(const std::shared_ptr<Resolution>& resolution, const std::string& name)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // each address once
    struct addrinfo* found = nullptr;
    // Called without the lock: it may block for long, and the waiting caller needs the lock to
    // wake at its deadline.
    const int result = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    std::vector<std::vector<uint8_t>> addresses;
    if (result == 0) {
        for (const struct addrinfo* entry = found; entry; entry = entry->ai_next) {
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(entry->ai_addr);
            // Copies each socket address as raw bytes, because freeaddrinfo releases the whole
            // list, the addresses included.
            addresses.emplace_back(bytes, bytes + entry->ai_addrlen);
        }
        freeaddrinfo(found);
    }
    std::lock_guard<std::mutex> guard(resolution->lock);
    resolution->result = result;
    resolution->addresses = std::move(addresses);
    resolution->done = true;
    resolution->finished.notify_all();
}

}  // namespace

GWNetworkHost::GWNetworkHost(std::string_view name) : GWNetworkHost(name, 0)
{
}

GWNetworkHost::GWNetworkHost(std::string_view name, int32_t defaultPort)
{
    GWNetworkAddress address = GWNetworkAddress::addressWithString(name, defaultPort);
    if (address.isValid()) {
        // Stores the normalised address without its port or brackets: "[fe80::1]:631" becomes
        // "fe80::1" and 631. The default port was already applied while parsing.
        _hostName = address.addressString();
        _defaultPort = address.port();
        return;
    }
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
        _hostName = std::string(name.substr(0, colon));
        const int32_t port = GWDecimalValue<int>(name.substr(colon + 1));
        _defaultPort = port != 0 ? port : defaultPort;
        return;
    }
    _hostName = std::string(name);
    _defaultPort = defaultPort;
}

GWNetworkHost::GWNetworkHost(const GWNetworkAddress& address)
{
    if (address.isValid()) {
        _hostName = address.addressString();
        _defaultPort = address.port();
    }
}

GWNetworkHost GWNetworkHost::hostWithName(std::string_view name)
{
    return GWNetworkHost(name);
}

GWNetworkHost GWNetworkHost::hostWithName(std::string_view name, int32_t defaultPort)
{
    return GWNetworkHost(name, defaultPort);
}

// The members not listed start from their in-class defaults, so the copy has no error.
GWNetworkHost::GWNetworkHost(const GWNetworkHost& other) : _hostName(other._hostName), _defaultPort(other._defaultPort)
{
}

GWNetworkHost& GWNetworkHost::operator=(const GWNetworkHost& other)
{
    // Without this test, assigning a host to itself would wipe its error and resolution state.
    if (this != &other) {
        _hostName = other._hostName;
        _defaultPort = other._defaultPort;
        _resetResolution();
    }
    return *this;
}

bool GWNetworkHost::_isLocalPath() const
{
    return _hostName && !_hostName->empty() && (*_hostName)[0] == '/';
}

// ---- text forms --------------------------------------------------------------------

std::optional<std::string> GWNetworkHost::hostNameWithPort() const
{
    if (!_hostName) {
        return std::nullopt;
    }
    if (_isLocalPath()) {
        return _hostName;
    }
    const int32_t port = _defaultPort != 0 ? _defaultPort : kGWNetworkHostDefaultPort;
    // A host name never holds ":" (the name's own port is split off), so one
    // that does is an IPv6 address; brackets keep its groups apart from the
    // port in URLs and Host headers.
    const bool bracket = _hostName->find(':') != std::string::npos;
    // Without a port of its own the host still shows one: "printhost" gives "printhost:80".
    return (bracket ? "[" + *_hostName + "]" : *_hostName) + ":" + std::to_string(port);
}

std::string GWNetworkHost::description() const
{
    return hostNameWithPort().value_or("(null)");
}

std::optional<std::string> GWNetworkHost::hostNameWithPortUrlFormatted() const
{
    if (!_isLocalPath()) {
        return hostNameWithPort();
    }
    // The whole path is one host component: everything but the unreserved
    // characters is escaped, "/" included, so that no character of the path
    // can end the component or start another part of the URL.
    std::string escaped;
    // Read as unsigned so that bytes above 127 are not sign-extended: 0xC3 becomes "%C3". A local
    // path implies a name, so the optional is known to be filled here.
    for (unsigned char c : *_hostName) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", c);
            escaped += hex;
        }
    }
    return escaped;
}

std::optional<std::string> GWNetworkHost::hostNameWithPortHostHeaderFormatted() const
{
    if (_isLocalPath()) {
        return std::string("localhost");
    }
    return hostNameWithPort();
}

std::optional<std::string> GWNetworkHost::urlStringWithScheme(std::string_view scheme, std::string_view resource) const
{
    std::optional<std::string> host = hostNameWithPortUrlFormatted();
    if (!host) {
        return std::nullopt;
    }
    std::string url(scheme);
    if (_isLocalPath()) {
        url += "+unix";
    }
    url += "://" + *host;
    if (resource.empty() || resource[0] != '/') {
        url += '/';
    }
    url += resource;
    return url;
}

std::optional<std::string> GWNetworkHost::httpUrlStringWithResource(std::string_view resource) const
{
    return urlStringWithScheme("http", resource);
}

std::optional<std::string> GWNetworkHost::httpsUrlStringWithResource(std::string_view resource) const
{
    return urlStringWithScheme("https", resource);
}

// ---- resolution --------------------------------------------------------------------------

void GWNetworkHost::_resetResolution()
{
    _resolveFinished = false;
    _resolveCancel = false;
    _error.reset();
}

// Tries the name as address text first, and the host's port is used for it. Without a name the
// result is none and error() stays empty.
std::optional<std::vector<GWNetworkAddress>> GWNetworkHost::resolvedAddresses()
{
    _resetResolution();
    if (_hostName) {
        GWNetworkAddress address = GWNetworkAddress::addressWithString(*_hostName, _defaultPort);
        if (address.isValid()) {
            return std::vector<GWNetworkAddress>{address};
        }
    }
    return _resolveName(_hostName);
}

std::optional<std::vector<GWNetworkAddress>> GWNetworkHost::_resolveName(const std::optional<std::string>& name)
{
    _resetResolution();
    if (!name) {
        return std::nullopt;
    }
    // An exact, case-sensitive match; another spelling such as "LOCALHOST" goes to the system
    // resolver.
    if (*name == "localhost") {
        return std::vector<GWNetworkAddress>{GWNetworkAddress::addressWithString("127.0.0.1", _defaultPort),
                                             GWNetworkAddress::addressWithString("::1", _defaultPort)};
    }
    if (!name->empty() && (*name)[0] == '/') {
        GWNetworkAddress local = GWNetworkAddress::addressWithString(*name);
        if (!local.isValid()) {
            // A path too long for a socket address is no address at all.
            _error = resolveError(kGWNetworkHostResolveErrorDomain, "not a socket path");
            return std::nullopt;
        }
        return std::vector<GWNetworkAddress>{local};
    }

    // The system resolver cannot be given a time limit, so it runs on a
    // thread of its own and is left to finish by itself when the limit passes.
    auto resolution = std::make_shared<Resolution>();
    try {
        // Detached because destroying a joinable std::thread ends the process, and joining would
        // wait past the limit. The constructor throws if no thread can be started, which becomes
        // an ordinary resolve error here.
        std::thread(resolve, resolution, *name).detach();
    } catch (const std::system_error& failure) {
        _error = resolveError(kGWNetworkHostResolveErrorDomain, failure.what());
        return std::nullopt;
    }
    std::vector<std::vector<uint8_t>> found;
    {
        std::unique_lock<std::mutex> guard(resolution->lock);
        // The steady clock keeps the limit unaffected by changes to the system time. The cast is
        // needed because a duration held in a double does not convert implicitly to the clock's
        // integer duration.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(kGWNetworkHostResolveTimeLimit));
        // The lock is released while waiting and held again on return, so the result can be read
        // below. After a timeout nothing is taken from the Resolution; it is freed when the thread
        // drops the last share.
        if (!resolution->finished.wait_until(guard, deadline, [&] { return resolution->done; })) {
            _resolveCancel = true;
        } else {
            _resolveFinished = true;
            if (resolution->result != 0) {
                _error = resolveError(kGWNetworkHostErrorDomain, gai_strerror(resolution->result));
            }
            found = std::move(resolution->addresses);
        }
    }
    if (_resolveCancel) {
        GWLog(kGWLogLevelError, nullptr, "timeout resolving %@", *name);
        _error = resolveError(kGWNetworkHostResolveErrorDomain, "timeout");
        return std::nullopt;
    }
    if (_error) {
        return std::nullopt;
    }
    std::vector<GWNetworkAddress> addresses;
    for (const std::vector<uint8_t>& bytes : found) {
        GWNetworkAddress address = GWNetworkAddress::addressWithSockAddrData(bytes);
        // The look-up names no service, so the port has to come from the host.
        if (address.port() == 0) {
            address.setPort(_defaultPort);
        }
        if (address.isValid()) {
            addresses.push_back(address);
        }
    }
    // A successful look-up can still leave nothing usable once invalid addresses are dropped; that
    // counts as a failure, so a returned list is never empty.
    if (addresses.empty()) {
        _error = resolveError(kGWNetworkHostResolveErrorDomain, "no addresses");
        return std::nullopt;
    }
    return addresses;
}

// Compares the stored text and port exactly and ignores errors. Names differing in case are
// unequal, and so are ports 0 and 80, although both print as ":80".
bool GWNetworkHost::isEqual(const GWNetworkHost& other) const
{
    return _hostName == other._hostName && _defaultPort == other._defaultPort;
}
