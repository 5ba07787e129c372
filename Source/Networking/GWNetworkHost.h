#pragma once

// GWNetworkHost: a host name (or address text, or local socket path) with a
// port, in URL and HTTP Host-header forms, resolved synchronously into
// GWNetworkAddress values within kGWNetworkHostResolveTimeLimit seconds.
//
//     GWNetworkHost host("printhost:631");
//     host.httpUrlStringWithResource("ipp/print");   // "http://printhost:631/ipp/print"
//     if (auto addresses = host.resolvedAddresses()) { ... } else { host.error() ... }
//
// Resolution failures leave none and an error:
//   domain "__GWNetworkHost", code 1: the resolver reported a failure;
//   domain "MyDomain", code 1: it could not start or did not finish in time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GWError.h"
#include "GWNetworkAddress.h"

inline constexpr double kGWNetworkHostResolveTimeLimit = 5.0;
// The port host-and-port texts show when the host has none.
inline constexpr int32_t kGWNetworkHostDefaultPort = 80;
inline constexpr const char* kGWNetworkHostErrorDomain = "__GWNetworkHost";
inline constexpr const char* kGWNetworkHostResolveErrorDomain = "MyDomain";

class GWNetworkHost {
public:
    // The name is read as address text first (so "10.0.0.1:631",
    // "fe80::1#631" and local paths are taken apart by the address syntax),
    // else as "name:port", else as a bare name; a port of 0 in the text gives
    // the default port.
    explicit GWNetworkHost(std::string_view name);
    GWNetworkHost(std::string_view name, int32_t defaultPort);
    // The address text and port of a valid address; else no name and port 0.
    explicit GWNetworkHost(const GWNetworkAddress& address);
    static GWNetworkHost hostWithName(std::string_view name);
    static GWNetworkHost hostWithName(std::string_view name, int32_t defaultPort);

    // A copy has the name and port, and neither error nor resolution state.
    GWNetworkHost(const GWNetworkHost& other);
    GWNetworkHost& operator=(const GWNetworkHost& other);

    const std::optional<std::string>& hostName() const { return _hostName; }
    int32_t defaultPort() const { return _defaultPort; }

    // A local path unchanged; otherwise "name:port" (port 80 when there is
    // none); an IPv6 address is bracketed ("[fe80::1]:631"). None without a
    // name.
    std::optional<std::string> hostNameWithPort() const;
    // hostNameWithPort, or "(null)".
    std::string description() const;
    // A local path percent-escaped as one URL host component ("%2Ftmp%2Fs").
    std::optional<std::string> hostNameWithPortUrlFormatted() const;
    // A local path gives "localhost".
    std::optional<std::string> hostNameWithPortHostHeaderFormatted() const;
    // "scheme://host/resource"; a local path's scheme gets "+unix"; none
    // without a host part.
    std::optional<std::string> urlStringWithScheme(std::string_view scheme, std::string_view resource) const;
    std::optional<std::string> httpUrlStringWithResource(std::string_view resource) const;
    std::optional<std::string> httpsUrlStringWithResource(std::string_view resource) const;

    // The host's addresses, each with the host's port: an address text as
    // itself, "localhost" as 127.0.0.1 and ::1 and a local path as itself
    // without any look-up; any other name through the system resolver,
    // blocking the calling thread for at most the time limit. None on a
    // failure, with error() set. Each resolution starts afresh: its flags and
    // error are reset first, so a host may be resolved again.
    std::optional<std::vector<GWNetworkAddress>> resolvedAddresses();

    bool isEqual(const GWNetworkHost& other) const;
    bool isEqual(const std::optional<GWNetworkHost>& other) const { return other && isEqual(*other); }
    bool isEqualTo(const GWNetworkHost& other) const { return isEqual(other); }
    bool operator==(const GWNetworkHost& other) const { return isEqual(other); }

    const std::optional<GWError>& error() const { return _error; }
    void setError(const std::optional<GWError>& error) { _error = error; }

private:
    std::optional<std::vector<GWNetworkAddress>> _resolveName(const std::optional<std::string>& name);
    bool _isLocalPath() const;
    void _resetResolution();

    std::optional<std::string> _hostName;
    int32_t _defaultPort = 0;
    bool _resolveFinished = false;
    bool _resolveCancel = false;
    std::optional<GWError> _error;
};
