// The dispatcher's clients and what both variants share: creation, checks,
// delivery, the signal handlers and the named notifications. The variants are
// in GWEventDispatcherKqueue.cpp and GWEventDispatcherLibDispatch.cpp.

#include "GWEventDispatcher.h"
#include "GWEventDispatcherSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "GWDescriptorIO.h"
#include "GWEventDispatcherKqueue.h"
#include "GWEventDispatcherLibDispatch.h"
#include "GWLogger.h"
#include "GWNotify.h"
#include "GWOnce.h"
#include "GWSystemVersion.h"

using namespace gw_event_dispatcher;

namespace {

// 0 forces the kqueue variant and 1 the dispatch source variant. It is read only in create(), so
// an existing dispatcher, including the shared one, keeps its variant.
std::atomic<int> libDispatchOverride{-1};  // -1: ask GWLibDispatchUsable()

}  // namespace

// --- GWEventDispatcherClient ---------------------------------------------------------

GWEventDispatcherClient::Selector GWEventDispatcherClient::selector() const
{
    std::lock_guard guard(_lock);
    // Returned as a copy, so the caller can run it without the lock while another thread sets a
    // new one.
    return _selector;
}

void GWEventDispatcherClient::setSelector(Selector selector)
{
    std::lock_guard guard(_lock);
    _selector = std::move(selector);
}

std::shared_ptr<void> GWEventDispatcherClient::target() const
{
    std::lock_guard guard(_lock);
    // Turns the weak reference into a strong one, so a target that is still there cannot be
    // destroyed while the caller uses it.
    return _target.lock();
}

void GWEventDispatcherClient::setTarget(std::weak_ptr<void> target)
{
    std::lock_guard guard(_lock);
    // Held weakly because the dispatcher registers itself as a target in finishInit(); a strong
    // reference could let its own clients keep it alive.
    _target = std::move(target);
}

GWWorkQueue* GWEventDispatcherClient::workQueue() const
{
    std::lock_guard guard(_lock);
    return _workQueue;
}

void GWEventDispatcherClient::setWorkQueue(GWWorkQueue* workQueue)
{
    std::lock_guard guard(_lock);
    // A plain pointer without ownership: the queue must outlive any delivery that may still use
    // it.
    _workQueue = workQueue;
}

std::shared_ptr<void> GWEventDispatcherClient::source() const
{
    std::lock_guard guard(_lock);
    return _source.lock();
}

void GWEventDispatcherClient::setSource(std::weak_ptr<void> source)
{
    std::lock_guard guard(_lock);
    _source = std::move(source);
}

std::string GWEventDispatcherClient::noteName() const
{
    std::lock_guard guard(_lock);
    return _noteName;
}

void GWEventDispatcherClient::setNoteName(std::string name)
{
    std::lock_guard guard(_lock);
    _noteName = std::move(name);
}

// --- GWEventDispatcher ---------------------------------------------------------------

std::shared_ptr<GWEventDispatcher> GWEventDispatcher::instance()
{
    static gw_once_t once;
    static std::shared_ptr<GWEventDispatcher>* shared;
    // The shared pointer is allocated and never deleted. The signal handlers call std::exit(),
    // which destroys static objects; a plain static pointer would be released while the dispatcher
    // may still be running.
    gw_once_f(&once, [] { shared = new std::shared_ptr<GWEventDispatcher>(create()); });
    return *shared;
}

std::shared_ptr<GWEventDispatcher> GWEventDispatcher::create()
{
    const int forced = libDispatchOverride.load();
    // An override of 0 or 1 decides alone, and GWLibDispatchUsable() is then not called; -1 leaves
    // the choice to it.
    const bool usable = forced >= 0 ? forced == 1 : GWLibDispatchUsable();
    if (usable) {
        return GWEventDispatcherLibDispatch::create();
    }
    return GWEventDispatcherKqueue::create();
}

GWEventDispatcher::~GWEventDispatcher()
{
    // No delivery is under way: each holds its dispatcher. Left registered,
    // the names would keep their descriptor open, and the service sending
    // postings to it, for the rest of the process.
    for (const auto& [name, token] : _notificationTokensByName) {
        GWNotifyCancel(token);
    }
}

void GWEventDispatcher::_setLibDispatchUsableForTesting(std::optional<bool> usable)
{
    libDispatchOverride.store(usable ? (*usable ? 1 : 0) : -1);
}

void GWEventDispatcher::_assertionFailed(const char* expression)
{
    std::fprintf(stderr, "Assertion failed: (%s), Source/Core/GWEventDispatcher\n", expression);
    std::abort();
}

