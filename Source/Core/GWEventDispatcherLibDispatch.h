#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "GWEventDispatcher.h"

// Dispatch sources on one serial queue: every handler of this dispatcher runs
// there, one at a time.
class GWEventDispatcherLibDispatch : public GWEventDispatcher {
public:
    static std::shared_ptr<GWEventDispatcherLibDispatch> create();
    ~GWEventDispatcherLibDispatch() override;

    // The first listed registration of the identifier stops (the
    // descriptor's, else the signal's). The first removal among a
    // descriptor's registrations closes it once any handler still running has
    // returned, also when the dispatcher is released first; from the close
    // on, its other registrations receive nothing, and their removal closes
    // nothing. A signal is never closed as a descriptor.
    void removeFileDescriptor(int64_t ident) override;

    struct SerialQueue;
    struct Source;

protected:
    GWEventDispatcherLibDispatch() = default;
    void init() override;
    bool _addFileDescriptor(int64_t ident, int filter, int flags, int fflags, std::weak_ptr<void> target,
                            GWEventDispatcherClient::Selector selector) override;

private:
    std::shared_ptr<SerialQueue> _dispatcherQueue;
};
