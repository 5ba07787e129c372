#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Seconds since 2001-01-01 00:00:00 UTC, from the system's real-time clock.
double GWAbsoluteTimeGetCurrent();
inline constexpr double kGWAbsoluteTimeIntervalSince1970 = 978307200.0;

// True on the process's main thread (on Linux the thread whose id is the
// process id).
bool GWIsMainThread();

class GWRunLoop;

// A timer of a run loop. It fires on the loop's thread once its fire date has
// come, and then (when repeating) again one interval later.
class GWTimer : public std::enable_shared_from_this<GWTimer> {
public:
    double fireDate() const;
    // A new fire date; may be called from any thread and wakes the loop.
    void setFireDate(double date);
    double timeInterval() const { return _interval; }
    bool repeats() const { return _repeats; }
    bool isValid() const;
    // No further firings; the action is released. Idempotent, any thread.
    void invalidate();

private:
    friend class GWRunLoop;
    GWTimer(GWRunLoop* loop, double fireDate, double interval, bool repeats, std::function<void()> action);

    GWRunLoop* _loop;
    double _fireDate;  // guarded by the loop's lock
    double _interval;
    bool _repeats;
    bool _valid = true;  // guarded by the loop's lock
    std::function<void()> _action;
};

// The run loop: serves file descriptors, timers and work posted from other
// threads, on the one thread that runs it. GWRunLoop::main() is the process's
// main run loop; other loops exist for tests and carry a clock of their own.
class GWRunLoop {
public:
    using Clock = double (*)();
    using SourceId = uint64_t;
    enum : short { kReadable = 1, kWritable = 2 };

    // The main thread's loop, created on first use.
    static GWRunLoop& main();

    // A loop run by the creating thread; the clock gives the time that timers
    // compare against (GWAbsoluteTimeGetCurrent by default).
    explicit GWRunLoop(Clock clock = nullptr);
    ~GWRunLoop();
    GWRunLoop(const GWRunLoop&) = delete;
    GWRunLoop& operator=(const GWRunLoop&) = delete;

    double now() const { return _clock(); }
    // True on the thread this loop belongs to.
    bool isCurrent() const;

    // Calls handler(fd, events) on the loop's thread whenever the descriptor is
    // readable or writable as asked (events: kReadable | kWritable). The
    // descriptor stays the caller's.
    SourceId addFileDescriptor(int fd, short events, std::function<void(int fd, short events)> handler);
    void removeFileDescriptor(SourceId source);

    // A timer whose first firing is interval seconds from now.
    std::shared_ptr<GWTimer> scheduleTimer(double interval, bool repeats, std::function<void()> action);

    // Runs work on the loop's thread at its next turn, in the order posted;
    // callable from any thread, returns at once.
    void perform(std::function<void()> work);

    // One turn: waits up to timeout seconds (0: not at all, negative: until
    // something happens) for a descriptor, a timer or posted work, then serves
    // everything that is ready. Returns true if anything was served.
    bool runOnce(double timeout);
    // Serves the loop until the given time on its clock, or until stop().
    void runUntilDate(double date);
    // Serves the loop until stop().
    void run();
    // Makes run()/runUntilDate() return after the current turn; any thread.
    void stop();

    // For a host event loop (the desktop face): a descriptor that becomes
    // readable whenever the loop has something to do, and the seconds until
    // its next timer (negative: none).
    int wakeDescriptor() const { return _wakeFd; }
    double secondsUntilNextTimer() const;

private:
    friend class GWTimer;
    struct Source {
        SourceId id;
        int fd;
        short events;
        std::shared_ptr<std::function<void(int, short)>> handler;
    };

    void _wake();
    void _drainWake();
    bool _fireTimers();
    bool _runPosted();

    Clock _clock;
    long _ownerThread;  // kernel thread id of the loop's thread
    int _wakeFd = -1;
    mutable std::mutex _lock;
    std::vector<Source> _sources;
    std::vector<std::shared_ptr<GWTimer>> _timers;
    std::vector<std::function<void()>> _posted;
    SourceId _nextSourceId = 1;
    std::atomic<bool> _stopped{false};
};
