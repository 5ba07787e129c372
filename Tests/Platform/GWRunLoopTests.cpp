/*
 * Drives the run loop through its sources of work: blocks posted from another thread, file
 * descriptors and timers. Most timer checks use a clock that the test moves by hand, so they need
 * no waiting; the others use real time with generous limits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

#include "GWRunLoop.h"

namespace {

// Shared by the tests that use it, so each sets it before scheduling, because fire dates are
// computed from the current value.
std::atomic<double> virtualNow{1000.0};
double virtualClock()
{
    return virtualNow.load();
}

TEST(GWRunLoop, MainLoopBelongsToTheMainThread)
{
    EXPECT_TRUE(GWIsMainThread());
    EXPECT_TRUE(GWRunLoop::main().isCurrent());
    // Starts as true so that the check fails unless the thread really ran and stored its answer.
    bool otherIsMain = true;
    std::thread([&] { otherIsMain = GWIsMainThread() || GWRunLoop::main().isCurrent(); }).join();
    EXPECT_FALSE(otherIsMain);
    // Absolute time counts from 2001: a day in 2026 is well past 7.8e8 seconds.
    EXPECT_GT(GWAbsoluteTimeGetCurrent(), 7.8e8);
}

TEST(GWRunLoop, PostedWorkRunsOnTheLoopThreadInOrder)
{
    GWRunLoop loop;
    std::vector<int> order;
    std::vector<bool> onLoop;
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) {
            // The index is captured by value because the block runs after the posting loop has
            // ended. The vectors need no lock, as only the loop's thread touches them.
            loop.perform([&, i] {
                order.push_back(i);
                onLoop.push_back(loop.isCurrent());
            });
        }
    });
    // Joining first puts all five blocks in the queue before the turn that must run them.
    poster.join();
    // A waiting turn wakes for posted work at once.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(loop.runOnce(30));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(onLoop, std::vector<bool>(5, true));
    EXPECT_FALSE(loop.runOnce(0));
}

TEST(GWRunLoop, DescriptorsAreServedUntilRemoved)
{
    GWRunLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int calls = 0;
    auto source = loop.addFileDescriptor(fds[0], GWRunLoop::kReadable, [&](int fd, short events) {
        char c;
        EXPECT_EQ(read(fd, &c, 1), 1);
        EXPECT_TRUE(events & GWRunLoop::kReadable);
        ++calls;
    });
    EXPECT_FALSE(loop.runOnce(0));
    // The callback reads one byte per call, so the second byte keeps the descriptor readable and
    // takes a second turn.
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    EXPECT_TRUE(loop.runOnce(5));
    EXPECT_TRUE(loop.runOnce(5));
    EXPECT_EQ(calls, 2);
    loop.removeFileDescriptor(source);
    ASSERT_EQ(write(fds[1], "c", 1), 1);
    loop.runOnce(0);
    EXPECT_EQ(calls, 2);
    close(fds[0]);
    close(fds[1]);
}

TEST(GWRunLoop, TimersOnTheLoopsClock)
{
    GWRunLoop loop(&virtualClock);
    virtualNow = 1000;
    int once = 0;
    int repeating = 0;
    auto oneShot = loop.scheduleTimer(5, false, [&] { ++once; });
    auto repeater = loop.scheduleTimer(2, true, [&] { ++repeating; });
    EXPECT_EQ(oneShot->fireDate(), 1005);

    for (int t = 1001; t <= 1010; ++t) {
        virtualNow = t;
        loop.runOnce(0);
    }
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(oneShot->isValid()) << "a one-shot timer is done once it fired";
    EXPECT_EQ(repeating, 5);  // 1002, 1004, 1006, 1008, 1010

    // Moves the next firing from 1012 to 1100, so the turn at 1050 must not fire although the old
    // date has passed.
    repeater->setFireDate(1100);
    virtualNow = 1050;
    loop.runOnce(0);
    EXPECT_EQ(repeating, 5);
    virtualNow = 1100;
    loop.runOnce(0);
    EXPECT_EQ(repeating, 6);

    repeater->invalidate();
    virtualNow = 2000;
    loop.runOnce(0);
    EXPECT_EQ(repeating, 6);
    EXPECT_LT(loop.secondsUntilNextTimer(), 0) << "no timer is left";
}

TEST(GWRunLoop, ATimerInvalidatedByAnEarlierActionOfTheSameTurnDoesNotFire)
{
    GWRunLoop loop(&virtualClock);
    virtualNow = 1000;
    int late = 0;
    std::shared_ptr<GWTimer> second;
    // Captures the variable by reference, since the second timer is assigned only on the next
    // line. Both are due at 1001, so the first cancels one that is already due.
    auto first = loop.scheduleTimer(1, false, [&] { second->invalidate(); });
    second = loop.scheduleTimer(1, false, [&] { ++late; });
    virtualNow = 1001;
    loop.runOnce(0);
    EXPECT_EQ(late, 0);
    EXPECT_FALSE(first->isValid());
}

TEST(GWRunLoop, RunUntilDateAndStop)
{
    GWRunLoop loop;
    int fired = 0;
    // The returned timer is not kept, so the loop itself has to hold it until it fires.
    loop.scheduleTimer(0.05, false, [&] {
        ++fired;
        loop.stop();
    });
    auto start = std::chrono::steady_clock::now();
    loop.runUntilDate(loop.now() + 30);
    EXPECT_EQ(fired, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "stop() ends the run";
}

}  // namespace
