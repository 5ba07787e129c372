/*
 * Asks DNS queries on up to a set number of threads, each distinct request once, and hands the
 * answers back on the owner's thread. A request gets an entry and goes into the queue; a worker
 * runs the tool, stores the result and puts the entry on the arrived list; _deliver then marks it
 * seen and calls its callbacks. The lock guards the queue, the arrived list, the idle count and
 * the closing flag. The entries map, the due callbacks and the unanswered count are used without
 * it, so the public methods must all be called from one thread.
 */
#include "KVDigQueryRunner.h"

#include "GWLogger.h"
#include "GWRunLoop.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

// A width of 0 becomes 1. The constructing thread decides how waiting works: on the main thread,
// waits turn the main run loop instead of blocking.
KVDigQueryRunner::KVDigQueryRunner(size_t width, Tool tool)
    : _width(std::max<size_t>(width, 1)), _tool(std::move(tool)), _servesMainRunLoop(GWIsMainThread())
{
}

// Queued requests are dropped, but a tool run in progress is waited for, because its worker still
// writes to an entry. The lock is released before joining, since workers need it to finish.
// Callbacks not yet delivered are not called.
KVDigQueryRunner::~KVDigQueryRunner()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        _closing = true;
        _queue.clear();
    }
    _workAdded.notify_all();
    for (auto& thread : _threads) {
        thread.join();
    }
}

KVDigQueryRunner::Entry& KVDigQueryRunner::_entry(const KVDigQueryRequest& request, bool* created)
{
    auto found = _entries.find(request);
    *created = found == _entries.end();
    if (!*created) {
        return *found->second;
    }
    // Held by pointer, so the address that the queue and the workers keep stays the same as the
    // map grows.
    auto entry = std::make_unique<Entry>();
    entry->request = request;
    Entry& added = *_entries.emplace(request, std::move(entry)).first->second;
    ++_unanswered;

    bool runHere = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Queued before the count is compared: with one idle thread, a first request (1 > 1 is
        // false) starts no thread, while a second one queued before that thread wakes (2 > 1)
        // does.
        _queue.push_back(&added);
        // More work waiting than threads waiting for it: one more thread,
        // up to the width.
        if (_queue.size() > _idle && _threads.size() < _width) {
            try {
                _threads.emplace_back([this] { _work(); });
            } catch (const std::system_error& error) {
                GWLog(kGWLogLevelError, nullptr, "could not start a thread for DNS queries: %@",
                      std::string(error.what()));
                // Without any thread of its own the query is asked here, so
                // that it is still answered.
                if (_threads.empty()) {
                    // The lock is still held, so the last element is the one just added. When
                    // other threads exist, the request stays queued for them.
                    _queue.pop_back();
                    runHere = true;
                }
            }
        }
    }
    if (runHere) {
        added.run = _tool(request);
        added.answer = KVDigQueryAnswer(added.run);
        std::lock_guard<std::mutex> guard(_lock);
        // Goes through the arrived list like a worker's result, so callbacks still run from
        // _deliver and not inside start.
        _arrived.push_back(&added);
    } else {
        _workAdded.notify_one();
    }
    return added;
}

void KVDigQueryRunner::_work()
{
    std::unique_lock<std::mutex> lock(_lock);
    for (;;) {
        ++_idle;
        _workAdded.wait(lock, [this] { return _closing || !_queue.empty(); });
        --_idle;
        if (_closing) {
            return;
        }
        Entry* entry = _queue.front();
        _queue.pop_front();
        lock.unlock();

        // Run without the lock, so that queries overlap and the owner can go on queueing.
        KVDigQueryRun run = _tool(entry->request);
        Answer answer = KVDigQueryAnswer(run);

        lock.lock();
        // Written under the lock before the entry is listed as arrived; the owner reads the result
        // only after taking it from that list.
        entry->run = std::move(run);
        entry->answer = std::move(answer);
        _arrived.push_back(entry);
        _answerArrived.notify_all();
        if (_servesMainRunLoop) {
            // Wakes the owner from its turn of the main run loop.
            lock.unlock();
            GWRunLoop::main().perform([] {});
            lock.lock();
        }
    }
}

void KVDigQueryRunner::start(const KVDigQueryRequest& request, std::function<void(const Answer&)> then)
{
    bool created = false;
    Entry& entry = _entry(request, &created);
    if (then) {
        if (entry.seen) {
            // Already answered: the callback waits for the next _deliver instead of being called
            // from within start.
            _due.emplace_back(&entry, std::move(then));
        } else {
            entry.waiting.push_back(std::move(then));
        }
    }
}

bool KVDigQueryRunner::_deliver()
{
    std::vector<Entry*> arrived;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Emptied in one swap, so no callback runs with the lock held.
        arrived.swap(_arrived);
    }
    for (Entry* entry : arrived) {
        entry->seen = true;
        --_unanswered;
        for (auto& then : entry->waiting) {
            _due.emplace_back(entry, std::move(then));
        }
        entry->waiting.clear();
    }
    bool called = false;
    // A callback may start requests and add callbacks of answers already in.
    while (!_due.empty()) {
        // Moved out first, because a callback may add to the list or re-enter _deliver while this
        // loop walks its own copy.
        auto due = std::move(_due);
        _due.clear();
        for (auto& [entry, then] : due) {
            then(entry->answer);
            called = true;
        }
    }
    return called || !arrived.empty();
}

void KVDigQueryRunner::_awaitArrival(std::optional<double> date)
{
    // A date already past gives 0, not a negative number, which here means that no date was given.
    const double seconds = date ? std::max(0.0, *date - GWAbsoluteTimeGetCurrent()) : -1.0;
    if (_servesMainRunLoop) {
        {
            // The wake-up for an answer already listed may have been used up by an earlier turn,
            // so the list is checked before waiting.
            std::lock_guard<std::mutex> guard(_lock);
            if (!_arrived.empty()) {
                return;
            }
        }
        // An answer that comes in from now on wakes this turn (_work).
        GWRunLoop::main().runOnce(seconds);
        return;
    }
    std::unique_lock<std::mutex> lock(_lock);
    auto arrived = [this] { return !_arrived.empty(); };
    if (date) {
        _answerArrived.wait_for(lock, std::chrono::duration<double>(seconds), arrived);
    } else {
        _answerArrived.wait(lock, arrived);
    }
}

const KVDigQueryRunner::Entry& KVDigQueryRunner::_wait(const KVDigQueryRequest& request)
{
    bool created = false;
    Entry& entry = _entry(request, &created);
    _deliver();
    // A wait can end for another request's answer, hence the loop. Callbacks of other requests may
    // run meanwhile.
    while (!entry.seen) {
        _awaitArrival(std::nullopt);
        _deliver();
    }
    return entry;
}

const KVDigQueryRunner::Answer& KVDigQueryRunner::answer(const KVDigQueryRequest& request)
{
    return _wait(request).answer;
}

const KVDigQueryRun& KVDigQueryRunner::run(const KVDigQueryRequest& request)
{
    return _wait(request).run;
}

void KVDigQueryRunner::waitForAll()
{
    _deliver();
    // Requests started by callbacks raise the count again, so they are waited for too.
    while (_unanswered > 0) {
        _awaitArrival(std::nullopt);
        _deliver();
    }
}

void KVDigQueryRunner::waitUntilDate(double date)
{
    _deliver();
    // Lasts until the date even when nothing is left to answer; a past date means a single
    // delivery.
    while (GWAbsoluteTimeGetCurrent() < date) {
        _awaitArrival(date);
        _deliver();
    }
}
