/*
 * Keeps one avahi connection for its users and drives it from the main run loop. A table of poll
 * functions turns avahi's watches into descriptor sources and its timeouts into one-shot timers.
 * shared() hands out the existing connection while somebody holds it and it is usable, and
 * otherwise makes a new one. A failure is final for a connection: _fail() records it once and
 * tells the observers. The connection's own state has no lock, so it belongs on the main run
 * loop's thread.
 */
#include "GWServiceDiscoveryClient.h"

#include <algorithm>
#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/watch.h>
#include <sys/time.h>

#include "GWRunLoop.h"

// ---- the poll adapter ----------------------------------------------------------
//
// The daemon client asks for descriptor watches and absolute-time timeouts;
// both become sources of the main run loop. Every callback may free or update
// its own watch or timeout, so nothing is touched after a callback returns.

struct AvahiWatch {
    int fd;
    AvahiWatchEvent events;
    // What the latest callback reported, kept for watchGetEvents().
    AvahiWatchEvent happened;
    AvahiWatchCallback callback;
    void* userdata;
    // 0 while the watch is not registered with the loop, whose ids start at 1.
    GWRunLoop::SourceId source;
};

// Avahi declares its watch and timeout types but leaves their contents to whoever supplies the
// poll functions. The timer is null while the timeout is disabled.
struct AvahiTimeout {
    std::shared_ptr<GWTimer> timer;
    AvahiTimeoutCallback callback;
    void* userdata;
};

namespace {

void watchServe(AvahiWatch* watch)
{
    watch->source = 0;
    short wanted = 0;
    if (watch->events & AVAHI_WATCH_IN) {
        wanted |= GWRunLoop::kReadable;
    }
    if (watch->events & AVAHI_WATCH_OUT) {
        wanted |= GWRunLoop::kWritable;
    }
    // A watch that asks for neither reading nor writing stays out of the loop until watchUpdate()
    // asks for one of them.
    if (wanted == 0) {
        return;
    }
    watch->source = GWRunLoop::main().addFileDescriptor(watch->fd, wanted, [watch](int fd, short events) {
        int happened = 0;
        if (events & GWRunLoop::kReadable) {
            happened |= AVAHI_WATCH_IN;
        }
        if (events & GWRunLoop::kWritable) {
            happened |= AVAHI_WATCH_OUT;
        }
        // Stored before the callback, which may ask for it through watchGetEvents().
        watch->happened = static_cast<AvahiWatchEvent>(happened);
        AvahiWatchCallback callback = watch->callback;
        void* userdata = watch->userdata;
        callback(watch, fd, watch->happened, userdata);
    });
}

void watchUnserve(AvahiWatch* watch)
{
    if (watch->source != 0) {
        // This may happen inside the watch's own callback: the loop's turn holds its own reference
        // to the handler, so the running function survives.
        GWRunLoop::main().removeFileDescriptor(watch->source);
        watch->source = 0;
    }
}

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent events, AvahiWatchCallback callback, void* userdata)
{
    auto* watch = new AvahiWatch{fd, events, static_cast<AvahiWatchEvent>(0), callback, userdata, 0};
    watchServe(watch);
    return watch;
}

void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events)
{
    // The loop cannot change a source's events, so the watch is registered again under a new id.
    // An event pending for the old id is dropped, but poll() reports it again next turn if the
    // descriptor is still ready.
    watchUnserve(watch);
    watch->events = events;
    watchServe(watch);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* watch)
{
    return watch->happened;
}

void watchFree(AvahiWatch* watch)
{
    watchUnserve(watch);
    delete watch;
}

void timeoutArm(AvahiTimeout* timeout, const struct timeval* tv)
{
    // The old timer must go first, or it would fire as well as the new one.
    if (timeout->timer) {
        timeout->timer->invalidate();
        timeout->timer.reset();
    }
    if (!tv) {
        return;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Avahi gives an absolute wall-clock time, while the loop takes an interval. Due at 100 s
    // 200000 us with the clock at 99 s 700000 us, this is 1 - 0.5 = 0.5 s. A time already past
    // becomes 0 and fires at the next chance.
    double interval = static_cast<double>(tv->tv_sec - now.tv_sec) + static_cast<double>(tv->tv_usec - now.tv_usec) * 1e-6;
    timeout->timer = GWRunLoop::main().scheduleTimer(interval > 0 ? interval : 0, false, [timeout] {
        // A fired timeout is disabled until the callback arms it again.
        timeout->timer.reset();
        AvahiTimeoutCallback callback = timeout->callback;
        void* userdata = timeout->userdata;
        callback(timeout, userdata);
    });
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback, void* userdata)
{
    auto* timeout = new AvahiTimeout{nullptr, callback, userdata};
    timeoutArm(timeout, tv);
    return timeout;
}

void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv)
{
    timeoutArm(timeout, tv);
}

