/*
 * Offers kernel event filters for descriptors, files and signals on top of epoll, inotify and
 * signalfd. change() records what the caller wants in _registrations and adjusts the kernel side
 * to match. wait() sleeps in epoll, and _collect turns what woke it into entries in _pending,
 * which are handed out one at a time. The inotify, signal and wake descriptors sit in the same
 * epoll set as the caller's own, so one wait covers them all. _lock guards the shared state; the
 * private helpers do not take it and rely on their caller holding it.
 */
#include "GWKernelEventQueue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Every vnode watch asks for all it may need; what is reported is narrowed to
// each registration's interest.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_MASK_ADD;

// A thread that takes a routed signal: from now on it blocks the signal (the
// mask restored on return is the one in the context), and the signal goes back
// to the process, pending until the queue's signalfd reads it.
void forwardSignal(int signal, siginfo_t*, void* context)
{
    // The handler can interrupt code that is about to look at errno, so the value is put back
    // before returning.
    const int savedErrno = errno;
    sigaddset(&static_cast<ucontext_t*>(context)->uc_sigmask, signal);
    kill(getpid(), signal);
    errno = savedErrno;
}

int routeSignal(int signal)
{
    struct sigaction action {};
    action.sa_sigaction = forwardSignal;
    // SA_RESTART lets system calls that support it resume after the handler, so threads that
    // merely forward a signal are disturbed less.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) != 0) {
        return errno;
    }
    // Only the calling thread blocks the signal here. Another thread that still has it unblocked
    // goes through forwardSignal the first time it takes it.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    return pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

