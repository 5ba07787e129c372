#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

// One unit of work: a message with its one argument for a target, bound into
// a callable that holds on to both until it has run.
struct GWThreadPoolWorkItem {
    std::function<void()> send;
};

// Runs requests asynchronously: the shared concurrent queue on background
// threads of a pool, the main queue on the main thread at the next turn of
// the main run loop (in the order they were enqueued). The legacy way, still
// reachable through _forceLegacyBehaviorForTesting, starts one detached
// thread per item on the concurrent queue and posts to the main run loop on
// the main queue.
class GWWorkQueue {
public:
    static GWWorkQueue& sharedConcurrentQueue();
    static GWWorkQueue& mainQueue();

    GWWorkQueue() = default;
    virtual ~GWWorkQueue() = default;
    GWWorkQueue(const GWWorkQueue&) = delete;
    GWWorkQueue& operator=(const GWWorkQueue&) = delete;

    // Sends selector to target with object, asynchronously; the target and the
    // object are kept alive until the send has happened.
    template <class T, class M, class O>
    void enqueueSelector(M T::*selector, std::shared_ptr<T> target, O object)
    {
        enqueue([selector, target = std::move(target), object = std::move(object)]() mutable {
            std::invoke(selector, *target, object);
        });
    }

    // The same for work already bound into a callable.
    virtual void enqueue(std::function<void()> work);

    void _forceLegacyBehaviorForTesting(bool flag) { _forceLegacyBehavior.store(flag); }

protected:
    // Runs one item and releases it (the legacy ways call this on their thread).
    void _threadDispatchWorkItem(std::unique_ptr<GWThreadPoolWorkItem> item);

private:
    bool _usesLegacyWay() const;

    std::atomic<bool> _forceLegacyBehavior{false};
};

class GWWorkQueueMain : public GWWorkQueue {
public:
    void enqueue(std::function<void()> work) override;
};
