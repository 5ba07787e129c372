#pragma once

// Many DNS queries at once. A server that does not answer costs the lookup
// tool's whole time limit (two tries of a second) on every query asked of
// it; asked one after another, a few such servers cost a report more than the
// collector waits for it. The runner asks them side by side, a bounded number
// at a time, while the thread that wants the answers takes them in the order
// it writes them:
//
//     KVDigQueryRunner queries;
//     for (const auto& request : requests)
//         queries.start(request);                 // returns at once
//     for (const auto& request : requests)
//         write(queries.answer(request));         // waits when it must
//
// Each request runs once in a runner's life, however often it is started or
// asked for; its run stays with the runner. The runner belongs to the thread
// that made it: start, answer and the waits are called there. When that is
// the main thread, the main run loop keeps running whenever the runner waits,
// so that the survey's browse and resolve results still arrive. The queries
// run on threads of the runner's own (each blocks on one child process, which
// would starve the shared work queue's small pool).

#include "KVDigQuery.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class KVDigQueryRunner {
public:
    using Answer = std::optional<std::vector<std::string>>;
    // Runs one query; called on the runner's threads.
    using Tool = std::function<KVDigQueryRun(const KVDigQueryRequest&)>;
    // How many queries run at once unless told otherwise.
    static constexpr size_t kDefaultWidth = 32;

    explicit KVDigQueryRunner(size_t width = kDefaultWidth, Tool tool = KVDigQueryRunTool);
    // Drops the requests not yet started and waits for those under way (each
    // bounded by the lookup tool's own limits).
    ~KVDigQueryRunner();
    KVDigQueryRunner(const KVDigQueryRunner&) = delete;
    KVDigQueryRunner& operator=(const KVDigQueryRunner&) = delete;

    // Starts the request unless it was started before; returns at once.
    // `then` is called with the answer on the runner's own thread, from
    // within a later start, answer or wait once the answer is in, so that
    // it may start the queries the answer leads to.
    void start(const KVDigQueryRequest& request, std::function<void(const Answer&)> then = {});

    // The request's answer lines (as KVDigQuery gives them), and its run;
    // both start the request when needed and wait for it.
    const Answer& answer(const KVDigQueryRequest& request);
    const KVDigQueryRun& run(const KVDigQueryRequest& request);

    // Waits until every request started, also those started by the `then`
    // of another, has its answer and every `then` was called.
    void waitForAll();
    // Waits until the given time (GWAbsoluteTimeGetCurrent's clock) and
    // calls the `then` of the answers that come in meanwhile.
    void waitUntilDate(double date);

private:
    struct Entry {
        KVDigQueryRequest request;
        // Written once by the thread that ran the query, before it hands the
        // entry over through _arrived; read by the owner only after that.
        KVDigQueryRun run;
        Answer answer;
        // The owner's only: whether it took the entry from _arrived, and the
        // callbacks to call then.
        bool seen = false;
        std::vector<std::function<void(const Answer&)>> waiting;
    };

    Entry& _entry(const KVDigQueryRequest& request, bool* created);
    void _work();
    // Calls the `then` of every answer that came in; true if it called any.
    bool _deliver();
    // Sleeps (serving the main run loop on the main thread) until an answer
    // comes in or the date passes (none: no limit).
    void _awaitArrival(std::optional<double> date);
    const Entry& _wait(const KVDigQueryRequest& request);

    const size_t _width;
    const Tool _tool;
    const bool _servesMainRunLoop;

    std::map<KVDigQueryRequest, std::unique_ptr<Entry>> _entries;  // the owner's only
    // Callbacks of answers already in, to be called at the next wait.
    std::vector<std::pair<Entry*, std::function<void(const Answer&)>>> _due;  // the owner's only
    size_t _unanswered = 0;  // the owner's only

    std::mutex _lock;
    std::condition_variable _workAdded;
    std::condition_variable _answerArrived;
    std::deque<Entry*> _queue;     // not yet started
    std::vector<Entry*> _arrived;  // answered, not yet seen by the owner
    size_t _idle = 0;              // threads waiting for work
    bool _closing = false;
    std::vector<std::thread> _threads;
};
