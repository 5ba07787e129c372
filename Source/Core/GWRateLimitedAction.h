#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "GWRunLoop.h"

class GWTimer;

// Turns a stream of triggers into at most one call of an action per interval,
// each call made delay seconds after the trigger that armed it, on the thread
// of a run loop (the main run loop unless told otherwise).
//
// A trigger while armed is absorbed by the pending call; a trigger less than
// interval seconds after the last arming is dropped, not remembered.
class GWRateLimitedAction : public std::enable_shared_from_this<GWRateLimitedAction> {
public:
    // The target is not kept alive: once it is gone, firings do nothing.
    template <class T>
    static std::shared_ptr<GWRateLimitedAction> initWithTarget(const std::shared_ptr<T>& target, void (T::*action)(),
                                                               double delay, double interval,
                                                               GWRunLoop& loop = GWRunLoop::main())
    {
        _checkTarget(target != nullptr && action != nullptr);
        std::weak_ptr<T> weak = target;
        return create([weak, action] {
            if (auto strong = weak.lock()) {
                ((*strong).*action)();
            }
        }, delay, interval, loop);
    }

    // The same for an action already bound into a callable.
    static std::shared_ptr<GWRateLimitedAction> create(std::function<void()> action, double delay, double interval,
                                                       GWRunLoop& loop = GWRunLoop::main());

    ~GWRateLimitedAction();
    GWRateLimitedAction(const GWRateLimitedAction&) = delete;
    GWRateLimitedAction& operator=(const GWRateLimitedAction&) = delete;

    void trigger();
    // Stops the timer and forgets the action; call it on the loop's thread.
    void invalidate();

    double delay() const { return _delay; }
    double interval() const { return _interval; }

private:
    GWRateLimitedAction(std::function<void()> action, double delay, double interval, GWRunLoop& loop);
    static void _checkTarget(bool respondsToAction);
    void _setup();
    void _dispatch();

    GWRunLoop& _loop;
    std::shared_ptr<GWTimer> _timer;
    double _interval;
    double _delay;
    std::function<void()> _action;
    bool _pendingTrigger = false;
    bool _armed = false;
    double _lastArmed = 0;
    std::mutex _lock;
};
