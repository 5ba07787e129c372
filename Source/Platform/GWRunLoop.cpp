/*
 * Multiplexes descriptors, timers and posted functions on one thread with poll(). Other threads
 * change the lists under the loop's lock and then write to an eventfd, which ends a poll() whose
 * wait was computed from the old state. A turn, runOnce(), serves descriptors first, then due
 * timers, then posted work. Handlers and actions are called with the lock released, because they
 * may call back into the loop and the mutex is not recursive.
 */
#include "GWRunLoop.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

long currentThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

}  // namespace

double GWAbsoluteTimeGetCurrent()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Unix time 978307201.5 gives 1.5. The clock follows changes to the system time, so timer
    // dates compared against it shift with them.
    return static_cast<double>(ts.tv_sec) - kGWAbsoluteTimeIntervalSince1970 + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool GWIsMainThread()
{
    return currentThreadId() == static_cast<long>(getpid());
}

// ---- GWTimer -------------------------------------------------------------------

GWTimer::GWTimer(GWRunLoop* loop, double fireDate, double interval, bool repeats, std::function<void()> action)
    : _loop(loop), _fireDate(fireDate), _interval(interval), _repeats(repeats), _action(std::move(action))
{
}

double GWTimer::fireDate() const
{
    // The loop's destructor clears _loop in the timers it still holds, so a timer that outlives
    // its loop returns its last date without a lock.
    if (!_loop) {
        return _fireDate;
    }
    std::lock_guard<std::mutex> guard(_loop->_lock);
    return _fireDate;
}

void GWTimer::setFireDate(double date)
{
    if (!_loop) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_loop->_lock);
        if (!_valid) {
            return;
        }
        _fireDate = date;
    }
    // A poll() in progress still waits for the old date, so it has to be ended for the new one to
    // count.
    _loop->_wake();
}

bool GWTimer::isValid() const
{
    if (!_loop) {
        return false;
    }
    std::lock_guard<std::mutex> guard(_loop->_lock);
    return _valid;
}

void GWTimer::invalidate()
{
    if (!_loop) {
        return;
    }
    // Declared before the guarded block so that it is destroyed after unlocking. A captured object
    // whose destructor calls the loop would otherwise block on the lock.
    std::function<void()> released;
    {
        std::lock_guard<std::mutex> guard(_loop->_lock);
        if (!_valid) {
            return;
        }
        _valid = false;
        released = std::move(_action);
        auto& timers = _loop->_timers;
        timers.erase(std::remove(timers.begin(), timers.end(), shared_from_this()), timers.end());
    }
    // The action (and whatever it holds on to) goes away outside the lock.
}

// ---- GWRunLoop -----------------------------------------------------------------

GWRunLoop& GWRunLoop::main()
{
    // Lives as long as the process, so timers and posted work may outlast
    // every other static.
    static GWRunLoop* loop = [] {
        auto* created = new GWRunLoop();
        // The process id is also the main thread's id, so the loop belongs to the main thread even
        // if another thread makes the first call.
        created->_ownerThread = static_cast<long>(getpid());
        return created;
    }();
    return *loop;
}

GWRunLoop::GWRunLoop(Clock clock)
    : _clock(clock ? clock : &GWAbsoluteTimeGetCurrent), _ownerThread(currentThreadId())
{
    // Non-blocking mode is required by _drainWake(), which reads until a read fails.
    _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

GWRunLoop::~GWRunLoop()
{
    std::vector<std::shared_ptr<GWTimer>> timers;
    {
        std::lock_guard<std::mutex> guard(_lock);
        timers.swap(_timers);
        for (auto& timer : timers) {
            timer->_valid = false;
        }
    }
    for (auto& timer : timers) {
        timer->_loop = nullptr;
    }
    if (_wakeFd >= 0) {
        close(_wakeFd);
    }
}

bool GWRunLoop::isCurrent() const
{
    return currentThreadId() == _ownerThread;
}

GWRunLoop::SourceId GWRunLoop::addFileDescriptor(int fd, short events,
                                                 std::function<void(int fd, short events)> handler)
{
    SourceId id;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Ids start at 1 and are not reused, which leaves 0 free for callers to mean "no source".
        id = _nextSourceId++;
        // The handler is shared so that runOnce()'s copy of the source keeps it alive while it
        // runs, even if it removes itself.
        _sources.push_back(Source{id, fd, events,
                                  std::make_shared<std::function<void(int, short)>>(std::move(handler))});
    }
    _wake();
    return id;
}

void GWRunLoop::removeFileDescriptor(SourceId source)
{
    // No wake is needed: a poll() in progress may still report the descriptor, but runOnce() looks
    // the id up again before it calls the handler.
    std::lock_guard<std::mutex> guard(_lock);
    _sources.erase(std::remove_if(_sources.begin(), _sources.end(), [&](const Source& s) { return s.id == source; }),
                   _sources.end());
}

std::shared_ptr<GWTimer> GWRunLoop::scheduleTimer(double interval, bool repeats, std::function<void()> action)
{
    std::shared_ptr<GWTimer> timer(new GWTimer(this, now() + interval, interval, repeats, std::move(action)));
    {
        std::lock_guard<std::mutex> guard(_lock);
        // The loop holds its own reference, so the timer fires even if the caller drops the
        // returned pointer.
        _timers.push_back(timer);
    }
    _wake();
    return timer;
}

void GWRunLoop::perform(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        _posted.push_back(std::move(work));
    }
    _wake();
}

void GWRunLoop::_wake()
{
    if (_wakeFd >= 0) {
        uint64_t one = 1;
        // Several writes before a read add up to one readable state. A write can fail because the
        // counter is full, but then the descriptor is readable already, so the result does not
        // matter.
        ssize_t ignored = write(_wakeFd, &one, sizeof one);
        (void)ignored;
    }
}

