#include "GWWorkQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "GWOnce.h"
#include "GWRunLoop.h"
#include "GWSystemVersion.h"

namespace {

// The process's pool of worker threads behind the concurrent queue. Threads
// are started as work arrives, up to one per processor (at least four, since
// items such as log compression wait on child processes), and then wait for
// more work; they live as long as the process.
class WorkerPool {
public:
    void submit(std::unique_ptr<GWThreadPoolWorkItem> item)
    {
        std::unique_lock<std::mutex> lock(_lock);
        _items.push_back(std::move(item));
        if (_idle == 0 && _threads < maxThreads()) {
            ++_threads;
            std::thread([this] { work(); }).detach();
        } else {
            _wake.notify_one();
        }
    }

private:
    static unsigned maxThreads()
    {
        return std::max(4u, std::thread::hardware_concurrency());
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(_lock);
        for (;;) {
            ++_idle;
            _wake.wait(lock, [this] { return !_items.empty(); });
            --_idle;
            auto item = std::move(_items.front());
            _items.pop_front();
            lock.unlock();
            item->send();
            item.reset();
            lock.lock();
        }
    }

    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<std::unique_ptr<GWThreadPoolWorkItem>> _items;
    unsigned _threads = 0;
    unsigned _idle = 0;
};

WorkerPool& workerPool()
{
    static gw_once_t once;
    static WorkerPool* pool;
    gw_once_f(&once, [] { pool = new WorkerPool; });
    return *pool;
}

}  // namespace

GWWorkQueue& GWWorkQueue::sharedConcurrentQueue()
{
    static gw_once_t once;
    static GWWorkQueue* queue;
    gw_once_f(&once, [] { queue = new GWWorkQueue; });
    return *queue;
}

GWWorkQueue& GWWorkQueue::mainQueue()
{
    static gw_once_t once;
    static GWWorkQueue* queue;
    gw_once_f(&once, [] { queue = new GWWorkQueueMain; });
    return *queue;
}

bool GWWorkQueue::_usesLegacyWay() const
{
    return !GWLibDispatchUsable() || _forceLegacyBehavior.load();
}

void GWWorkQueue::_threadDispatchWorkItem(std::unique_ptr<GWThreadPoolWorkItem> item)
{
    item->send();
}

void GWWorkQueue::enqueue(std::function<void()> work)
{
    auto item = std::make_unique<GWThreadPoolWorkItem>(GWThreadPoolWorkItem{std::move(work)});
    if (!_usesLegacyWay()) {
        workerPool().submit(std::move(item));
        return;
    }
    std::thread([this, item = std::move(item)]() mutable { _threadDispatchWorkItem(std::move(item)); }).detach();
}

void GWWorkQueueMain::enqueue(std::function<void()> work)
{
    // Both ways end on the main run loop here: it is the one place where the
    // main thread takes work from others.
    auto item = std::make_shared<std::unique_ptr<GWThreadPoolWorkItem>>(
        std::make_unique<GWThreadPoolWorkItem>(GWThreadPoolWorkItem{std::move(work)}));
    GWRunLoop::main().perform([this, item] { _threadDispatchWorkItem(std::move(*item)); });
}
