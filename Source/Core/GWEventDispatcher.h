#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GWKernelEventQueue.h"

class GWWorkQueue;
class GWEventDispatcher;

// One registration with the event dispatcher: what to send to whom when its
// descriptor, signal or notification has an event.
class GWEventDispatcherClient {
public:
    // The message: called with the target and the client.
    using Selector = std::function<void(const std::shared_ptr<void>& target,
                                        const std::shared_ptr<GWEventDispatcherClient>& client)>;

    Selector selector() const;
    void setSelector(Selector selector);
    // The receiver, not kept alive by the client: none once it is gone.
    std::shared_ptr<void> target() const;
    void setTarget(std::weak_ptr<void> target);
    // The descriptor or signal number; 0 for a notification.
    int64_t ident() const { return _ident; }
    void setIdent(int64_t ident) { _ident = ident; }
    // One of the filters; 0 for a notification.
    int filter() const { return _filter; }
    void setFilter(int filter) { _filter = filter; }
    // Deliveries go through this queue; none: directly on the dispatcher's thread.
    GWWorkQueue* workQueue() const;
    void setWorkQueue(GWWorkQueue* workQueue);
    // The dispatch source (dispatch source variant only); opaque. The source
    // keeps its client, not the other way round: none once it is gone.
    std::shared_ptr<void> source() const;
    void setSource(std::weak_ptr<void> source);
    // The notification's token and name (notifications only).
    int noteToken() const { return _noteToken; }
    void setNoteToken(int token) { _noteToken = token; }
    std::string noteName() const;
    void setNoteName(std::string name);

private:
    mutable std::mutex _lock;  // guards the fields a delivery reads while others change them
    Selector _selector;
    std::weak_ptr<void> _target;
    int64_t _ident = 0;
    int _filter = 0;
    GWWorkQueue* _workQueue = nullptr;
    std::weak_ptr<void> _source;
    int _noteToken = 0;
    std::string _noteName;
};

using GWEventDispatcherClientRef = std::shared_ptr<GWEventDispatcherClient>;

// The process-wide event loop: descriptors (read, write), file changes
// (vnode), signals and named cross-process notifications, each delivered to a
// target's member function with the client as its one argument.
//
//     struct Reader { void readable(const GWEventDispatcherClientRef& client); };
//     auto reader = std::make_shared<Reader>();
//     GWEventDispatcher::instance()->addFileDescriptor(fd, kGWEventFilterRead, 0, 0, reader, &Reader::readable);
//
// Two variants behind this interface: GWEventDispatcherLibDispatch (sources on
// one serial queue) and GWEventDispatcherKqueue (one kernel event queue served
// by one thread, plus a thread per FIFO). Every dispatcher routes SIGTERM and
// SIGINT to an orderly exit (status 0, with a log line) and ignores SIGPIPE.
class GWEventDispatcher : public std::enable_shared_from_this<GWEventDispatcher> {
public:
    // The shared dispatcher, created on first use; it lives as long as the process.
    static std::shared_ptr<GWEventDispatcher> instance();
    // A new dispatcher: the dispatch source variant where the platform's
    // queues may be used (GWLibDispatchUsable()), else the kqueue variant.
    static std::shared_ptr<GWEventDispatcher> create();
    // Decides create()'s choice instead of GWLibDispatchUsable() (none: no
    // longer decided).
    static void _setLibDispatchUsableForTesting(std::optional<bool> usable);

    // Ends the notification registrations, and so closes their descriptor.
    virtual ~GWEventDispatcher();
    GWEventDispatcher(const GWEventDispatcher&) = delete;
    GWEventDispatcher& operator=(const GWEventDispatcher&) = delete;

    // Checks and registers; on each event the selector is called on the
    // target with the client, directly on the dispatcher's thread. False
    // (with a log line) when it could not be registered.
    template <class T, class M>
    bool addFileDescriptor(int64_t ident, int filter, int flags, int fflags, const std::shared_ptr<T>& target,
                           M selector)
    {
        return addFileDescriptor(ident, filter, flags, fflags, std::weak_ptr<void>(target), bind<T>(selector));
    }
    bool addFileDescriptor(int64_t ident, int filter, int flags, int fflags, std::weak_ptr<void> target,
                           GWEventDispatcherClient::Selector selector);
    // Ends registrations of that identifier, by each variant's rules: the
    // descriptor's, or the signal's when no descriptor of that number is
    // listed (descriptors and signals share numbers). A notification has no
    // removal.
    virtual void removeFileDescriptor(int64_t ident) = 0;

    // Registers for a named notification; each posting calls the selector on
    // the target with the client, through the work queue when one is given.
    template <class T, class M>
    bool addKernelNotification(const std::string& name, const std::shared_ptr<T>& target, M selector,
                               GWWorkQueue* queue)
    {
        return addKernelNotification(name, std::weak_ptr<void>(target), bind<T>(selector), queue);
    }
    bool addKernelNotification(const std::string& name, std::weak_ptr<void> target,
                               GWEventDispatcherClient::Selector selector, GWWorkQueue* queue);
    // Reads one token from the notification descriptor and delivers it to
    // every client that holds it. False when no token could be read.
    bool dispatchKernelNotification(const GWEventDispatcherClientRef& descriptorClient = nullptr);

    // Delivers one event to the client.
    void notifyClient(const GWEventDispatcherClientRef& client);

    // The signal handlers.
    void GWEventDispatcher_service_sigterm(const GWEventDispatcherClientRef& client);
    void GWEventDispatcher_service_sigint(const GWEventDispatcherClientRef& client);
    void GWEventDispatcher_ignore_signal(const GWEventDispatcherClientRef& client);

    // The descriptor notification tokens arrive on; -1 before the first
    // notification is registered.
    int kernelNoteFd() const;
    // Snapshot of the listed registrations.
    std::vector<GWEventDispatcherClientRef> clients() const;

protected:
    GWEventDispatcher() = default;
    // Each variant's own set-up; it ends with finishInit().
    virtual void init() = 0;
    // Registers the signal handlers.
    void finishInit();
    // The variant's registration.
    virtual bool _addFileDescriptor(int64_t ident, int filter, int flags, int fflags, std::weak_ptr<void> target,
                                    GWEventDispatcherClient::Selector selector) = 0;
    static GWEventDispatcherClientRef _makeClient(int64_t ident, int filter, std::weak_ptr<void> target,
                                                  GWEventDispatcherClient::Selector selector);
    // Fails an assertion (a programming or system error): message, then abort.
    [[noreturn]] static void _assertionFailed(const char* expression);

    template <class T, class M>
    static GWEventDispatcherClient::Selector bind(M selector)
    {
        return [selector](const std::shared_ptr<void>& target, const GWEventDispatcherClientRef& client) {
            std::invoke(selector, *static_cast<T*>(target.get()), client);
        };
    }

    int _kernelNoteFd = -1;
    std::vector<GWEventDispatcherClientRef> _clients;
    std::vector<GWEventDispatcherClientRef> _clientsToFree;
    std::map<std::string, int> _notificationTokensByName;
    mutable std::recursive_mutex _lock;
};