bool isOpen(int fd)
{
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

// The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
double monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

GWKernelEventQueue::GWKernelEventQueue()
{
    _epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (_epollFd < 0) {
        return;
    }
    _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = _wakeFd;
    if (_wakeFd < 0 || epoll_ctl(_epollFd, EPOLL_CTL_ADD, _wakeFd, &e) != 0) {
        // close() makes system calls that may change errno, so the cause of the failed setup is
        // saved for whoever finds the queue not valid.
        const int err = errno;
        close();
        errno = err;
    }
}

bool GWKernelEventQueue::valid() const
{
    std::lock_guard guard(_lock);
    return _epollFd >= 0;
}

void GWKernelEventQueue::wake()
{
    std::lock_guard guard(_lock);
    if (_wakeFd >= 0) {
        // An eventfd takes exactly eight bytes and adds them to its counter. The write's result
        // can be ignored: it would block only when the counter is nearly full, and then the
        // descriptor is readable anyway.
        const uint64_t one = 1;
        (void)!write(_wakeFd, &one, sizeof one);
    }
}

GWKernelEventQueue::~GWKernelEventQueue()
{
    close();
}

void GWKernelEventQueue::close()
{
    std::lock_guard guard(_lock);
    // Setting each descriptor to -1 marks the queue closed for the other methods and makes a
    // second call harmless, such as the one from the destructor.
    for (int* fd : {&_epollFd, &_signalFd, &_inotifyFd, &_wakeFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    _pending.clear();
}

// Returns 0 or an error number directly; callers should not look at errno for it.
int GWKernelEventQueue::change(const GWKernelEvent& change)
{
    std::lock_guard guard(_lock);
    if (_epollFd < 0) {
        return EBADF;
    }
    switch (change.filter) {
    case kGWEventFilterRead:
    case kGWEventFilterWrite:
        return _changeDescriptor(change);
    case kGWEventFilterVnode:
        return _changeVnode(change);
    case kGWEventFilterSignal:
        return _changeSignal(change);
    default:
        return EINVAL;
    }
}

int GWKernelEventQueue::closeDescriptor(int fd)
{
    std::lock_guard guard(_lock);
    if (_epollFd >= 0 && fd >= 0) {
        // The registrations go while the descriptor is still open. Once it is closed its number
        // can be given to a new file, and the old registrations would then apply to that one.
        // Results are ignored because a filter that was not registered just answers ENOENT.
        for (int16_t filter : {kGWEventFilterRead, kGWEventFilterWrite, kGWEventFilterVnode}) {
            GWKernelEvent drop;
            drop.ident = static_cast<uintptr_t>(fd);
            drop.filter = filter;
            drop.flags = kGWEventDelete;
            filter == kGWEventFilterVnode ? _changeVnode(drop) : _changeDescriptor(drop);
        }
    }
    return ::close(fd) == 0 ? 0 : errno;
}

int GWKernelEventQueue::_changeDescriptor(const GWKernelEvent& change)
{
    const Key key{change.ident, change.filter};
    const int fd = static_cast<int>(change.ident);
    if (change.ident > INT_MAX) {
        return EBADF;
    }
    if ((change.flags & kGWEventDelete) != 0) {
        if (_registrations.erase(key) == 0) {
            return ENOENT;
        }
        // Events already queued go too, so wait() cannot report a registration after its deletion.
        std::erase_if(_pending, [&](const GWKernelEvent& e) { return e.ident == change.ident && e.filter == change.filter; });
        // For a number that is no longer open there is no descriptor to adjust in epoll, so the
        // deletion counts as done.
        return isOpen(fd) ? _updateEpoll(fd) : 0;
    }
    if (!isOpen(fd)) {
        return EBADF;
    }
    const auto found = _registrations.find(key);
    if ((change.flags & kGWEventAdd) != 0) {
        const Registration r(change);
        const bool existed = found != _registrations.end();
        // Kept so that a failed epoll update can restore the earlier registration, leaving the map
        // as it was before the call.
        const Registration previous = existed ? found->second : Registration{};
        _registrations[key] = r;
        const int err = _updateEpoll(fd);
        if (err != 0) {
            if (existed) {
                _registrations[key] = previous;
            } else {
                _registrations.erase(key);
            }
        }
        return err;
    }
    if (found == _registrations.end()) {
        return ENOENT;
    }
    if ((change.flags & (kGWEventEnable | kGWEventDisable)) != 0) {
        // When both flags are set, enable wins.
        found->second.enabled = (change.flags & kGWEventEnable) != 0;
        return _updateEpoll(fd);
    }
    return 0;
}

// Epoll holds one entry per descriptor while read and write are registered separately, so the mask
// is rebuilt from both each time. With both enabled it is EPOLLIN, EPOLLRDHUP and EPOLLOUT; after
// write is disabled only the first two remain.
int GWKernelEventQueue::_updateEpoll(int fd)
{
    uint32_t events = 0;
    for (int16_t filter : {kGWEventFilterRead, kGWEventFilterWrite}) {
        const auto it = _registrations.find(Key{static_cast<uintptr_t>(fd), filter});
        if (it != _registrations.end() && it->second.enabled) {
            events |= filter == kGWEventFilterRead ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT;
        }
    }
    // With nothing enabled the entry is removed outright, because epoll reports errors and
    // hang-ups even for an empty mask. ENOENT only means that it was not there.
    if (events == 0) {
        if (epoll_ctl(_epollFd, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT) {
            return errno;
        }
        return 0;
    }
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    // Modifying is tried first and adding only on ENOENT, so no separate record is needed of which
    // descriptors epoll already has.
    if (epoll_ctl(_epollFd, EPOLL_CTL_MOD, fd, &e) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return errno;
    }
    return epoll_ctl(_epollFd, EPOLL_CTL_ADD, fd, &e) == 0 ? 0 : errno;
}

int GWKernelEventQueue::_changeVnode(const GWKernelEvent& change)
{
    const Key key{change.ident, change.filter};
    const auto found = _registrations.find(key);
    // Inotify gives descriptors open on the same file the same watch, so one watch can serve
    // several idents. It is removed from the kernel only when its last ident leaves.
    const auto dropWatch = [&](Registration& r) {
        const auto w = _watchIdents.find(r.watch);
        if (w != _watchIdents.end()) {
            w->second.erase(r.ident);
            if (w->second.empty()) {
                inotify_rm_watch(_inotifyFd, r.watch);
                _watchIdents.erase(w);
            }
        }
        r.watch = -1;
    };
    if ((change.flags & kGWEventDelete) != 0) {
        if (found == _registrations.end()) {
            return ENOENT;
        }
        dropWatch(found->second);
        _registrations.erase(found);
        std::erase_if(_pending, [&](const GWKernelEvent& e) { return e.ident == change.ident && e.filter == change.filter; });
        return 0;
    }
    if ((change.flags & kGWEventAdd) == 0) {
        if (found == _registrations.end()) {
            return ENOENT;
        }
        if ((change.flags & (kGWEventEnable | kGWEventDisable)) != 0) {
            found->second.enabled = (change.flags & kGWEventEnable) != 0;
            if (found->second.enabled && found->second.changes != 0) {
                // Changes that came while it was disabled.
                _pending.push_back({found->second.ident, found->second.filter, 0, found->second.changes, 0,
                                    found->second.udata});
                found->second.changes = 0;
                // A dispatch registration is disabled again after each delivery, including this
                // one made on enabling.
                if ((found->second.flags & kGWEventDispatch) != 0) {
                    found->second.enabled = false;
                }
            }
        }
        return 0;
    }
    const int fd = static_cast<int>(change.ident);
    struct stat st {};
    // Besides proving that the descriptor is open, this takes the size and link count that later
    // changes are compared with.
    if (change.ident > INT_MAX || fstat(fd, &st) != 0) {
        return EBADF;
    }
    // Inotify is set up on the first file watch and then shared by all later ones.
    if (_inotifyFd < 0) {
        _inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (_inotifyFd < 0) {
            return errno;
        }
        if (const int err = _watchReadable(_inotifyFd); err != 0) {
            return err;
        }
    }
    // The open descriptor's own file, whatever names it has now.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int watch = inotify_add_watch(_inotifyFd, path.c_str(), kWatchMask);
    if (watch < 0) {
        return errno;
    }
    if (found != _registrations.end()) {
        dropWatch(found->second);
    }
    Registration r(change);
    r.watch = watch;
    r.size = st.st_size;
    r.links = st.st_nlink;
    _registrations[key] = r;
    _watchIdents[watch].insert(change.ident);
    return 0;
}

int GWKernelEventQueue::_changeSignal(const GWKernelEvent& change)
{
    const Key key{change.ident, change.filter};
    const int signal = static_cast<int>(change.ident);
    // SIGKILL and SIGSTOP cannot be caught or blocked, so they could never reach the signalfd.
    if (change.ident == 0 || change.ident >= static_cast<uintptr_t>(NSIG) || signal == SIGKILL || signal == SIGSTOP) {
        return EINVAL;
    }
    const auto found = _registrations.find(key);
    if ((change.flags & kGWEventDelete) != 0) {
        if (found == _registrations.end()) {
            return ENOENT;
        }
        _registrations.erase(found);
        std::erase_if(_pending, [&](const GWKernelEvent& e) { return e.ident == change.ident && e.filter == change.filter; });
        // Left ignored, as it was before it was routed here.
        ::signal(signal, SIG_IGN);
        return _updateSignalMask();
    }
    if ((change.flags & kGWEventAdd) == 0) {
        if (found == _registrations.end()) {
            return ENOENT;
        }
        if ((change.flags & (kGWEventEnable | kGWEventDisable)) != 0) {
            found->second.enabled = (change.flags & kGWEventEnable) != 0;
            // Signals counted while the registration was disabled are delivered now as one event,
            // with the count in its data.
            if (found->second.enabled && found->second.signalCount != 0) {
                _pending.push_back({found->second.ident, found->second.filter, 0, 0,
                                    static_cast<int64_t>(found->second.signalCount), found->second.udata});
                found->second.signalCount = 0;
                if ((found->second.flags & kGWEventDispatch) != 0) {
                    found->second.enabled = false;
                }
            }
        }
        return 0;
    }
    // The registration must be in the map first, because _updateSignalMask builds the set from it.
    // The signalfd then accepts the signal before routeSignal installs the handler that sends
    // signals its way.
    _registrations[key] = Registration(change);
    int err = _updateSignalMask();
    if (err == 0) {
        err = routeSignal(signal);
    }
    if (err != 0) {
        _registrations.erase(key);
        _updateSignalMask();
    }
    return err;
}

int GWKernelEventQueue::_updateSignalMask()
{
    sigset_t mask;
    sigemptyset(&mask);
    for (const auto& [key, r] : _registrations) {
        if (key.second == kGWEventFilterSignal) {
            sigaddset(&mask, static_cast<int>(key.first));
        }
    }
    // Noted before the call, since signalfd makes a new descriptor when given -1 and otherwise
    // changes the mask of the existing one. Only a new one has to be added to epoll.
    const bool created = _signalFd < 0;
    const int fd = signalfd(_signalFd, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    _signalFd = fd;
    if (created) {
        if (const int err = _watchReadable(_signalFd); err != 0) {
            return err;
        }
    }
    return 0;
}

// Takes the member by reference: on failure it closes the descriptor and resets the member to -1,
// so the next change that needs it creates it afresh.
int GWKernelEventQueue::_watchReadable(int& fd)
{
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (epoll_ctl(_epollFd, EPOLL_CTL_ADD, fd, &e) != 0) {
        const int err = errno;
        ::close(fd);
        fd = -1;
        return err;
    }
    return 0;
}

void GWKernelEventQueue::_collectSignals()
{
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so this reads until nothing is left. Three reads of one
    // signal become a single event with data 3.
    while (read(_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const auto it = _registrations.find(Key{info.ssi_signo, kGWEventFilterSignal});
        if (it != _registrations.end()) {
            ++it->second.signalCount;
        }
    }
    // A disabled registration keeps its count, which _changeSignal delivers when it is enabled
    // again.
    for (auto& [key, r] : _registrations) {
        if (key.second == kGWEventFilterSignal && r.enabled && r.signalCount != 0) {
            _pending.push_back({r.ident, r.filter, 0, 0, static_cast<int64_t>(r.signalCount), r.udata});
            r.signalCount = 0;
            if ((r.flags & kGWEventDispatch) != 0) {
                r.enabled = false;
            }
        }
    }
}

void GWKernelEventQueue::_collectFileChanges()
{
    alignas(inotify_event) char buffer[16384];
    // Idents are gathered over the whole drain, so a write and a rename read together give one
    // event carrying both notes, if both were asked for.
    std::set<uintptr_t> touched;
    for (;;) {
        const ssize_t n = read(_inotifyFd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Records vary in length: a fixed header followed by len bytes of name. The step is
            // taken before any continue, so a skipped record cannot stall the loop.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            const auto w = _watchIdents.find(e->wd);
            // Records queued before a watch was removed can still arrive afterwards and are
            // dropped.
            if (w == _watchIdents.end()) {
                continue;
            }
            for (uintptr_t ident : w->second) {
                const auto it = _registrations.find(Key{ident, kGWEventFilterVnode});
                if (it == _registrations.end()) {
                    continue;
                }
                Registration& r = it->second;
                uint32_t happened = 0;
                struct stat st {};
                const bool known = fstat(static_cast<int>(ident), &st) == 0;
                if ((e->mask & IN_MODIFY) != 0) {
                    happened |= kGWNoteWrite;
                    // With a remembered size of 100 and a current size of 150, the change counts
                    // as both write and extend. The size then becomes 150, so a further record in
                    // the same batch shows no growth unless the file grew again.
                    if (known && st.st_size > r.size) {
                        happened |= kGWNoteExtend;
                    }
                }
                if ((e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
                    happened |= kGWNoteWrite;
                }
                if ((e->mask & IN_ATTRIB) != 0) {
                    // Inotify reports a changed link count as an attribute change, so the count
                    // tells the two apart. Going from 2 links to 1 gives the link note; going from
                    // 1 to 0 gives link and delete.
                    if (known && st.st_nlink != r.links) {
                        happened |= kGWNoteLink;
                        // The open descriptor keeps the file alive after its last name is gone,
                        // which holds back IN_DELETE_SELF, so a count of zero is what shows the
                        // deletion.
                        if (st.st_nlink == 0) {
                            happened |= kGWNoteDelete;
                        }
                    } else {
                        happened |= kGWNoteAttrib;
                    }
                }
                if ((e->mask & IN_DELETE_SELF) != 0) {
                    happened |= kGWNoteDelete;
                }
                if ((e->mask & IN_MOVE_SELF) != 0) {
                    happened |= kGWNoteRename;
                }
                if ((e->mask & IN_UNMOUNT) != 0) {
                    happened |= kGWNoteRevoke;
                }
                if (known) {
                    r.size = st.st_size;
                    r.links = st.st_nlink;
                }
                // Only notes the caller asked for are kept. They add up while the registration is
                // disabled.
                r.changes |= happened & r.fflags;
                touched.insert(ident);
            }
            // The kernel has already dropped this watch, so it is only forgotten here. The
            // registrations stay, with -1 showing that no watch feeds them.
            if ((e->mask & IN_IGNORED) != 0) {
                for (uintptr_t ident : w->second) {
                    const auto it = _registrations.find(Key{ident, kGWEventFilterVnode});
                    if (it != _registrations.end()) {
                        it->second.watch = -1;
                    }
                }
                _watchIdents.erase(w);
            }
        }
    }
    for (uintptr_t ident : touched) {
        const auto it = _registrations.find(Key{ident, kGWEventFilterVnode});
        if (it == _registrations.end()) {
            continue;
        }
        Registration& r = it->second;
        if (r.enabled && r.changes != 0) {
            _pending.push_back({r.ident, r.filter, 0, r.changes, 0, r.udata});
            r.changes = 0;
            if ((r.flags & kGWEventDispatch) != 0) {
                r.enabled = false;
            }
        }
    }
}

void GWKernelEventQueue::_collect(const epoll_event& e)
{
    if (e.data.fd == _wakeFd) {
        // Reading resets the eventfd's counter, without which epoll would keep reporting it.
        // Several wakes before the read count as one.
        uint64_t count = 0;
        (void)!read(_wakeFd, &count, sizeof count);
        _woken = true;
        return;
    }
    if (e.data.fd == _signalFd) {
        _collectSignals();
        return;
    }
    if (e.data.fd == _inotifyFd) {
        _collectFileChanges();
        return;
    }
    const auto fd = static_cast<uintptr_t>(e.data.fd);
    // Epoll reports these conditions without being asked. They are passed to both filters as end
    // of file, so a caller waiting only to write also learns of them.
    const bool failed = (e.events & (EPOLLERR | EPOLLHUP)) != 0;
    for (int16_t filter : {kGWEventFilterRead, kGWEventFilterWrite}) {
        const auto it = _registrations.find(Key{fd, filter});
        if (it == _registrations.end() || !it->second.enabled) {
            continue;
        }
        const bool ready = filter == kGWEventFilterRead ? (e.events & (EPOLLIN | EPOLLRDHUP)) != 0
                                                        : (e.events & EPOLLOUT) != 0;
        if (!ready && !failed) {
            continue;
        }
        GWKernelEvent ev{fd, filter, 0, 0, 0, it->second.udata};
        // EPOLLRDHUP means that the peer has stopped sending, which ends reading only; writing may
        // still go on, so the write filter gets no end-of-file flag for it.
        if (failed || (filter == kGWEventFilterRead && (e.events & EPOLLRDHUP) != 0)) {
            ev.flags |= kGWEventEOF;
        }
        int available = 0;
        // Read events carry the number of bytes waiting; data stays 0 for write events and where
        // the descriptor does not support the request.
        if (filter == kGWEventFilterRead && ioctl(e.data.fd, FIONREAD, &available) == 0) {
            ev.data = available;
        }
        _pending.push_back(ev);
        // Epoll is level-triggered here and would report the same readiness again, so a dispatch
        // registration leaves the mask at once. Others repeat for as long as the condition lasts.
        if ((it->second.flags & kGWEventDispatch) != 0) {
            it->second.enabled = false;
            _updateEpoll(e.data.fd);
        }
    }
}

bool GWKernelEventQueue::_popPending(GWKernelEvent* event)
{
    if (_pending.empty()) {
        return false;
    }
    *event = _pending.front();
    _pending.erase(_pending.begin());
    return true;
}

// Gives 1 with an event, 0 when the time ran out or wake() was called, and -1 with errno set on
// failure. Events left over from an earlier round are served before the kernel is asked.
int GWKernelEventQueue::wait(GWKernelEvent* event, double timeout)
{
    // A fixed deadline keeps rounds that yield no event from extending the wait. A negative
    // timeout counts as zero.
    const double deadline = monotonicNow() + std::max(0.0, timeout);
    int epollFd = -1;
    {
        std::lock_guard guard(_lock);
        if (_popPending(event)) {
            return 1;
        }
        epollFd = _epollFd;
    }
    if (epollFd < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        const double left = deadline - monotonicNow();
        // Rounding up turns 0.0004 seconds left into 1 ms; rounding down would give 0 and end the
        // wait early. The cap keeps very long timeouts within epoll_wait's int argument.
        const int ms = left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left * 1000.0), double(INT_MAX)));
        epoll_event events[16];
        // The lock is not held while sleeping, so other threads can change registrations or call
        // wake() in the meantime.
        const int n = epoll_wait(epollFd, events, 16, ms);
        // This includes EINTR, so a caller may see -1 merely because a signal handler ran.
        if (n < 0) {
            return -1;
        }
        std::lock_guard guard(_lock);
        // The queue may have been closed during the sleep, in which case what epoll returned is
        // discarded.
        if (_epollFd < 0) {
            errno = EBADF;
            return -1;
        }
        for (int i = 0; i < n; ++i) {
            _collect(events[i]);
        }
        if (_popPending(event)) {
            return 1;
        }
        // A zero ms means the deadline had passed before this round, so even a zero timeout gets
        // one look at the kernel first.
        if (ms == 0 || _woken) {
            _woken = false;
            return 0;
        }
    }
}
