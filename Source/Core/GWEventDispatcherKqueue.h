#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "GWEventDispatcher.h"
#include "GWKernelEventQueue.h"

// One kernel event queue with a service thread; a blocking select thread per FIFO.
class GWEventDispatcherKqueue : public GWEventDispatcher {
public:
    static std::shared_ptr<GWEventDispatcherKqueue> create();
    ~GWEventDispatcherKqueue() override;

    // Every listed registration of the identifier stops (the descriptor's,
    // else the signal's); the descriptor stays open.
    void removeFileDescriptor(int64_t ident) override;

protected:
    GWEventDispatcherKqueue() = default;
    void init() override;
    bool _addFileDescriptor(int64_t ident, int filter, int flags, int fflags, std::weak_ptr<void> target,
                            GWEventDispatcherClient::Selector selector) override;
    bool _addFifoClient(const GWEventDispatcherClientRef& client);

private:
    static void _serviceThread(std::shared_ptr<GWKernelEventQueue> queue, std::weak_ptr<GWEventDispatcherKqueue> self);
    static void _fifoThread(std::weak_ptr<GWEventDispatcherKqueue> self, GWEventDispatcherClientRef client);

    // Shared with the service thread, which may outlive the dispatcher's last owner.
    std::shared_ptr<GWKernelEventQueue> _queue;
    std::vector<GWEventDispatcherClientRef> clientsToFree;
};
