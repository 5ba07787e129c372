/*
 * Checks a run-once guard in its three implementations by putting each through the same scenarios:
 * a race of many threads, nested guards and an initialiser that throws. The table of function
 * pointers lets one test body serve them all, with the initialiser passed as a plain function plus
 * a context pointer. A guard starts at 0 and must read kGWOnceDone after a successful run. Callers
 * that lose the race may return only when the winner's initialiser has finished.
 */
#include "GWOnce.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using RunFunction = void (*)(gw_once_t*, void (*)(void*), void*);

// Pairs an implementation with the name that failure messages print, so that a failing loop pass
// can be told apart.
struct Way {
    const char* name;
    RunFunction run;
};

const Way kWays[] = {
    {"gw_once_f", GWOnceRun},
    {"primitive", GWOnceRunPrimitive},
    {"legacy", GWOnceRunLegacy},
};

struct SlowInitialiser {
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    static void run(void* context)
    {
        auto* self = static_cast<SlowInitialiser*>(context);
        self->calls.fetch_add(1);
        // Long enough that the other threads arrive while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set last, so a caller that returns from the guard and still reads false did not wait for
        // the initialiser to end.
        self->finished.store(true);
    }
};

}  // namespace

TEST(GWOnce, ManyThreadsRunTheInitialiserOnceAndWaitForIt)
{
    for (const Way& way : kWays) {
        gw_once_t predicate{0};
        SlowInitialiser init;
        std::atomic<int> returnedEarly{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 32; ++i) {
            threads.emplace_back([&] {
                // Holds the threads at a common start, so that they reach the guard together and
                // not in the order they were created.
                while (!go.load()) {
                    std::this_thread::yield();
                }
                // The acquire load pairs with the guard's final store: a thread that skips the
                // call on this fast path must still see everything the initialiser wrote.
                if (predicate.load(std::memory_order_acquire) != kGWOnceDone) {
                    way.run(&predicate, SlowInitialiser::run, &init);
                }
                if (!init.finished.load()) {
                    returnedEarly.fetch_add(1);
                }
            });
        }
        go.store(true);
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(init.calls.load(), 1) << way.name;
        EXPECT_EQ(returnedEarly.load(), 0) << way.name;
        EXPECT_EQ(predicate.load(), kGWOnceDone) << way.name;

        // A done predicate never runs its initialiser again.
        way.run(&predicate, SlowInitialiser::run, &init);
        EXPECT_EQ(init.calls.load(), 1) << way.name;
    }
}

TEST(GWOnce, FunctionAndLambdaForms)
{
    static int functionCalls = 0;
    // Static storage starts zeroed, which is the open state; the local guards need the explicit
    // {0}.
    static gw_once_t functionGuard;
    for (int i = 0; i < 3; ++i) {
        gw_once_f(&functionGuard, [] { ++functionCalls; });
        // The unary plus turns the lambda into a plain function pointer, so this line passes the
        // function form. Both forms share one guard, so six calls in all must count once.
        gw_once_f(&functionGuard, +[] { ++functionCalls; });
    }
    EXPECT_EQ(functionCalls, 1);

    int captured = 0;
    gw_once_t lambdaGuard{0};
    for (int i = 0; i < 3; ++i) {
        gw_once_f(&lambdaGuard, [&] { ++captured; });
    }
    EXPECT_EQ(captured, 1);
}

TEST(GWOnce, InitialiserMayUseAnotherGuard)
{
    // In the legacy way all guards share one lock, so nesting must not deadlock.
    for (const Way& way : kWays) {
        gw_once_t outer{0};
        gw_once_t inner{0};
        struct Context {
            const Way* way;
            gw_once_t* inner;
            int innerCalls = 0;
        } context{&way, &inner};
        way.run(
            &outer,
            [](void* c) {
                auto* ctx = static_cast<Context*>(c);
                // Runs while the outer guard is still held by this same thread, and through the
                // same implementation.
                ctx->way->run(ctx->inner, [](void* cc) { ++static_cast<Context*>(cc)->innerCalls; }, ctx);
            },
            &context);
        EXPECT_EQ(context.innerCalls, 1) << way.name;
        EXPECT_EQ(outer.load(), kGWOnceDone) << way.name;
        EXPECT_EQ(inner.load(), kGWOnceDone) << way.name;
    }
}

TEST(GWOnce, ThrowingInitialiserLeavesGuardOpenForTheNextCaller)
{
    for (const Way& way : kWays) {
        gw_once_t predicate{0};
        auto thrower = [](void*) { throw std::runtime_error("not yet"); };
        EXPECT_THROW(way.run(&predicate, thrower, nullptr), std::runtime_error) << way.name;
        // The exception must reach the caller and also put the guard back to 0; a guard left in
        // its running state would make the next call wait for a run that has already ended.
        EXPECT_EQ(predicate.load(), 0u) << way.name;

        int calls = 0;
        way.run(&predicate, [](void* c) { ++*static_cast<int*>(c); }, &calls);
        EXPECT_EQ(calls, 1) << way.name;
    }
}

TEST(GWOnce, ProcessLocksAreSharedByName)
{
    // A literal and a std::string with equal text must give the same lock object, so the lookup
    // has to go by content and not by pointer.
    EXPECT_EQ(&GWProcessLock("_gw_once_f"), &GWProcessLock(std::string("_gw_once_f")));
    EXPECT_NE(&GWProcessLock("_gw_once_f"), &GWProcessLock("GWSystemVersion"));
}
