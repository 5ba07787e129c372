#include "KVStopRequest.h"

#include <atomic>
#include <csignal>
#include <iterator>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The first stop signal that arrived during the gathering; read by every
// thread of it, set from a signal handler (so a lock-free atomic).
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void noteStopSignal(int signal)
{
    int none = 0;
    gStopSignal.compare_exchange_strong(none, signal);
}

}  // namespace

static_assert(std::size(kStopSignals) == KVStopSignalScope::kSignalCount);

KVStopSignalScope::KVStopSignalScope()
{
    gStopSignal.store(0);
    struct sigaction action {};
    action.sa_handler = noteStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        ::sigaction(kStopSignals[i], &action, &_previous[i]);
    }
}

KVStopSignalScope::~KVStopSignalScope()
{
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        ::sigaction(kStopSignals[i], &_previous[i], nullptr);
    }
}

bool KVStopRequested()
{
    return gStopSignal.load() != 0;
}

int KVStopSignal()
{
    return gStopSignal.load();
}
