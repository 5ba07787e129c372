#include "GWEventDispatcher.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "GWDescriptorIO.h"
#include "GWLogger.h"
#include "GWNotify.h"
#include "GWOnce.h"
#include "GWSystemVersion.h"
#include "GWWorkQueue.h"

namespace {

std::atomic<int> libDispatchOverride{-1};  // -1: ask GWLibDispatchUsable()
std::atomic<void (*)(int)> exitFunction{&std::exit};

// Thread names are at most 15 characters on Linux.
void nameThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

bool setBlocking(int64_t fd, bool blocking)
{
    const int flags = fcntl(static_cast<int>(fd), F_GETFL);
    if (flags < 0) {
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(static_cast<int>(fd), F_SETFL, wanted) == 0;
}

bool isFifo(int64_t fd)
{
    struct stat st {};
    return fstat(static_cast<int>(fd), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool isDescriptorFilter(int filter)
{
    return filter == kGWEventFilterRead || filter == kGWEventFilterWrite || filter == kGWEventFilterVnode;
}

}  // namespace

// --- GWEventDispatcherClient ---------------------------------------------------------

GWEventDispatcherClient::Selector GWEventDispatcherClient::selector() const
{
    std::lock_guard guard(_lock);
    return _selector;
}

void GWEventDispatcherClient::setSelector(Selector selector)
{
    std::lock_guard guard(_lock);
    _selector = std::move(selector);
}

std::shared_ptr<void> GWEventDispatcherClient::target() const
{
    std::lock_guard guard(_lock);
    return _target.lock();
}

void GWEventDispatcherClient::setTarget(std::weak_ptr<void> target)
{
    std::lock_guard guard(_lock);
    _target = std::move(target);
}

GWWorkQueue* GWEventDispatcherClient::workQueue() const
{
    std::lock_guard guard(_lock);
    return _workQueue;
}

void GWEventDispatcherClient::setWorkQueue(GWWorkQueue* workQueue)
{
    std::lock_guard guard(_lock);
    _workQueue = workQueue;
}

std::shared_ptr<void> GWEventDispatcherClient::source() const
{
    std::lock_guard guard(_lock);
    return _source.lock();
}

void GWEventDispatcherClient::setSource(std::weak_ptr<void> source)
{
    std::lock_guard guard(_lock);
    _source = std::move(source);
}

std::string GWEventDispatcherClient::noteName() const
{
    std::lock_guard guard(_lock);
    return _noteName;
}

void GWEventDispatcherClient::setNoteName(std::string name)
{
    std::lock_guard guard(_lock);
    _noteName = std::move(name);
}

// --- GWEventDispatcher ---------------------------------------------------------------

std::shared_ptr<GWEventDispatcher> GWEventDispatcher::instance()
{
    static gw_once_t once;
    static std::shared_ptr<GWEventDispatcher>* shared;
    gw_once_f(&once, [] { shared = new std::shared_ptr<GWEventDispatcher>(create()); });
    return *shared;
}

std::shared_ptr<GWEventDispatcher> GWEventDispatcher::create()
{
    const int forced = libDispatchOverride.load();
    const bool usable = forced >= 0 ? forced == 1 : GWLibDispatchUsable();
    if (usable) {
        return GWEventDispatcherLibDispatch::create();
    }
    return GWEventDispatcherKqueue::create();
}

void GWEventDispatcher::_setLibDispatchUsableForTesting(std::optional<bool> usable)
{
    libDispatchOverride.store(usable ? (*usable ? 1 : 0) : -1);
}

void GWEventDispatcher::_setExitForTesting(void (*function)(int))
{
    exitFunction.store(function ? function : &std::exit);
}

void GWEventDispatcher::_assertionFailed(const char* expression)
{
    std::fprintf(stderr, "Assertion failed: (%s), Source/Core/GWEventDispatcher\n", expression);
    std::abort();
}

void GWEventDispatcher::init()
{
    finishInit();
}

void GWEventDispatcher::finishInit()
{
    const std::weak_ptr<void> self = weak_from_this();
    if (!addFileDescriptor(SIGTERM, kGWEventFilterSignal, 0, 0, self,
                           bind<GWEventDispatcher>(&GWEventDispatcher::GWEventDispatcher_service_sigterm))) {
        GWLog(kGWLogLevelError, nullptr, "add SIGTERM handler failed");
    }
    if (!addFileDescriptor(SIGINT, kGWEventFilterSignal, 0, 0, self,
                           bind<GWEventDispatcher>(&GWEventDispatcher::GWEventDispatcher_service_sigint))) {
        GWLog(kGWLogLevelError, nullptr, "add SIGINT handler failed");
    }
    if (!addFileDescriptor(SIGPIPE, kGWEventFilterSignal, 0, 0, self,
                           bind<GWEventDispatcher>(&GWEventDispatcher::GWEventDispatcher_ignore_signal))) {
        GWLog(kGWLogLevelError, nullptr, "add SIGPIPE handler failed");
    }
}

GWEventDispatcherClientRef GWEventDispatcher::_makeClient(int64_t ident, int filter, std::weak_ptr<void> target,
                                                          GWEventDispatcherClient::Selector selector)
{
    auto client = std::make_shared<GWEventDispatcherClient>();
    client->setIdent(ident);
    client->setFilter(filter);
    client->setTarget(std::move(target));
    client->setSelector(std::move(selector));
    return client;
}

bool GWEventDispatcher::addFileDescriptor(int64_t ident, int filter, int flags, int fflags, std::weak_ptr<void> target,
                                          GWEventDispatcherClient::Selector selector)
{
    if (isDescriptorFilter(filter)) {
        struct stat st {};
        if (fstat(static_cast<int>(ident), &st) != 0) {
            st.st_mode = 0;
        }
        if (!S_ISFIFO(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) {
            GWLog(kGWLogLevelError, nullptr, "invalid file descriptor provided to event dispatcher (mode: 0x%x)",
                  static_cast<unsigned>(st.st_mode));
        }
    } else if (filter == kGWEventFilterSignal) {
        // Only the dispatcher hears it from now on.
        signal(static_cast<int>(ident), SIG_IGN);
    } else {
        GWLog(kGWLogLevelError, nullptr, "unsupported ev_filter");
        return false;
    }
    return _addFileDescriptor(ident, filter, flags, fflags, std::move(target), std::move(selector));
}

bool GWEventDispatcher::_addFileDescriptor(int64_t, int, int, int, std::weak_ptr<void>,
                                           GWEventDispatcherClient::Selector)
{
    _assertionFailed("_addFileDescriptor is abstract");
}

void GWEventDispatcher::removeFileDescriptor(int64_t)
{
    _assertionFailed("removeFileDescriptor is abstract");
}

int GWEventDispatcher::kernelNoteFd() const
{
    std::lock_guard guard(_lock);
    return _kernelNoteFd;
}

std::vector<GWEventDispatcherClientRef> GWEventDispatcher::clients() const
{
    std::lock_guard guard(_lock);
    return _clients;
}

// Sends the client's selector to its target, through its work queue when it
// has one; a client without target or selector (removed, or its target gone)
// is passed over.
static void deliver(const GWEventDispatcherClientRef& client)
{
    auto target = client->target();
    auto selector = client->selector();
    if (!target || !selector) {
        return;
    }
    if (GWWorkQueue* queue = client->workQueue()) {
        queue->enqueue([selector = std::move(selector), target = std::move(target), client] { selector(target, client); });
        return;
    }
    selector(target, client);
}

void GWEventDispatcher::notifyClient(const GWEventDispatcherClientRef& client)
{
    deliver(client);
    std::vector<GWEventDispatcherClientRef> released;
    {
        std::lock_guard guard(_lock);
        released.swap(_clientsToFree);
    }
}

void GWEventDispatcher::GWEventDispatcher_service_sigterm(const GWEventDispatcherClientRef&)
{
    GWLog(kGWLogLevelError, nullptr, "exiting due to SIGTERM");
    exitFunction.load()(0);
}

void GWEventDispatcher::GWEventDispatcher_service_sigint(const GWEventDispatcherClientRef&)
{
    GWLog(kGWLogLevelError, nullptr, "exiting due to SIGINT");
    exitFunction.load()(0);
}

void GWEventDispatcher::GWEventDispatcher_ignore_signal(const GWEventDispatcherClientRef&)
{
}

bool GWEventDispatcher::addKernelNotification(const std::string& name, std::weak_ptr<void> target,
                                              GWEventDispatcherClient::Selector selector, GWWorkQueue* queue)
{
    if (name.empty()) {
        _assertionFailed("name");
    }
    std::lock_guard guard(_lock);
    int token = 0;
    const auto known = _notificationTokensByName.find(name);
    if (known != _notificationTokensByName.end()) {
        token = known->second;
    }
    int rc = kGWNotifyStatusOK;
    bool first = false;
    if (_kernelNoteFd >= 0) {
        if (known != _notificationTokensByName.end()) {
            GWLog(kGWLogLevelDebug, nullptr, "notify register: %@ token: 0x%lx (reuse) rc: %d", name,
                  static_cast<unsigned long>(token), rc);
        } else {
            int fd = _kernelNoteFd;
            rc = GWNotifyRegisterFileDescriptor(name, &fd, kGWNotifyReuse, &token);
            GWLog(kGWLogLevelDebug, nullptr, "notify register: %@ token: 0x%lx (register) rc: %d", name,
                  static_cast<unsigned long>(token), rc);
            if (rc == kGWNotifyStatusOK) {
                _notificationTokensByName[name] = token;
            }
        }
    } else {
        int fd = -1;
        rc = GWNotifyRegisterFileDescriptor(name, &fd, 0, &token);
        GWLog(kGWLogLevelDebug, nullptr, "notify register: %@ token: 0x%lx (initial) rc: %d", name,
              static_cast<unsigned long>(token), rc);
        if (rc == kGWNotifyStatusOK) {
            _kernelNoteFd = fd;
            _notificationTokensByName[name] = token;
            first = true;
        }
    }
    if (rc != kGWNotifyStatusOK) {
        GWLog(kGWLogLevelError, nullptr, "notification registration failed: %d (%@)", rc,
              GWNotifyLastError().description());
        return false;
    }
    if (_kernelNoteFd < 0) {
        GWLog(kGWLogLevelError, nullptr, "returned notification file descriptor invalid: %d", _kernelNoteFd);
        return false;
    }
    auto client = _makeClient(0, 0, std::move(target), std::move(selector));
    client->setWorkQueue(queue);
    client->setNoteToken(token);
    client->setNoteName(name);
    _clients.push_back(client);
    if (!first) {
        return true;
    }
    GWLog(kGWLogLevelDebug, nullptr, "starting kernel notification monitor");
    return addFileDescriptor(_kernelNoteFd, kGWEventFilterRead, 0, 0, weak_from_this(),
                             bind<GWEventDispatcher>(&GWEventDispatcher::dispatchKernelNotification));
}

bool GWEventDispatcher::dispatchKernelNotification(const GWEventDispatcherClientRef&)
{
    uint32_t bigEndian = 0;
    if (GWReadUpTo(kernelNoteFd(), &bigEndian, sizeof bigEndian) != static_cast<ssize_t>(sizeof bigEndian)) {
        GWLog(kGWLogLevelError, nullptr, "dispatchKernelNotification: read error");
        return false;
    }
    const int token = static_cast<int>(ntohl(bigEndian));
    std::vector<GWEventDispatcherClientRef> matched;
    {
        std::lock_guard guard(_lock);
        for (const auto& client : _clients) {
            if (client->filter() == 0 && client->ident() == 0 && client->noteToken() == token) {
                matched.push_back(client);
            }
        }
    }
    for (const auto& client : matched) {
        GWLog(kGWLogLevelDebug, nullptr, "dispatching notification: 0x%x (%@)", static_cast<unsigned>(token),
              client->noteName());
        notifyClient(client);
    }
    if (matched.empty()) {
        GWLog(kGWLogLevelError, nullptr, "unmatched note token: 0x%lx", static_cast<unsigned long>(token));
    }
    return true;
}

// --- GWEventDispatcherKqueue ---------------------------------------------------------

std::shared_ptr<GWEventDispatcherKqueue> GWEventDispatcherKqueue::create()
{
    std::shared_ptr<GWEventDispatcherKqueue> dispatcher(new GWEventDispatcherKqueue);
    dispatcher->init();
    return dispatcher;
}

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

bool GWEventDispatcherKqueue::queueOpen() const
{
    return _queue->valid();
}

void GWEventDispatcherKqueue::_serviceThread(std::shared_ptr<GWKernelEventQueue> queue,
                                             std::weak_ptr<GWEventDispatcherKqueue> weakSelf)
{
    nameThread("GWED_kqueue");
    for (;;) {
        GWKernelEvent ev;
        const int n = queue->wait(&ev, 3600);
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
            std::vector<GWEventDispatcherClientRef> released;
            std::lock_guard guard(self->_lock);
            released.swap(self->clientsToFree);
            continue;
        }
        // The event's client is listed, or kept among the removed ones.
        GWEventDispatcherClientRef client;
        {
            std::lock_guard guard(self->_lock);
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
        self->notifyClient(client);
    }
}

bool GWEventDispatcherKqueue::_addFileDescriptor(int64_t ident, int filter, int flags, int fflags,
                                                 std::weak_ptr<void> target, GWEventDispatcherClient::Selector selector)
{
    auto client = _makeClient(ident, filter, std::move(target), std::move(selector));
    if (filter == kGWEventFilterRead || filter == kGWEventFilterWrite) {
        if (isFifo(ident)) {
            return _addFifoClient(client);
        }
        if (!setBlocking(ident, false)) {
            GWLog(kGWLogLevelError, nullptr, "set blocking to no failed for fd");
            return false;
        }
    }
    std::lock_guard guard(_lock);
    _clients.push_back(client);
    GWKernelEvent change;
    change.ident = static_cast<uintptr_t>(ident);
    change.filter = static_cast<int16_t>(filter);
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
        const int n = poll(&p, 1, 300 * 1000);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            continue;
        }
        if (n < 0 || (p.revents & POLLNVAL) != 0) {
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
        self->notifyClient(client);
    }
}

void GWEventDispatcherKqueue::removeFileDescriptor(int64_t ident)
{
    std::lock_guard guard(_lock);
    for (const auto& client : _clients) {
        if (client->ident() != ident) {
            continue;
        }
        client->setTarget({});
        client->setSelector(nullptr);
        clientsToFree.push_back(client);
        GWKernelEvent change;
        change.ident = static_cast<uintptr_t>(ident);
        change.filter = static_cast<int16_t>(client->filter());
        change.flags = kGWEventDelete;
        change.udata = client.get();
        if (const int err = _queue->change(change); err != 0) {
            GWLog(kGWLogLevelError, nullptr, "removeFileDescriptor kevent error %d", err);
        }
    }
    std::erase_if(_clients, [&](const GWEventDispatcherClientRef& c) { return c->ident() == ident; });
}

// --- GWEventDispatcherLibDispatch ----------------------------------------------------

// One registration's source: its events are handled on the serial queue, one
// at a time; once cancelled, no handler starts again and the cancel handler
// runs after any that is running.
struct GWEventDispatcherLibDispatch::Source {
    uint64_t id = 0;
    int64_t ident = 0;
    int16_t filter = 0;
    GWEventDispatcherClientRef client;  // kept for the source until its cancel handler
    std::atomic<bool> cancelled{false};
};

// The serial queue (one thread) and the kernel event queue whose events it
// hands to the sources' handlers (a monitor thread). Both threads keep it
// alive; they end once the dispatcher goes.
struct GWEventDispatcherLibDispatch::SerialQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    bool stopped = false;
    GWKernelEventQueue kernel;
    std::map<uint64_t, std::shared_ptr<Source>> sources;  // guarded by lock
    uint64_t nextId = 1;

    void enqueue(std::function<void()> work)
    {
        std::lock_guard guard(lock);
        items.push_back(std::move(work));
        wake.notify_one();
    }

    void stop()
    {
        {
            std::lock_guard guard(lock);
            stopped = true;
            wake.notify_one();
        }
        kernel.wake();
    }

    static void run(std::shared_ptr<SerialQueue> queue)
    {
        nameThread("GWED_dispatch");
        std::unique_lock guard(queue->lock);
        for (;;) {
            queue->wake.wait(guard, [&] { return queue->stopped || !queue->items.empty(); });
            if (queue->stopped) {
                return;
            }
            auto work = std::move(queue->items.front());
            queue->items.pop_front();
            guard.unlock();
            work();
            work = nullptr;
            guard.lock();
        }
    }

    static void monitor(std::shared_ptr<SerialQueue> queue)
    {
        nameThread("GWED_sources");
        for (;;) {
            GWKernelEvent ev;
            const int n = queue->kernel.wait(&ev, 3600);
            const int err = errno;
            std::shared_ptr<Source> source;
            {
                std::lock_guard guard(queue->lock);
                if (queue->stopped) {
                    return;
                }
                if (n == 1) {
                    const auto it = queue->sources.find(reinterpret_cast<uintptr_t>(ev.udata));
                    if (it != queue->sources.end()) {
                        source = it->second;
                    }
                }
            }
            if (n < 0 && err != EINTR && err != EAGAIN) {
                GWLog(kGWLogLevelError, nullptr, "GWEventDispatcher dispatch sources error: %d", err);
                return;
            }
            if (!source) {
                continue;
            }
            // The source stays disabled until its handler has returned, so
            // that it runs once per burst of events, as a dispatch source's.
            queue->enqueue([queue, source] {
                if (source->cancelled.load()) {
                    return;
                }
                deliver(source->client);
                if (!source->cancelled.load()) {
                    GWKernelEvent enable;
                    enable.ident = static_cast<uintptr_t>(source->ident);
                    enable.filter = source->filter;
                    enable.flags = kGWEventEnable;
                    queue->kernel.change(enable);
                }
            });
        }
    }
};

std::shared_ptr<GWEventDispatcherLibDispatch> GWEventDispatcherLibDispatch::create()
{
    std::shared_ptr<GWEventDispatcherLibDispatch> dispatcher(new GWEventDispatcherLibDispatch);
    dispatcher->init();
    return dispatcher;
}

void GWEventDispatcherLibDispatch::init()
{
    _dispatcherQueue = std::make_shared<SerialQueue>();
    if (!_dispatcherQueue->kernel.valid()) {
        GWLog(kGWLogLevelError, nullptr, "dispatch queue creation failed");
        _assertionFailed("_dispatcherQueue");
    }
    std::thread(&SerialQueue::run, _dispatcherQueue).detach();
    std::thread(&SerialQueue::monitor, _dispatcherQueue).detach();
    finishInit();
}

GWEventDispatcherLibDispatch::~GWEventDispatcherLibDispatch()
{
    _dispatcherQueue->stop();
    std::lock_guard guard(_dispatcherQueue->lock);
    _dispatcherQueue->sources.clear();
}

void GWEventDispatcherLibDispatch::_performOnQueue(std::function<void()> work)
{
    _dispatcherQueue->enqueue(std::move(work));
}

bool GWEventDispatcherLibDispatch::_addFileDescriptor(int64_t ident, int filter, int, int fflags,
                                                      std::weak_ptr<void> target,
                                                      GWEventDispatcherClient::Selector selector)
{
    auto client = _makeClient(ident, filter, std::move(target), std::move(selector));
    std::lock_guard guard(_lock);
    _clients.push_back(client);
    if (filter == kGWEventFilterRead || filter == kGWEventFilterWrite) {
        setBlocking(ident, false);
    }
    if (!isDescriptorFilter(filter) && filter != kGWEventFilterSignal) {
        _assertionFailed("unsupported filter");
    }
    auto source = std::make_shared<Source>();
    source->ident = ident;
    source->filter = static_cast<int16_t>(filter);
    source->client = client;
    {
        std::lock_guard queueGuard(_dispatcherQueue->lock);
        source->id = _dispatcherQueue->nextId++;
        _dispatcherQueue->sources[source->id] = source;
    }
    client->setSource(source);
    GWKernelEvent change;
    change.ident = static_cast<uintptr_t>(ident);
    change.filter = static_cast<int16_t>(filter);
    change.flags = kGWEventAdd | kGWEventDispatch;
    change.fflags = static_cast<uint32_t>(fflags);
    change.udata = reinterpret_cast<void*>(static_cast<uintptr_t>(source->id));
    if (_dispatcherQueue->kernel.change(change) != 0) {
        GWLog(kGWLogLevelError, nullptr, "dispatch_source_create failed");
        std::lock_guard queueGuard(_dispatcherQueue->lock);
        _dispatcherQueue->sources.erase(source->id);
        client->setSource({});
        return false;
    }
    return true;
}

void GWEventDispatcherLibDispatch::removeFileDescriptor(int64_t ident)
{
    std::lock_guard guard(_lock);
    const auto it = std::find_if(_clients.begin(), _clients.end(),
                                 [&](const GWEventDispatcherClientRef& c) { return c->ident() == ident; });
    if (it == _clients.end()) {
        return;
    }
    const GWEventDispatcherClientRef client = *it;
    _clients.erase(it);
    auto source = std::static_pointer_cast<Source>(client->source());
    if (!source) {
        return;
    }
    source->cancelled.store(true);
    {
        std::lock_guard queueGuard(_dispatcherQueue->lock);
        _dispatcherQueue->sources.erase(source->id);
    }
    GWKernelEvent change;
    change.ident = static_cast<uintptr_t>(ident);
    change.filter = source->filter;
    change.flags = kGWEventDelete;
    _dispatcherQueue->kernel.change(change);
    // The cancel handler, after any handler still running.
    _dispatcherQueue->enqueue([source] {
        source->client->setSource({});
        if (source->filter != kGWEventFilterSignal) {
            close(static_cast<int>(source->ident));
        }
        source->client.reset();
    });
}