// Needs a dispatcher already owned by a shared_ptr. Called from a constructor, weak_from_this()
// would be empty and the handlers would have no target. A failed registration is logged, and the
// dispatcher carries on without that handler.
void GWEventDispatcher::finishInit()
{
    const std::weak_ptr<void> self = weak_from_this();
    if (!addFileDescriptor(SIGTERM, kGWEventFilterSignal, 0, 0, self,
                           bind<GWEventDispatcher>(&GWEventDispatcher::GWEventDispatcher_service_sigterm))) {
        GWLog(kGWLogLevelError, nullptr, "add SIGTERM handler failed");
    }
    if (!addFileDescriptor(SIGINT, kGWEventFilterSignal, 0, 0, self,
                           bind<GWEventDispatcher>(&GWEventDispatcher::GWEventDispatcher_service_sigint))) {
        GWLog(kGWLogLevelError, nullptr, "add SIGINT handler failed");
    }
    // With SIGPIPE ignored, writing to a pipe or socket whose reader has gone fails with EPIPE
    // instead of ending the process.
    if (!addFileDescriptor(SIGPIPE, kGWEventFilterSignal, 0, 0, self,
                           bind<GWEventDispatcher>(&GWEventDispatcher::GWEventDispatcher_ignore_signal))) {
        GWLog(kGWLogLevelError, nullptr, "add SIGPIPE handler failed");
    }
}

// Only builds the client; listing or registering it is up to the caller. No work queue is set, so
// delivery is direct unless the caller adds one, as addKernelNotification() does.
GWEventDispatcherClientRef GWEventDispatcher::_makeClient(int64_t ident, int filter, std::weak_ptr<void> target,
                                                          GWEventDispatcherClient::Selector selector)
{
    auto client = std::make_shared<GWEventDispatcherClient>();
    client->setIdent(ident);
    client->setFilter(filter);
    client->setTarget(std::move(target));
    client->setSelector(std::move(selector));
    return client;
}

