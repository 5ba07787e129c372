#include "GWOnce.h"

#include "GWSystemVersion.h"

#include <map>
#include <memory>
#include <string>

namespace {

// Marks a predicate whose initialiser is running in the primitive way.
constexpr uintptr_t kGWOnceRunning = 1;

}  // namespace

std::recursive_mutex& GWProcessLock(std::string_view name)
{
    // Locks live until the process ends, so a reference stays valid forever;
    // the table itself is never destroyed, which keeps it usable from the
    // destructors of other statics.
    static std::mutex* tableLock = new std::mutex;
    static auto* table = new std::map<std::string, std::unique_ptr<std::recursive_mutex>, std::less<>>;
    std::lock_guard<std::mutex> guard(*tableLock);
    auto found = table->find(name);
    if (found == table->end()) {
        found = table->emplace(std::string(name), std::make_unique<std::recursive_mutex>()).first;
    }
    return *found->second;
}

void GWOnceRunPrimitive(gw_once_t* predicate, void (*function)(void*), void* context)
{
    uintptr_t state = predicate->load(std::memory_order_acquire);
    while (state != kGWOnceDone) {
        if (state == 0) {
            if (predicate->compare_exchange_weak(state, kGWOnceRunning, std::memory_order_acquire,
                                                 std::memory_order_acquire)) {
                try {
                    function(context);
                } catch (...) {
                    predicate->store(0, std::memory_order_release);
                    predicate->notify_all();
                    throw;
                }
                predicate->store(kGWOnceDone, std::memory_order_release);
                predicate->notify_all();
                return;
            }
            continue;  // state now holds what another thread put there
        }
        predicate->wait(state, std::memory_order_acquire);
        state = predicate->load(std::memory_order_acquire);
    }
}

void GWOnceRunLegacy(gw_once_t* predicate, void (*function)(void*), void* context)
{
    // Recursive, so an initialiser may itself go through another guard.
    std::lock_guard<std::recursive_mutex> lock(GWProcessLock("_gw_once_f"));
    if (predicate->load(std::memory_order_acquire) == 0) {
        function(context);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        predicate->store(kGWOnceDone, std::memory_order_release);
    }
}

void GWOnceRun(gw_once_t* predicate, void (*function)(void*), void* context)
{
    if (GWLibDispatchUsable()) {
        GWOnceRunPrimitive(predicate, function, context);
    } else {
        GWOnceRunLegacy(predicate, function, context);
    }
}