void timeoutFree(AvahiTimeout* timeout)
{
    // Arming with null cancels the timer, whose action holds a plain pointer to the object deleted
    // next.
    timeoutArm(timeout, nullptr);
    delete timeout;
}

// The entries are matched by position to the members of AvahiPoll; the first is its user data,
// which these functions do not use.
const AvahiPoll kMainRunLoopPoll = {
    nullptr, watchNew, watchUpdate, watchGetEvents, watchFree, timeoutNew, timeoutUpdate, timeoutFree,
};

std::weak_ptr<GWServiceDiscoveryClient>& sharedClient()
{
    // A weak reference, so the connection closes when its last user lets go instead of lasting as
    // long as the process.
    static std::weak_ptr<GWServiceDiscoveryClient> client;
    return client;
}

}  // namespace

// ---- the connection ------------------------------------------------------------

const AvahiPoll* GWServiceDiscoveryClient::mainRunLoopPoll()
{
    return &kMainRunLoopPoll;
}

GWError GWServiceDiscoveryClient::errorWithCode(int code)
{
    std::string message = avahi_strerror(code);
    if (code == AVAHI_ERR_NO_DAEMON) {
        message = "avahi-daemon is not running (" + message + ")";
    }
    return GWError{kGWServiceDiscoveryErrorDomain, code, message};
}

std::shared_ptr<GWServiceDiscoveryClient> GWServiceDiscoveryClient::shared()
{
    // An existing but failed connection is passed over, so a later call tries the daemon again.
    if (auto existing = sharedClient().lock(); existing && existing->isUsable()) {
        return existing;
    }
    std::shared_ptr<GWServiceDiscoveryClient> created(new GWServiceDiscoveryClient());
    int code = 0;
    // Without the no-fail flag a missing daemon is an immediate error rather
    // than an endless wait for one to appear.
    created->_client = avahi_client_new(&kMainRunLoopPoll, static_cast<AvahiClientFlags>(0),
                                        [](AvahiClient* client, AvahiClientState state, void* userdata) {
                                            _clientCallback(client, static_cast<int>(state), userdata);
                                        },
                                        created.get(), &code);
    // The result is not null even when connecting fails; the object then carries the error for the
    // caller to read.
    if (!created->_client) {
        created->_failed = true;
        created->_error = errorWithCode(code);
    }
    sharedClient() = created;
    return created;
}

GWServiceDiscoveryClient::~GWServiceDiscoveryClient()
{
    if (_client) {
        // Avahi holds a plain pointer to this object as user data, so the client must be freed
        // along with it. It is null when connecting failed.
        avahi_client_free(_client);
    }
}

GWError GWServiceDiscoveryClient::lastError() const
{
    // After a failure the recorded error is returned; before one, the code of the client's latest
    // failed call.
    if (_failed || !_client) {
        return _error;
    }
    return errorWithCode(avahi_client_errno(_client));
}

GWServiceDiscoveryClient::ObserverId GWServiceDiscoveryClient::addFailureObserver(
    std::function<void(const GWError&)> observer)
{
    // An observer is told at most once, and one added after the failure is not told at all.
    ObserverId id = _nextObserver++;
    _observers.emplace_back(id, std::move(observer));
    return id;
}

void GWServiceDiscoveryClient::removeFailureObserver(ObserverId observer)
{
    std::erase_if(_observers, [&](const auto& entry) { return entry.first == observer; });
}

void GWServiceDiscoveryClient::_clientCallback(AvahiClient* client, int state, void* userdata)
{
    auto* self = static_cast<GWServiceDiscoveryClient*>(userdata);
    if (state != AVAHI_CLIENT_FAILURE) {
        return;
    }
    // Also called from inside avahi_client_new, before _client is set.
    if (!self->_client) {
        // shared() reports such a failure itself, from the code that avahi_client_new returns.
        return;
    }
    self->_fail(errorWithCode(avahi_client_errno(client)));
}

void GWServiceDiscoveryClient::_fail(const GWError& error)
{
    if (_failed) {
        return;
    }
    // Recorded before the observers run, so one that asks for lastError() already gets this error.
    _failed = true;
    _error = error;
    // An observer may let go of the last user of this connection.
    auto keepAlive = shared_from_this();
    // Observers may remove themselves (or others) while they are told.
    auto observers = _observers;
    for (const auto& entry : observers) {
        const auto& id = entry.first;
        // The copy may hold an observer whose owner is gone. If the first browser's delegate
        // destroys a second browser, that one's destructor removes its entry from _observers, and
        // this check keeps its dangling pointer from being used.
        bool stillThere = std::any_of(_observers.begin(), _observers.end(), [&](const auto& e) { return e.first == id; });
        if (stillThere) {
            entry.second(error);
        }
    }
}
