#include "GWEventDispatcherLibDispatch.h"
#include "GWEventDispatcherSupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include "GWLogger.h"

using namespace gw_event_dispatcher;

// --- GWEventDispatcherLibDispatch ----------------------------------------------------

// One registration's source: its events are handled on the serial queue, one
// at a time; once cancelled, no handler starts again and the cancel handler
// runs after any that is running.
struct GWEventDispatcherLibDispatch::Source {
    // What the sources of one open descriptor share (its read, write and
    // vnode registrations): the first removal closes it, and no later one
    // does, since by then the number may be another descriptor's.
    struct Descriptor {
        bool closing = false;  // guarded by the queue's lock
        std::atomic<bool> closed{false};
    };

    uint64_t id = 0;
    int64_t ident = 0;
    int16_t filter = 0;
    GWEventDispatcherClientRef client;  // kept for the source until its cancel handler
    std::atomic<bool> cancelled{false};
    std::shared_ptr<Descriptor> descriptor;  // none for a signal
};

// The serial queue (one thread) and the kernel event queue whose events it
// hands to the sources' handlers (a monitor thread). Both threads keep it
// alive; they end once the dispatcher goes.
struct GWEventDispatcherLibDispatch::SerialQueue {
    struct Item {
        std::function<void()> work;
        bool evenIfStopped = false;  // a cancel handler
    };

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Item> items;
    bool stopped = false;
    GWKernelEventQueue kernel;
    std::map<uint64_t, std::shared_ptr<Source>> sources;  // guarded by lock
    // The open descriptors that have sources, until they are closed; guarded by lock.
    std::map<int64_t, std::shared_ptr<Source::Descriptor>> descriptors;
    uint64_t nextId = 1;

    // A stopped queue runs nothing more: the work is let go (outside the
    // lock) instead of queued, since a closure that holds the queue would
    // otherwise keep it, and all it holds, alive for good.
    void enqueue(std::function<void()> work, bool evenIfStopped = false)
    {
        std::lock_guard guard(lock);
        if (!stopped) {
            items.push_back({std::move(work), evenIfStopped});
            wake.notify_one();
            return;
        }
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
                // What is still queued never runs, but for the cancel
                // handlers of removals made before the stop: their
                // descriptors are closed all the same. The closures go now,
                // after the lock, so that none of them keeps the queue alive.
                std::deque<Item> dropped;
                dropped.swap(queue->items);
                guard.unlock();
                for (auto& item : dropped) {
                    if (item.evenIfStopped) {
                        item.work();
                    }
                }
                return;
            }
            auto work = std::move(queue->items.front().work);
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
            // It does nothing once its source is cancelled, nor once the
            // removal of another registration has closed the descriptor: an
            // event taken before the close may come after it, when the number
            // may be another descriptor's.
            queue->enqueue([queue, source] {
                if (source->cancelled.load() || (source->descriptor && source->descriptor->closed.load())) {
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
        if (isDescriptorFilter(filter)) {
            auto& descriptor = _dispatcherQueue->descriptors[ident];
            if (!descriptor) {
                descriptor = std::make_shared<Source::Descriptor>();
            }
            source->descriptor = descriptor;
        }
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
                                 [&](const GWEventDispatcherClientRef& c) { return removalReaches(_clients, ident, c); });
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
    bool closes = false;
    {
        std::lock_guard queueGuard(_dispatcherQueue->lock);
        _dispatcherQueue->sources.erase(source->id);
        if (source->descriptor && !source->descriptor->closing) {
            source->descriptor->closing = true;
            closes = true;
        }
    }
    GWKernelEvent change;
    change.ident = static_cast<uintptr_t>(ident);
    change.filter = source->filter;
    change.flags = kGWEventDelete;
    _dispatcherQueue->kernel.change(change);
    // The cancel handler, after any handler still running, and also when the
    // dispatcher goes first. The descriptor's other registrations cannot
    // outlive its close in the kernel queue: the queue drops them and closes
    // it under its lock, so that none of its changes reaches the number once
    // a new open may reuse it. The number leaves the open descriptors in the
    // same step, so that a source added later for it is a new descriptor's.
    // (The queue's thread, which runs this, keeps the queue alive.)
    _dispatcherQueue->enqueue(
        [queue = _dispatcherQueue.get(), source, closes] {
            source->client->setSource({});
            if (closes) {
                std::lock_guard queueGuard(queue->lock);
                source->descriptor->closed.store(true);
                queue->kernel.closeDescriptor(static_cast<int>(source->ident));
                const auto open = queue->descriptors.find(source->ident);
                if (open != queue->descriptors.end() && open->second == source->descriptor) {
                    queue->descriptors.erase(open);
                }
            }
            source->client.reset();
        },
        true);
}
