#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GWError.h"
#include "GWServiceDiscoveryNames.h"

struct AvahiClient;
struct AvahiPoll;

// The DNS-SD layer's connection to avahi-daemon, served by the main run loop:
// the daemon's answers arrive on the main thread, only while GWRunLoop::main()
// runs. Browsers and services share one connection; it is made when the first
// of them needs it and closed when the last lets go. A connection that failed
// (no daemon, or the daemon went away) is never reused: the next user gets a
// fresh attempt. Main thread only.
class GWServiceDiscoveryClient : public std::enable_shared_from_this<GWServiceDiscoveryClient> {
public:
    using ObserverId = uint64_t;

    // The live connection, or a failed one whose error() says why.
    static std::shared_ptr<GWServiceDiscoveryClient> shared();

    ~GWServiceDiscoveryClient();
    GWServiceDiscoveryClient(const GWServiceDiscoveryClient&) = delete;
    GWServiceDiscoveryClient& operator=(const GWServiceDiscoveryClient&) = delete;

    // Null once the connection has failed.
    AvahiClient* client() const { return _failed ? nullptr : _client; }
    bool isUsable() const { return client() != nullptr; }
    const GWError& error() const { return _error; }
    // The daemon client's last error on this connection as an error object.
    GWError lastError() const;

    // Told once, from the run loop, when a working connection breaks down.
    ObserverId addFailureObserver(std::function<void(const GWError&)> observer);
    void removeFailureObserver(ObserverId observer);

    // The poll adapter that feeds the daemon client from the main run loop.
    static const AvahiPoll* mainRunLoopPoll();
    // An error object for a daemon client error code.
    static GWError errorWithCode(int code);

private:
    GWServiceDiscoveryClient() = default;
    static void _clientCallback(AvahiClient* client, int state, void* userdata);
    void _fail(const GWError& error);

    AvahiClient* _client = nullptr;
    bool _failed = false;
    GWError _error;
    std::vector<std::pair<ObserverId, std::function<void(const GWError&)>>> _observers;
    ObserverId _nextObserver = 1;
};
