/*
 * Checks work queues and rate-limited actions, both of which deliver a member function call to a
 * target at a later time. The queue tests use real threads and look at which thread ran the work,
 * in what order, and how long the target was held. The action tests use a loop of their own with a
 * clock that moves only when the test sets it, so their timing is exact and needs no sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "GWRateLimitedAction.h"
#include "GWRunLoop.h"
#include "GWWorkQueue.h"

namespace {

using namespace std::chrono_literals;

// Runs the main run loop (the test runs on the main thread) until done() or
// the deadline.
bool serveMainLoopUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // done() is asked before the deadline, so a condition met during the last turn still
        // counts as success.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        GWRunLoop::main().runOnce(0.05);
    }
    return true;
}

struct Receiver {
    std::mutex lock;
    std::vector<std::string> received;
    std::set<std::thread::id> threads;
    void take(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock);
        received.push_back(text);
        threads.insert(std::this_thread::get_id());
    }
};

TEST(GWWorkQueue, ConcurrentQueueSendsOffTheCallersThreadAndKeepsTheTargetAlive)
{
    // Passes its text on to a separate log, so that the result can still be read after the target
    // itself has been destroyed.
    struct Target {
        std::shared_ptr<Receiver> log;
        void take(const std::string& text) { log->take(text); }
    };
    auto log = std::make_shared<Receiver>();
    auto target = std::make_shared<Target>(Target{log});
    std::weak_ptr<Target> watch = target;
    GWWorkQueue::sharedConcurrentQueue().enqueueSelector(&Target::take, target, std::string("hello"));
    target.reset();  // the queue holds on to it until the send
    // The test has given up its own reference, so the pointer can expire only when the queue drops
    // its one; by then the call has been made.
    ASSERT_TRUE(serveMainLoopUntil([&] { return watch.expired(); }));
    std::lock_guard<std::mutex> guard(log->lock);
    EXPECT_EQ(log->received, std::vector<std::string>{"hello"});
    EXPECT_EQ(log->threads.count(std::this_thread::get_id()), 0u);
}

TEST(GWWorkQueue, LegacyWayRunsEachItemOnAThreadOfItsOwn)
{
    // More items than the pool has threads, each waiting until all have
    // started: only one thread per item lets them all start.
    const int items = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 4;
    GWWorkQueue& queue = GWWorkQueue::sharedConcurrentQueue();
    queue._forceLegacyBehaviorForTesting(true);
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    std::set<std::thread::id> threads;
    for (int i = 0; i < items; ++i) {
        queue.enqueue([&] {
            std::unique_lock<std::mutex> guard(lock);
            ++started;
            threads.insert(std::this_thread::get_id());
            changed.notify_all();
            // The wait releases the lock, which lets the other items count themselves in. Its 20 s
            // limit is below the test's 30 s, so items stuck for lack of threads give up and make
            // room for the rest before the test stops waiting.
            changed.wait_for(guard, 20s, [&] { return started == items; });
            ++finished;
            changed.notify_all();
        });
    }
    std::unique_lock<std::mutex> guard(lock);
    // Waits for finished and not just started, because the items use this function's local
    // variables by reference.
    EXPECT_TRUE(changed.wait_for(guard, 30s, [&] { return finished == items; }));
    EXPECT_EQ(started, items);
    EXPECT_EQ(threads.size(), static_cast<size_t>(items));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    guard.unlock();
    // The queue is shared by the whole process, so the setting has to be taken back for later
    // tests.
    queue._forceLegacyBehaviorForTesting(false);
}

TEST(GWWorkQueue, MainQueueRunsOnTheMainThreadInOrderAtTheNextTurn)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "pool");
        GWWorkQueue& queue = GWWorkQueue::mainQueue();
        queue._forceLegacyBehaviorForTesting(legacy);
        auto receiver = std::make_shared<Receiver>();
        std::thread poster([&] {
            for (int i = 0; i < 4; ++i) {
                queue.enqueueSelector(&Receiver::take, receiver, std::to_string(i));
            }
        });
        // After the join all four items are posted, so an empty list shows that posting alone runs
        // nothing.
        poster.join();
        EXPECT_TRUE(receiver->received.empty()) << "nothing runs before the loop turns";
        ASSERT_TRUE(serveMainLoopUntil([&] {
            std::lock_guard<std::mutex> guard(receiver->lock);
            return receiver->received.size() == 4;
        }));
        // Posting from a single thread gives the items a definite order that can be checked.
        EXPECT_EQ(receiver->received, (std::vector<std::string>{"0", "1", "2", "3"}));
        EXPECT_EQ(receiver->threads, std::set<std::thread::id>{std::this_thread::get_id()});
        queue._forceLegacyBehaviorForTesting(false);
    }
}

// ---- rate-limited actions, on a loop with a clock the test moves -----------------------------

std::atomic<double> virtualNow{1000.0};
double virtualClock()
{
    return virtualNow.load();
}

// Notes the virtual time of each call, so a test can compare when calls came and not only how
// many.
struct Counter {
    std::vector<double> calls;
    void fire() { calls.push_back(virtualNow.load()); }
};

TEST(GWRateLimitedAction, DelayAndIntervalTimeline)
{
    GWRunLoop loop(&virtualClock);
    virtualNow = 1000;
    auto counter = std::make_shared<Counter>();
    auto action = GWRateLimitedAction::initWithTarget(counter, &Counter::fire, 2, 10, loop);
    // Triggers at 0 (calls at 2), 0.5 and 1 (absorbed), 5 (dropped: within
    // 10 of the arming at 0), 11 (calls at 13).
    const std::set<double> triggers = {0, 0.5, 1, 5, 11};
    // Steps of 0.5 are exact in binary floating point, so looking t up in the set of doubles is
    // reliable.
    for (double t = 0; t <= 20; t += 0.5) {
        virtualNow = 1000 + t;
        // The loop turns before the trigger of the same step, so a timer due at that moment fires
        // before the new trigger is seen.
        loop.runOnce(0);
        if (triggers.count(t)) {
            action->trigger();
        }
    }
    EXPECT_EQ(counter->calls, (std::vector<double>{1002, 1013}));
    action->invalidate();
    action->trigger();
    // Far beyond both delay and interval, so a trigger accepted after invalidate would have fired
    // by now.
    virtualNow = 2000;
    loop.runOnce(0);
    EXPECT_EQ(counter->calls.size(), 2u);
}

TEST(GWRateLimitedAction, TriggerBeforeSetupCallsOnceSetupHasRun)
{
    GWRunLoop loop(&virtualClock);
    virtualNow = 1000;
    auto counter = std::make_shared<Counter>();
    std::shared_ptr<GWRateLimitedAction> action;
    // The thread is joined before the loop turns, so both triggers are certain to come before
    // setup.
    std::thread([&] {
        // Created away from the loop's thread: setup waits for the loop.
        action = GWRateLimitedAction::initWithTarget(counter, &Counter::fire, 0, 10, loop);
        action->trigger();
        action->trigger();
    }).join();
    // A delay of 0 is replaced by 0.0001, which is why the clock has to move on, to 1000.001,
    // before the call is due.
    EXPECT_DOUBLE_EQ(action->delay(), 0.0001);
    loop.runOnce(0);  // setup, which arms for the early trigger
    virtualNow = 1000.001;
    loop.runOnce(0);
    // The two early triggers are remembered as one and must lead to a single call.
    EXPECT_EQ(counter->calls.size(), 1u);
    action->invalidate();
}

TEST(GWRateLimitedAction, ATargetThatIsGoneIsNotCalled)
{
    GWRunLoop loop(&virtualClock);
    virtualNow = 1000;
    auto counter = std::make_shared<Counter>();
    std::weak_ptr<Counter> watch = counter;
    auto action = GWRateLimitedAction::initWithTarget(counter, &Counter::fire, 1, 1, loop);
    action->trigger();
    counter.reset();
    EXPECT_TRUE(watch.expired()) << "the action does not keep its target";
    virtualNow = 1002;
    loop.runOnce(0);  // fires, finds no target, does nothing
    action.reset();
    virtualNow = 1003;
    EXPECT_FALSE(loop.runOnce(0)) << "releasing the action stops its timer";
}

}  // namespace
