#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <string_view>

// Once-guard predicate: one machine word, 0 at start (as every static is) and
// all bits set once its initialiser has run.
using gw_once_t = std::atomic<uintptr_t>;
inline constexpr uintptr_t kGWOnceDone = ~uintptr_t(0);

// The slow path, entered only while the predicate is not yet done: the
// primitive way when GWLibDispatchUsable(), else the legacy way.
void GWOnceRun(gw_once_t* predicate, void (*function)(void*), void* context);
// The two ways, reachable on their own for tests.
//   Primitive: callers of one predicate wait for the first to finish; callers
//     of different predicates do not wait for each other.
//   Legacy: one process-wide lock, "_gw_once_f", serialises every guard.
// An initialiser that throws leaves the predicate at 0, so the next caller
// runs it again.
void GWOnceRunPrimitive(gw_once_t* predicate, void (*function)(void*), void* context);
void GWOnceRunLegacy(gw_once_t* predicate, void (*function)(void*), void* context);

// A process-wide recursive lock identified by a name; the same name always
// gives the same lock.
std::recursive_mutex& GWProcessLock(std::string_view name);

// Runs the initialiser exactly once in the process, whichever thread calls
// first; every caller returns only after it has finished. Once done, a call
// costs one load and one comparison.
inline void gw_once_f(gw_once_t* predicate, void (*initialiser)())
{
    if (predicate->load(std::memory_order_acquire) == kGWOnceDone) {
        return;
    }
    GWOnceRun(predicate, [](void* context) { (*static_cast<void (**)()>(context))(); }, &initialiser);
}

// Same for any callable, e.g. a lambda that captures.
template <typename F>
    requires std::invocable<F&>
inline void gw_once_f(gw_once_t* predicate, F&& initialiser)
{
    if (predicate->load(std::memory_order_acquire) == kGWOnceDone) {
        return;
    }
    GWOnceRun(predicate, [](void* context) { (*static_cast<std::remove_reference_t<F>*>(context))(); },
              const_cast<void*>(static_cast<const volatile void*>(&initialiser)));
}
