/*
 * Delivers descriptor, vnode and signal events by waiting on one kernel event queue in a service
 * thread, which matches each event to its client by the pointer stored with it. FIFOs opened for
 * read or write bypass that queue: each gets its own thread that blocks in poll. Both kinds of
 * thread hold the dispatcher weakly and lock it per event, so neither keeps it alive while
 * waiting. Removed clients move from _clients to clientsToFree, both guarded by _lock, and are
 * released when a wait ends without an event.
 */
#include "GWEventDispatcherKqueue.h"
#include "GWEventDispatcherSupport.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

#include "GWLogger.h"

using namespace gw_event_dispatcher;

namespace {

bool isFifo(int64_t fd)
{
    struct stat st {};
    // A failed fstat counts as not a FIFO, so a bad descriptor takes the ordinary path.
    return fstat(static_cast<int>(fd), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

// --- GWEventDispatcherKqueue ---------------------------------------------------------

std::shared_ptr<GWEventDispatcherKqueue> GWEventDispatcherKqueue::create()
{
    // The shared pointer must exist before init() runs, because init() calls shared_from_this().
    std::shared_ptr<GWEventDispatcherKqueue> dispatcher(new GWEventDispatcherKqueue);
    dispatcher->init();
    return dispatcher;
}

// The queue comes first: the thread waits on it, and the signal registrations made by finishInit()
// are added to it.
void GWEventDispatcherKqueue::init()
{
    _queue = std::make_shared<GWKernelEventQueue>();
    if (!_queue->valid()) {
        GWLog(kGWLogLevelError, nullptr, "kqueue creation failed");
        _assertionFailed("queueFd >= 0");
    }
    // The thread holds the dispatcher weakly, so that releasing it ends the thread.
    std::weak_ptr<GWEventDispatcherKqueue> self = std::static_pointer_cast<GWEventDispatcherKqueue>(shared_from_this());
    std::thread(&GWEventDispatcherKqueue::_serviceThread, _queue, std::move(self)).detach();
    finishInit();
}

GWEventDispatcherKqueue::~GWEventDispatcherKqueue()
{
    // The service thread finds its dispatcher gone, lets go of the queue and
    // so closes it.
    _queue->wake();
}

// Owns the queue but not the dispatcher, so the wait stays valid while the dispatcher is being
// destroyed.
void GWEventDispatcherKqueue::_serviceThread(std::shared_ptr<GWKernelEventQueue> queue,
                                             std::weak_ptr<GWEventDispatcherKqueue> weakSelf)
{
    nameThread("GWED_kqueue");
    for (;;) {
        GWKernelEvent ev;
        const int n = queue->wait(&ev, 3600);
        // Saved at once, before later calls can overwrite errno.
        const int err = errno;
        const auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        if (n < 0) {
            if (err == EAGAIN || err == EINTR) {
                continue;
            }
            GWLog(kGWLogLevelError, nullptr, "GWEventDispatcher_service_kqueue error: %d", err);
            queue->close();
            return;
        }
        if (n == 0) {
            // Declared before the guard, hence destroyed after it: the clients are released with
            // the lock no longer held.
            std::vector<GWEventDispatcherClientRef> released;
            std::lock_guard guard(self->_lock);
            released.swap(self->clientsToFree);
            continue;
        }
        // The event's client is listed, or kept among the removed ones.
        GWEventDispatcherClientRef client;
        {
            std::lock_guard guard(self->_lock);
            // The pointer is only compared, not followed. Keeping removed clients here also stops
            // a new client from getting the same address while an old event may still carry it.
            for (const auto* list : {&self->_clients, &self->clientsToFree}) {
                for (const auto& c : *list) {
                    if (c.get() == ev.udata) {
                        client = c;
                    }
                }
            }
        }
        if (!client) {
            continue;
        }
        if (client->ident() != static_cast<int64_t>(ev.ident)) {
            _assertionFailed("client.ident == ev.ident");
        }
        // Called without _lock, so a long-running target does not block other threads that add or
        // remove registrations.
        self->notifyClient(client);
    }
}

bool GWEventDispatcherKqueue::_addFileDescriptor(int64_t ident, int filter, int flags, int fflags,
                                                 std::weak_ptr<void> target, GWEventDispatcherClient::Selector selector)
{
    auto client = _makeClient(ident, filter, std::move(target), std::move(selector));
    if (filter == kGWEventFilterRead || filter == kGWEventFilterWrite) {
        // A FIFO's client is neither listed in _clients nor added to the kernel queue; flags and
        // fflags have no effect on it.
        if (isFifo(ident)) {
            return _addFifoClient(client);
        }
        if (!setBlocking(ident, false)) {
            GWLog(kGWLogLevelError, nullptr, "set blocking to no failed for fd");
            return false;
        }
    }
    // Held until the change is made, so an event that fires at once finds its client already
    // listed.
    std::lock_guard guard(_lock);
    _clients.push_back(client);
    GWKernelEvent change;
    change.ident = static_cast<uintptr_t>(ident);
    change.filter = static_cast<int16_t>(filter);
    // The add flag is always merged in, so a caller may pass 0.
    change.flags = static_cast<uint16_t>(flags) | kGWEventAdd;
    change.fflags = static_cast<uint32_t>(fflags);
    change.udata = client.get();
    if (const int err = _queue->change(change); err != 0) {
        GWLog(kGWLogLevelError, nullptr, "addFileDescriptor kevent error %d", err);
        return false;
    }
    return true;
}

bool GWEventDispatcherKqueue::_addFifoClient(const GWEventDispatcherClientRef& client)
{
    if (!setBlocking(client->ident(), true)) {
        GWLog(kGWLogLevelError, nullptr, "set blocking failed for fd");
        return false;
    }
    std::weak_ptr<GWEventDispatcherKqueue> self = std::static_pointer_cast<GWEventDispatcherKqueue>(shared_from_this());
    // The thread owns the client, which lives as long as the thread does.
    std::thread(&GWEventDispatcherKqueue::_fifoThread, std::move(self), client).detach();
    return true;
}

void GWEventDispatcherKqueue::_fifoThread(std::weak_ptr<GWEventDispatcherKqueue> weakSelf,
                                          GWEventDispatcherClientRef client)
{
    nameThread("GWED_fifo");
    const bool reading = client->filter() == kGWEventFilterRead;
    for (;;) {
        // What select reports: the exceptional set, and the read or write set
        // (a closed other end or an error counts as ready, as there).
        pollfd p{static_cast<int>(client->ident()), static_cast<short>(POLLPRI | (reading ? POLLIN : POLLOUT)), 0};
        // Waits up to 300 * 1000 ms, five minutes; a timeout just starts another round.
        const int n = poll(&p, 1, 300 * 1000);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            continue;
        }
        if (n < 0 || (p.revents & POLLNVAL) != 0) {
            // With POLLNVAL poll itself succeeded and errno means nothing, so EBADF is logged
            // instead.
            GWLog(kGWLogLevelError, nullptr, "GWKQueue_service_fifo: exiting due to select error: %d",
                  n < 0 ? errno : EBADF);
            return;
        }
        if ((p.revents & POLLPRI) != 0) {
            GWLog(kGWLogLevelError, nullptr, "GWKQueue_service_fifo: exiting due to error");
            return;
        }
        const auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        // poll reports a state, not a change: while the FIFO stays ready, the next round returns
        // immediately.
        self->notifyClient(client);
    }
}

void GWEventDispatcherKqueue::removeFileDescriptor(int64_t ident)
{
    std::lock_guard guard(_lock);
    std::vector<GWEventDispatcherClientRef> removed;
    // Collected before anything is erased, since the choice depends on the whole list. With
    // descriptor 15 and signal 15 both listed, only the descriptor's clients go; erasing along the
    // way could make the signal's match too.
    std::copy_if(_clients.begin(), _clients.end(), std::back_inserter(removed),
                 [&](const GWEventDispatcherClientRef& c) { return removalReaches(_clients, ident, c); });
    for (const auto& client : removed) {
        client->setTarget({});
        client->setSelector(nullptr);
        // The service thread may already hold an event for this client, so it is kept findable,
        // without target or selector.
        clientsToFree.push_back(client);
        GWKernelEvent change;
        change.ident = static_cast<uintptr_t>(ident);
        change.filter = static_cast<int16_t>(client->filter());
        change.flags = kGWEventDelete;
        change.udata = client.get();
        // A failure is only logged; the client still leaves _clients below.
        if (const int err = _queue->change(change); err != 0) {
            GWLog(kGWLogLevelError, nullptr, "removeFileDescriptor kevent error %d", err);
        }
    }
    std::erase_if(_clients, [&](const GWEventDispatcherClientRef& c) {
        return std::find(removed.begin(), removed.end(), c) != removed.end();
    });
}
