#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

// A kernel event queue in the style of the one the event dispatcher was built
// for, on epoll: readable and writable descriptors directly, signals through
// one signalfd, file changes through one inotify instance. Registrations are
// keyed by identifier and filter; each carries an opaque user word that comes
// back with its events.
//
//     GWKernelEventQueue queue;
//     queue.change({fd, kGWEventFilterRead, kGWEventAdd, 0, 0, client});
//     GWKernelEvent ev;
//     if (queue.wait(&ev, 3600) == 1) { ... ev.udata ... }

// Filters.
inline constexpr int16_t kGWEventFilterRead = -1;
inline constexpr int16_t kGWEventFilterWrite = -2;
inline constexpr int16_t kGWEventFilterVnode = -4;
inline constexpr int16_t kGWEventFilterSignal = -6;

// Flags of a change, and of an event.
inline constexpr uint16_t kGWEventAdd = 0x0001;
inline constexpr uint16_t kGWEventDelete = 0x0002;
inline constexpr uint16_t kGWEventEnable = 0x0004;
inline constexpr uint16_t kGWEventDisable = 0x0008;
// After each event the registration is disabled until it is enabled again.
inline constexpr uint16_t kGWEventDispatch = 0x0080;
// On an event: the other end is closed (read, write) or an error is pending.
inline constexpr uint16_t kGWEventEOF = 0x8000;

// File changes (the vnode filter's fflags: what is of interest at
// registration, what happened in an event).
inline constexpr uint32_t kGWNoteDelete = 0x01;  // the file's last name was removed
inline constexpr uint32_t kGWNoteWrite = 0x02;   // contents (or a folder's entries) changed
inline constexpr uint32_t kGWNoteExtend = 0x04;  // the file grew
inline constexpr uint32_t kGWNoteAttrib = 0x08;  // attributes changed
inline constexpr uint32_t kGWNoteLink = 0x10;    // the link count changed
inline constexpr uint32_t kGWNoteRename = 0x20;  // the file was renamed
inline constexpr uint32_t kGWNoteRevoke = 0x40;  // its file system was unmounted

struct GWKernelEvent {
    uintptr_t ident = 0;  // descriptor or signal number
    int16_t filter = 0;
    uint16_t flags = 0;
    uint32_t fflags = 0;
    int64_t data = 0;  // bytes readable; deliveries of a signal since the last event
    void* udata = nullptr;
};

class GWKernelEventQueue {
public:
    // Check valid(): the queue may fail to be made (errno tells why).
    GWKernelEventQueue();
    ~GWKernelEventQueue();
    GWKernelEventQueue(const GWKernelEventQueue&) = delete;
    GWKernelEventQueue& operator=(const GWKernelEventQueue&) = delete;

    bool valid() const;

    // Applies one change: add (or replace) with kGWEventAdd, delete with
    // kGWEventDelete, enable/disable. 0, or an errno value: EINVAL for an
    // unknown filter, ENOENT for a delete or enable of nothing registered,
    // EBADF for a descriptor that is not open, or what the kernel said.
    // Events of a deleted registration that were fetched but not yet handed
    // out are dropped.
    //
    // A signal registration routes that signal to the queue only: it is
    // blocked in the calling thread, and any other thread that would take it
    // blocks it from then on and hands it back to the process, so that it
    // stays pending for the queue however many threads there are.
    int change(const GWKernelEvent& change);

    // Closes a descriptor once every registration of it (read, write, vnode)
    // and its events not yet handed out are gone, all under the queue's lock:
    // no change or wait of the queue can touch that number while or after it
    // is closed, when a new open may reuse it. 0, or close's errno value.
    int closeDescriptor(int fd);

    // Waits at most timeout seconds for one event: 1 with *event filled in,
    // 0 when the time ran out, -1 with errno set when the wait failed.
    // Meant for one waiting thread at a time; changes may come from any.
    int wait(GWKernelEvent* event, double timeout);

    // Ends the current (or else the next) wait at once, as if its time had run out.
    // Safe from any thread.
    void wake();

    // Closes the queue; later waits fail with EBADF. Not while another thread
    // waits: that thread should close it, or the last owner by destruction.
    void close();

private:
    struct Registration {
        Registration() = default;
        // What an add change registers: enabled unless the change also disables it.
        explicit Registration(const GWKernelEvent& change)
            : ident(change.ident), filter(change.filter), flags(change.flags), fflags(change.fflags),
              udata(change.udata), enabled((change.flags & kGWEventDisable) == 0)
        {
        }

        uintptr_t ident = 0;
        int16_t filter = 0;
        uint16_t flags = 0;
        uint32_t fflags = 0;
        void* udata = nullptr;
        bool enabled = true;
        int watch = -1;          // inotify watch (vnode)
        int64_t size = 0;        // last seen size and link count (vnode)
        uint64_t links = 0;
        uint64_t signalCount = 0;  // signals not yet handed out
        uint32_t changes = 0;      // file changes not yet handed out (vnode)
    };
    using Key = std::pair<uintptr_t, int16_t>;

    int _changeDescriptor(const GWKernelEvent& change);
    int _changeVnode(const GWKernelEvent& change);
    int _changeSignal(const GWKernelEvent& change);
    int _updateEpoll(int fd);
    int _updateSignalMask();
    void _collect(const struct epoll_event& e);
    void _collectSignals();
    // Adds one of the queue's own descriptors to the epoll set for reading;
    // on failure closes it, sets it to -1 and gives the error number.
    int _watchReadable(int& fd);
    void _collectFileChanges();
    bool _popPending(GWKernelEvent* event);

    int _epollFd = -1;
    int _signalFd = -1;
    int _inotifyFd = -1;
    int _wakeFd = -1;
    bool _woken = false;
    mutable std::mutex _lock;
    std::map<Key, Registration> _registrations;
    std::map<int, std::set<uintptr_t>> _watchIdents;  // inotify watch → vnode registrations
    std::vector<GWKernelEvent> _pending;
};