// Shared checks in front of each variant's _addFileDescriptor(), which decides the result for a
// supported filter. An unexpected descriptor type is logged but not refused.
bool GWEventDispatcher::addFileDescriptor(int64_t ident, int filter, int flags, int fflags, std::weak_ptr<void> target,
                                          GWEventDispatcherClient::Selector selector)
{
    if (isDescriptorFilter(filter)) {
        struct stat st {};
        if (fstat(static_cast<int>(ident), &st) != 0) {
            // Mode 0 matches none of the types below, so a descriptor that cannot be examined is
            // logged the same way as one of an unexpected type.
            st.st_mode = 0;
        }
        if (!S_ISFIFO(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) {
            GWLog(kGWLogLevelError, nullptr, "invalid file descriptor provided to event dispatcher (mode: 0x%x)",
                  static_cast<unsigned>(st.st_mode));
        }
    } else if (filter == kGWEventFilterSignal) {
        // Only the dispatcher hears it from now on.
        signal(static_cast<int>(ident), SIG_IGN);
    } else {
        GWLog(kGWLogLevelError, nullptr, "unsupported ev_filter");
        return false;
    }
    return _addFileDescriptor(ident, filter, flags, fflags, std::move(target), std::move(selector));
}

int GWEventDispatcher::kernelNoteFd() const
{
    std::lock_guard guard(_lock);
    return _kernelNoteFd;
}

std::vector<GWEventDispatcherClientRef> GWEventDispatcher::clients() const
{
    std::lock_guard guard(_lock);
    return _clients;
}
// Delivery runs without _lock held by this function, so a selector may call back into the
// dispatcher and other threads are not held up.
void GWEventDispatcher::notifyClient(const GWEventDispatcherClientRef& client)
{
    deliver(client);
    // Declared outside the locked block so that the swapped-out clients are destroyed after the
    // lock is released. Their destructors then cannot run code under _lock.
    std::vector<GWEventDispatcherClientRef> released;
    {
        std::lock_guard guard(_lock);
        released.swap(_clientsToFree);
    }
}

void GWEventDispatcher::GWEventDispatcher_service_sigterm(const GWEventDispatcherClientRef&)
{
    GWLog(kGWLogLevelError, nullptr, "exiting due to SIGTERM");
    // This is an ordinary call made for an event, not an asynchronous signal handler, so logging
    // and std::exit() with its exit handlers are allowed here.
    std::exit(0);
}

void GWEventDispatcher::GWEventDispatcher_service_sigint(const GWEventDispatcherClientRef&)
{
    GWLog(kGWLogLevelError, nullptr, "exiting due to SIGINT");
    std::exit(0);
}

// Nothing to do for the event: addFileDescriptor() has already set the signal to be ignored.
void GWEventDispatcher::GWEventDispatcher_ignore_signal(const GWEventDispatcherClientRef&)
{
}

// All names share one descriptor, and each name has one token. The first name opens the
// descriptor, a new name joins it, and a known name reuses its token without registering again, so
// two clients of one name are both found by that token.
bool GWEventDispatcher::addKernelNotification(const std::string& name, std::weak_ptr<void> target,
                                              GWEventDispatcherClient::Selector selector, GWWorkQueue* queue)
{
    if (name.empty()) {
        _assertionFailed("name");
    }
    // Held to the end, so a token that arrives in the meantime waits in
    // dispatchKernelNotification() until its client is listed. The lock is recursive because the
    // registration at the end may take it again on this thread.
    std::lock_guard guard(_lock);
    int token = 0;
    const auto known = _notificationTokensByName.find(name);
    if (known != _notificationTokensByName.end()) {
        token = known->second;
    }
    int rc = kGWNotifyStatusOK;
    bool first = false;
    if (_kernelNoteFd >= 0) {
        if (known != _notificationTokensByName.end()) {
            GWLog(kGWLogLevelDebug, nullptr, "notify register: %@ token: 0x%lx (reuse) rc: %d", name,
                  static_cast<unsigned long>(token), rc);
        } else {
            // A copy is passed, so the call cannot change the descriptor the other names depend
            // on.
            int fd = _kernelNoteFd;
            rc = GWNotifyRegisterFileDescriptor(name, &fd, kGWNotifyReuse, &token);
            GWLog(kGWLogLevelDebug, nullptr, "notify register: %@ token: 0x%lx (register) rc: %d", name,
                  static_cast<unsigned long>(token), rc);
            // Only a successful registration is remembered; after a failure the next call for this
            // name tries again.
            if (rc == kGWNotifyStatusOK) {
                _notificationTokensByName[name] = token;
            }
        }
    } else {
        int fd = -1;
        rc = GWNotifyRegisterFileDescriptor(name, &fd, 0, &token);
        GWLog(kGWLogLevelDebug, nullptr, "notify register: %@ token: 0x%lx (initial) rc: %d", name,
              static_cast<unsigned long>(token), rc);
        if (rc == kGWNotifyStatusOK) {
            _kernelNoteFd = fd;
            _notificationTokensByName[name] = token;
            first = true;
        }
    }
    if (rc != kGWNotifyStatusOK) {
        GWLog(kGWLogLevelError, nullptr, "notification registration failed: %d (%@)", rc,
              GWNotifyLastError().description());
        return false;
    }
    if (_kernelNoteFd < 0) {
        GWLog(kGWLogLevelError, nullptr, "returned notification file descriptor invalid: %d", _kernelNoteFd);
        return false;
    }
    // Identifier 0 with filter 0 marks a notification client; dispatchKernelNotification() tests
    // both before it compares tokens.
    auto client = _makeClient(0, 0, std::move(target), std::move(selector));
    client->setWorkQueue(queue);
    client->setNoteToken(token);
    client->setNoteName(name);
    _clients.push_back(client);
    // The descriptor needs one read registration for all names. It starts after the first client
    // is listed, so an early token finds its receiver.
    if (!first) {
        return true;
    }
    GWLog(kGWLogLevelDebug, nullptr, "starting kernel notification monitor");
    return addFileDescriptor(_kernelNoteFd, kGWEventFilterRead, 0, 0, weak_from_this(),
                             bind<GWEventDispatcher>(&GWEventDispatcher::dispatchKernelNotification));
}

// Handles one token per call. A short read counts as an error, because part of a token cannot be
// matched.
bool GWEventDispatcher::dispatchKernelNotification(const GWEventDispatcherClientRef&)
{
    uint32_t bigEndian = 0;
    if (GWReadUpTo(kernelNoteFd(), &bigEndian, sizeof bigEndian) != static_cast<ssize_t>(sizeof bigEndian)) {
        GWLog(kGWLogLevelError, nullptr, "dispatchKernelNotification: read error");
        return false;
    }
    // Tokens arrive in network byte order: bytes 00 00 00 05 mean token 5, which a little-endian
    // machine would otherwise read as 83886080.
    const int token = static_cast<int>(ntohl(bigEndian));
    std::vector<GWEventDispatcherClientRef> matched;
    {
        std::lock_guard guard(_lock);
        for (const auto& client : _clients) {
            if (client->filter() == 0 && client->ident() == 0 && client->noteToken() == token) {
                // Collected under the lock and delivered after it. A selector that adds or removes
                // registrations would otherwise change the list during the loop, and the copied
                // references keep each client alive until its turn.
                matched.push_back(client);
            }
        }
    }
    for (const auto& client : matched) {
        GWLog(kGWLogLevelDebug, nullptr, "dispatching notification: 0x%x (%@)", static_cast<unsigned>(token),
              client->noteName());
        notifyClient(client);
    }
    if (matched.empty()) {
        GWLog(kGWLogLevelError, nullptr, "unmatched note token: 0x%lx", static_cast<unsigned long>(token));
    }
    // Reports only that a token was read; one that matches no client is logged and still gives
    // true.
    return true;
}
