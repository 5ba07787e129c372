// The runner that asks the network report's DNS queries side by side, with a
// stand-in for the lookup tool that answers each query with a line naming it.

#include "GWRunLoop.h"
#include "KVDigQueryRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Server, port and type are fixed, so two requests from here differ just in name and options.
// Those two also make up the tool's answer, which lets a mixed-up answer show.
KVDigQueryRequest request(const std::string& name, int32_t options = 0)
{
    return {"198.51.100.53", std::string("53"), name, "txt", options};
}

// dig's output for a NOERROR answer of one line that names the query.
KVDigQueryRun answerNaming(const KVDigQueryRequest& asked)
{
    return {0,
            ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 1\n;; ANSWER SECTION:\n" + asked.name + ".\t1\tIN\tTXT\t\"" +
                std::to_string(asked.options) + "\"\n\n;; Query time: 0 msec\n",
            0.001};
}

// Must match the record line inside answerNaming character for character. The header, the blank
// line and the query time around it are left out, because answer() is expected to return just the
// answer section's lines.
Lines linesNaming(const KVDigQueryRequest& asked)
{
    return {asked.name + ".\t1\tIN\tTXT\t\"" + std::to_string(asked.options) + "\""};
}

TEST(KVDigQueryRunner, RunsAsManyQueriesAtOnceAsItsWidthAndNoMore)
{
    constexpr size_t kWidth = 4;
    std::mutex lock;
    std::condition_variable changed;
    size_t running = 0;
    size_t most = 0;
    bool allAtOnce = false;
    // Each query waits until the width is reached once (or a generous time
    // has passed), so that a runner asking fewer at once shows.
    auto tool = [&](const KVDigQueryRequest& asked) {
        std::unique_lock<std::mutex> guard(lock);
        // Counted under the lock on the way in, so most holds the highest number of calls that
        // were inside the tool together.
        most = std::max(most, ++running);
        if (running == kWidth) {
            allAtOnce = true;
            changed.notify_all();
        }
        // Waiting releases the mutex, without which the other queries could not enter and raise
        // running. allAtOnce stays true once set, so later queries pass straight through. With a
        // narrower runner the wait ends after 10 seconds and the test fails instead of hanging.
        changed.wait_for(guard, 10s, [&] { return allAtOnce; });
        // The sleep happens unlocked with running still raised, so a fifth query started too early
        // has time to push most to 5.
        guard.unlock();
        std::this_thread::sleep_for(10ms);
        guard.lock();
        --running;
        return answerNaming(asked);
    };
    KVDigQueryRunner queries(kWidth, tool);
    std::vector<KVDigQueryRequest> requests;
    for (int i = 0; i < 20; ++i) {
        requests.push_back(request("q" + std::to_string(i)));
        queries.start(requests.back());
    }
    for (const auto& asked : requests) {
        EXPECT_EQ(queries.answer(asked), linesNaming(asked)) << asked.name;
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(allAtOnce);
    EXPECT_EQ(most, kWidth);
}

TEST(KVDigQueryRunner, EachRequestIsAskedOnceAndGetsItsOwnAnswer)
{
    std::mutex lock;
    std::map<KVDigQueryRequest, int> asked;
    // Later requests answer first.
    auto tool = [&](const KVDigQueryRequest& query) {
        // The last character of the name must be a digit: q0 sleeps 90 ms and q7 20 ms. The width
        // of 8 lets the eight queries overlap, which is what turns the order of the answers round.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (9 - (query.name.back() - '0'))));
        std::lock_guard<std::mutex> guard(lock);
        ++asked[query];
        return answerNaming(query);
    };
    KVDigQueryRunner queries(8, tool);
    std::vector<KVDigQueryRequest> requests;
    for (int i = 0; i < 8; ++i) {
        // The same name with other options is another query.
        requests.push_back(request("q" + std::to_string(i), i % 2));
        queries.start(requests.back());
        // A repeated start must not reach the tool again, whether the first one is still running
        // or, as with the start after the loop, already answered.
        queries.start(requests.back());
    }
    for (const auto& query : requests) {
        EXPECT_EQ(queries.answer(query), linesNaming(query)) << query.name;
        // run() gives the raw output where answer() gives the parsed lines. Both must draw on the
        // one result, whichever is called first.
        EXPECT_EQ(queries.run(query).output, answerNaming(query).output) << query.name;
        EXPECT_EQ(queries.answer(query), linesNaming(query)) << query.name;
    }
    queries.start(requests.front());
    queries.waitForAll();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(asked.size(), requests.size());
    for (const auto& [query, times] : asked) {
        EXPECT_EQ(times, 1) << query.name;
    }
}

TEST(KVDigQueryRunner, ThenRunsOnTheOwnersThreadAndMayStartTheQueriesAnAnswerLeadsTo)
{
    std::atomic<int> toolCalls{0};
    KVDigQueryRunner queries(4, [&](const KVDigQueryRequest& query) {
        ++toolCalls;
        std::this_thread::sleep_for(5ms);
        return answerNaming(query);
    });
    const auto owner = std::this_thread::get_id();
    std::vector<std::string> called;
    // name and label are captured by value because note's parameters are gone by the time the
    // callback runs. The label tells a repeated request apart in called, while the answer is still
    // checked against the name.
    auto note = [&](const std::string& name, const std::string& label = {}) {
        return [&, name, label](const KVDigQueryRunner::Answer& answer) {
            EXPECT_EQ(std::this_thread::get_id(), owner) << name;
            EXPECT_EQ(answer, linesNaming(request(name))) << name;
            called.push_back(label.empty() ? name : label);
        };
    };
    // a leads to b, which leads to c.
    queries.start(request("a"), [&](const KVDigQueryRunner::Answer& answer) {
        note("a")(answer);
        queries.start(request("b"), [&](const KVDigQueryRunner::Answer& next) {
            note("b")(next);
            queries.start(request("c"), note("c"));
        });
    });
    // Just a has been started here. The wait must also cover b and c, which are started from
    // callbacks while it is going on.
    queries.waitForAll();
    EXPECT_EQ(called, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(toolCalls.load(), 3);

    // A callback for an answer that is in already is called at the next wait,
    // never from within start.
    queries.start(request("a"), note("a", "a again"));
    EXPECT_EQ(called.size(), 3u);
    queries.waitForAll();
    EXPECT_EQ(called.back(), "a again");
    EXPECT_EQ(toolCalls.load(), 3);
}

TEST(KVDigQueryRunner, TheMainRunLoopRunsWhileTheMainThreadWaits)
{
    ASSERT_TRUE(GWIsMainThread());
    bool fired = false;
    // Due after 50 ms, well inside the 400 ms the query takes, so it fires before the check if
    // answer() keeps the main run loop turning.
    auto timer = GWRunLoop::main().scheduleTimer(0.05, false, [&] { fired = true; });
    KVDigQueryRunner queries(2, [](const KVDigQueryRequest& query) {
        std::this_thread::sleep_for(400ms);
        return answerNaming(query);
    });
    EXPECT_EQ(queries.answer(request("slow")), linesNaming(request("slow")));
    EXPECT_TRUE(fired);
    timer->invalidate();

    // Elsewhere it waits without the main run loop.
    std::thread other([] {
        KVDigQueryRunner elsewhere(2, answerNaming);
        elsewhere.start(request("x"));
        EXPECT_EQ(elsewhere.answer(request("y")), linesNaming(request("y")));
        elsewhere.waitForAll();
    });
    other.join();
}

TEST(KVDigQueryRunner, WaitUntilDateLastsUntilTheDateAndTakesTheAnswersThatComeMeanwhile)
{
    for (bool onMainThread : {true, false}) {
        SCOPED_TRACE(onMainThread ? "main thread" : "other thread");
        auto waitOnce = [] {
            KVDigQueryRunner queries(2, [](const KVDigQueryRequest& query) {
                std::this_thread::sleep_for(50ms);
                return answerNaming(query);
            });
            bool answered = false;
            queries.start(request("q"), [&](const KVDigQueryRunner::Answer&) { answered = true; });
            // The answer is due after about 50 ms and the date after 300 ms. Returning as soon as
            // no query is left would fail the first check, and leaving the callback for a later
            // wait would fail the second.
            const double date = GWAbsoluteTimeGetCurrent() + 0.3;
            queries.waitUntilDate(date);
            EXPECT_GE(GWAbsoluteTimeGetCurrent(), date);
            EXPECT_TRUE(answered);
        };
        if (onMainThread) {
            waitOnce();
        } else {
            std::thread(waitOnce).join();
        }
    }
}

}  // namespace
