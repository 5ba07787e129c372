#pragma once

// Tells when the scheduler's queues change: a printer added, deleted or
// modified, and the scheduler itself coming or going. It holds a pull
// subscription ("ippget") on the CUPS server this process prints through and
// asks it for new events every `interval` on a thread of its own; the
// subscription is cancelled when the object goes, and lapses by its lease
// should the process end without that.
//
//     GWPrinterEvents events([] { /* on the events thread */ });
//     events.start();
//
// The server is taken when the object is made, because the client library
// keeps that setting per thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class GWPrinterEvents {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{1000};

    explicit GWPrinterEvents(std::function<void()> changed, std::chrono::milliseconds interval = kDefaultInterval);
    ~GWPrinterEvents();
    GWPrinterEvents(const GWPrinterEvents&) = delete;
    GWPrinterEvents& operator=(const GWPrinterEvents&) = delete;

    // Starts the thread. `changed` is called on it for each look that found
    // a change of the queues, when a subscription is made after the
    // scheduler could not be reached, and once when it can no longer be.
    void start();
    // Ends the thread (its current request gives up within about a second)
    // and cancels the subscription; also done by the destructor.
    void stop();
    // Any thread: whether a subscription is held now, so that a change from
    // here on is told.
    bool isSubscribed() const { return _subscribed; }

private:
    void _run();
    bool _wait(std::chrono::milliseconds interval);

    std::function<void()> _changed;
    std::chrono::milliseconds _interval;
    std::string _host;
    int _port = 0;
    int _encryption = 0;
    std::string _user;
    std::mutex _lock;
    std::condition_variable _wake;
    bool _stopped = false;
    // Read by a request waiting for its reply.
    std::atomic<bool> _cancel{false};
    std::atomic<bool> _subscribed{false};
    std::thread _thread;
};
