#pragma once

// Helpers that the parts of the event dispatcher share (GWEventDispatcher.cpp,
// GWEventDispatcherKqueue.cpp, GWEventDispatcherLibDispatch.cpp). Private to
// the dispatcher: nothing else includes this.

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <pthread.h>
#include <utility>
#include <vector>

#include "GWEventDispatcher.h"
#include "GWWorkQueue.h"

namespace gw_event_dispatcher {

// Thread names are at most 15 characters on Linux.
inline void nameThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

inline bool setBlocking(int64_t fd, bool blocking)
{
    const int flags = fcntl(static_cast<int>(fd), F_GETFL);
    if (flags < 0) {
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(static_cast<int>(fd), F_SETFL, wanted) == 0;
}

inline bool isDescriptorFilter(int filter)
{
    return filter == kGWEventFilterRead || filter == kGWEventFilterWrite || filter == kGWEventFilterVnode;
}

// Which listed registrations a removal of the identifier reaches. Descriptors
// and signals share numbers (descriptor 15, SIGTERM), so the descriptor's come
// first: the signal's only when no descriptor of that number is listed. A
// notification (identifier 0) has no removal.
inline bool removalReaches(const std::vector<GWEventDispatcherClientRef>& clients, int64_t ident,
                           const GWEventDispatcherClientRef& client)
{
    if (client->ident() != ident) {
        return false;
    }
    if (isDescriptorFilter(client->filter())) {
        return true;
    }
    return client->filter() == kGWEventFilterSignal &&
           std::none_of(clients.begin(), clients.end(), [&](const GWEventDispatcherClientRef& c) {
               return c->ident() == ident && isDescriptorFilter(c->filter());
           });
}

// Sends the client's selector to its target, through its work queue when it
// has one; a client without target or selector (removed, or its target gone)
// is passed over.
inline void deliver(const GWEventDispatcherClientRef& client)
{
    auto target = client->target();
    auto selector = client->selector();
    if (!target || !selector) {
        return;
    }
    if (GWWorkQueue* queue = client->workQueue()) {
        queue->enqueue([selector = std::move(selector), target = std::move(target), client] { selector(target, client); });
        return;
    }
    selector(target, client);
}

}  // namespace gw_event_dispatcher
