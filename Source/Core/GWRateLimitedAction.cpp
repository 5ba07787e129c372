/*
 * Throttles an action with one repeating timer that is parked at an unreachable date and moved to
 * a near one when a trigger arms it. Creation has the timer scheduled on the loop's thread, and
 * the firing clears the armed flag and calls the action. Setup, trigger, dispatch and invalidation
 * share one mutex.
 */
#include "GWRateLimitedAction.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>

namespace {

// Floor for both delay and interval, so zero or negative arguments become 0.0001 seconds.
constexpr double kMinimumSeconds = 0.0001;

}  // namespace

void GWRateLimitedAction::_checkTarget(bool respondsToAction)
{
    if (!respondsToAction) {
        std::fprintf(stderr, "Assertion failed: ([target respondsToSelector:action]), Source/Core/GWRateLimitedAction\n");
        std::abort();
    }
}

GWRateLimitedAction::GWRateLimitedAction(std::function<void()> action, double delay, double interval, GWRunLoop& loop)
    : _loop(loop),
      _interval(std::max(interval, kMinimumSeconds)),
      _delay(std::max(delay, kMinimumSeconds)),
      _action(std::move(action))
{
}

std::shared_ptr<GWRateLimitedAction> GWRateLimitedAction::create(std::function<void()> action, double delay,
                                                                 double interval, GWRunLoop& loop)
{
    _checkTarget(static_cast<bool>(action));
    // A shared_ptr must own the object before _setup() runs, because that calls weak_from_this().
    std::shared_ptr<GWRateLimitedAction> created(new GWRateLimitedAction(std::move(action), delay, interval, loop));
    if (loop.isCurrent()) {
        created->_setup();
    } else {
        loop.perform([created] { created->_setup(); });
    }
    return created;
}

GWRateLimitedAction::~GWRateLimitedAction()
{
    if (_timer) {
        _timer->invalidate();
    }
}

void GWRateLimitedAction::_setup()
{
    bool pending;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_timer || !_action) {
            return;  // already set up, or invalidated before setup ran
        }
        // A repeating timer whose interval never comes: it fires only when a
        // fire date is set. It holds the object weakly, so releasing the
        // object stops it.
        std::weak_ptr<GWRateLimitedAction> weak = weak_from_this();
        _timer = _loop.scheduleTimer(DBL_MAX, true, [weak] {
            if (auto self = weak.lock()) {
                self->_dispatch();
            }
        });
        pending = _pendingTrigger;
        _pendingTrigger = false;
    }
    // trigger() takes the same non-recursive mutex, so the replay has to wait until the block
    // above has released it.
    if (pending) {
        trigger();
    }
}

void GWRateLimitedAction::trigger()
{
    std::lock_guard<std::mutex> guard(_lock);
    // However many triggers arrive before setup, they collapse into one flag.
    if (!_timer) {
        _pendingTrigger = true;
        return;
    }
    double now = _loop.now();
    // With interval 10 and delay 2, a trigger at 100 arms a firing at 102, one at 105 is dropped
    // and one at 110 arms again.
    if (now - _lastArmed >= _interval && !_armed) {
        _lastArmed = now;
        _armed = true;
        _timer->setFireDate(now + _delay);
    }
}

void GWRateLimitedAction::_dispatch()
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _armed = false;
        // The copy lets the action run without the lock, so it may itself call trigger() or
        // invalidate() without deadlocking.
        action = _action;
    }
    if (action) {
        action();
    }
}

void GWRateLimitedAction::invalidate()
{
    std::shared_ptr<GWTimer> timer;
    {
        std::lock_guard<std::mutex> guard(_lock);
        timer = std::move(_timer);
        _timer.reset();
        _action = nullptr;
    }
    if (timer) {
        timer->invalidate();
    }
}