void GWRunLoop::_drainWake()
{
    uint64_t value;
    while (read(_wakeFd, &value, sizeof value) > 0) {
    }
}

double GWRunLoop::secondsUntilNextTimer() const
{
    std::lock_guard<std::mutex> guard(_lock);
    double next = INFINITY;
    for (const auto& timer : _timers) {
        next = std::min(next, timer->_fireDate);
    }
    if (std::isinf(next)) {
        return -1;
    }
    return std::max(0.0, next - now());
}

bool GWRunLoop::_fireTimers()
{
    // Due timers are collected with copies of their actions, so the calls below need neither the
    // lock nor an unchanged _timers list.
    std::vector<std::pair<std::shared_ptr<GWTimer>, std::function<void()>>> due;
    {
        std::lock_guard<std::mutex> guard(_lock);
        double current = now();
        for (auto& timer : _timers) {
            if (timer->_valid && timer->_fireDate <= current) {
                due.emplace_back(timer, timer->_action);
            }
        }
        for (auto& [timer, action] : due) {
            if (timer->_repeats) {
                // The next date is set before the action runs, so an action
                // that moves its own timer has the last word.
                double next = timer->_fireDate + timer->_interval;
                // Missed firings are merged into one. With fire date 10 and interval 2, a turn at
                // 11 sets 12, but a turn at 15 sets 17 instead of catching up through 12 and 14.
                timer->_fireDate = next > current ? next : current + timer->_interval;
            } else {
                // Out of the list, but still valid until it has fired, so an
                // earlier action of this turn may still invalidate it.
                _timers.erase(std::remove(_timers.begin(), _timers.end(), timer), _timers.end());
            }
        }
    }
    for (auto& [timer, action] : due) {
        bool valid;
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Validity is read again because an earlier action of this turn may have invalidated
            // the timer. A one-shot timer is already invalid while its own action runs; the copy
            // in due keeps that action alive.
            valid = timer->_valid;
            if (!timer->_repeats) {
                timer->_valid = false;
                timer->_action = nullptr;
            }
        }
        if (valid && action) {
            action();
        }
    }
    return !due.empty();
}

bool GWRunLoop::_runPosted()
{
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Swapping the list out means that work posted by an item waits for the next turn, so work
        // that reposts itself cannot hold up descriptors and timers.
        work.swap(_posted);
    }
    for (auto& item : work) {
        item();
    }
    return !work.empty();
}

bool GWRunLoop::runOnce(double timeout)
{
    std::vector<pollfd> fds;
    std::vector<Source> sources;
    double wait;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // The wake descriptor takes slot 0, so fds[i] belongs to sources[i - 1] below.
        fds.push_back(pollfd{_wakeFd, POLLIN, 0});
        for (const auto& source : _sources) {
            short events = 0;
            if (source.events & kReadable) {
                events |= POLLIN;
            }
            if (source.events & kWritable) {
                events |= POLLOUT;
            }
            fds.push_back(pollfd{source.fd, events, 0});
            sources.push_back(source);
        }
        double next = INFINITY;
        for (const auto& timer : _timers) {
            next = std::min(next, timer->_fireDate);
        }
        wait = timeout < 0 ? INFINITY : timeout;
        if (!std::isinf(next)) {
            wait = std::min(wait, std::max(0.0, next - now()));
        }
        if (!_posted.empty()) {
            wait = 0;
        }
    }
    int ms;
    if (std::isinf(wait)) {
        ms = -1;
    } else {
        // Rounded up so that poll() does not return just before a timer is due and spin: 0.0004 s
        // becomes 1 ms, not 0. The cap of one hour keeps the value within an int; run() and
        // runUntilDate() simply take another turn.
        ms = static_cast<int>(std::min(std::ceil(wait * 1000.0), 3600.0 * 1000.0));
    }
    int ready = poll(fds.data(), fds.size(), ms);
    bool served = false;
    if (ready > 0) {
        if (fds[0].revents & POLLIN) {
            _drainWake();
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            short revents = fds[i].revents;
            if (revents == 0) {
                continue;
            }
            short events = 0;
            // Hang-ups and errors are passed on as readable, so the handler learns of them when it
            // reads.
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                events |= kReadable;
            }
            if (revents & POLLOUT) {
                events |= kWritable;
            }
            const Source& source = sources[i - 1];
            bool stillThere;
            {
                std::lock_guard<std::mutex> guard(_lock);
                stillThere = std::any_of(_sources.begin(), _sources.end(),
                                         [&](const Source& s) { return s.id == source.id; });
            }
            // An earlier handler of this turn may have removed this source. If poll() reported
            // just POLLNVAL, events is 0 and the handler gets the events it asked for.
            if (stillThere && (*source.handler)) {
                (*source.handler)(source.fd, events ? events : source.events);
                served = true;
            }
        }
    }
    // The call stands before "|| served" because short-circuiting would otherwise skip the timers
    // once a descriptor was served.
    served = _fireTimers() || served;
    served = _runPosted() || served;
    return served;
}

void GWRunLoop::runUntilDate(double date)
{
    // A stop() made before this point is forgotten. A date already past still gets one turn that
    // does not wait.
    _stopped.store(false);
    while (!_stopped.load()) {
        double left = date - now();
        if (left <= 0) {
            runOnce(0);
            break;
        }
        runOnce(left);
    }
}

void GWRunLoop::run()
{
    _stopped.store(false);
    while (!_stopped.load()) {
        runOnce(-1);
    }
}

void GWRunLoop::stop()
{
    // The flag is set before the wake, so the turn that ends finds it.
    _stopped.store(true);
    _wake();
}
