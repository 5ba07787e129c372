#include "GWPrinterEvents.h"

#include <cups/cups.h>

#include <algorithm>
#include <iterator>

namespace {

constexpr int kConnectMilliseconds = 2000;
// The lease is renewed at half its length; a subscription the process left
// behind lapses after it.
constexpr int kLeaseSeconds = 300;
constexpr const char* kEvents[] = {"printer-added", "printer-deleted", "printer-modified"};

struct Connection {
    http_t* http = nullptr;
    ~Connection() { close(); }
    void close()
    {
        if (http != nullptr) {
            httpClose(http);
            http = nullptr;
        }
    }
};

// Whether a request goes on waiting for its reply, asked every second: for
// at most `most` seconds, and not once the owner stops.
struct WaitContext {
    const std::atomic<bool>* cancel = nullptr;
    int slices = 0;
    int most = 20;
};

int keepWaiting(http_t*, void* context)
{
    auto* wait = static_cast<WaitContext*>(context);
    bool cancelled = wait->cancel != nullptr && wait->cancel->load();
    return !cancelled && ++wait->slices < wait->most ? 1 : 0;
}

ipp_t* newRequest(ipp_op_t operation, const std::string& user)
{
    ipp_t* request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
    return request;
}

}  // namespace

GWPrinterEvents::GWPrinterEvents(std::function<void()> changed, std::chrono::milliseconds interval)
    : _changed(std::move(changed)), _interval(interval), _host(cupsServer()), _port(ippPort()),
      _encryption(static_cast<int>(cupsEncryption())), _user(cupsUser())
{
}

GWPrinterEvents::~GWPrinterEvents()
{
    stop();
}

void GWPrinterEvents::start()
{
    if (!_thread.joinable()) {
        _thread = std::thread([this] { _run(); });
    }
}

void GWPrinterEvents::stop()
{
    _cancel = true;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopped = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

bool GWPrinterEvents::_wait(std::chrono::milliseconds interval)
{
    std::unique_lock<std::mutex> guard(_lock);
    _wake.wait_for(guard, interval, [this] { return _stopped; });
    return !_stopped;
}

void GWPrinterEvents::_run()
{
    Connection connection;
    WaitContext wait{&_cancel};
    int subscription = 0;
    int sequence = 1;
    // Whether the scheduler answered the last look; the first look tells
    // nothing new, the caller read the queues before it started this.
    bool reached = true;
    bool first = true;
    auto leaseRenewed = std::chrono::steady_clock::now();

    // One request on the connection, made anew after a failure; the reply,
    // or none when the scheduler could not be asked.
    auto exchange = [&](ipp_t* request) -> ipp_t* {
        if (connection.http == nullptr) {
            connection.http = httpConnect2(_host.c_str(), _port, nullptr, AF_UNSPEC,
                                           static_cast<http_encryption_t>(_encryption), 1, kConnectMilliseconds,
                                           nullptr);
            if (connection.http == nullptr) {
                ippDelete(request);
                return nullptr;
            }
            httpSetTimeout(connection.http, 1.0, keepWaiting, &wait);
        }
        wait.slices = 0;
        ipp_t* reply = cupsDoRequest(connection.http, request, "/");
        if (reply == nullptr || cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
            ippDelete(reply);
            connection.close();
            return nullptr;
        }
        return reply;
    };

    do {
        if (subscription == 0) {
            ipp_t* request = newRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, _user);
            ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                          static_cast<int>(std::size(kEvents)), nullptr, kEvents);
            ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
            ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
            ipp_t* reply = exchange(request);
            ipp_attribute_t* id = reply != nullptr && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE
                                      ? ippFindAttribute(reply, "notify-subscription-id", IPP_TAG_INTEGER)
                                      : nullptr;
            bool wasReached = reached;
            reached = reply != nullptr;
            if (id != nullptr) {
                subscription = ippGetInteger(id, 0);
                _subscribed = true;
                sequence = 1;
                leaseRenewed = std::chrono::steady_clock::now();
                // What changed while there was no subscription is not known.
                if (!wasReached && !first) {
                    _changed();
                }
            } else if (wasReached && !reached && !first) {
                _changed();
            }
            first = false;
            ippDelete(reply);
            continue;
        }

        if (std::chrono::steady_clock::now() - leaseRenewed > std::chrono::seconds(kLeaseSeconds / 2)) {
            ipp_t* request = newRequest(IPP_OP_RENEW_SUBSCRIPTION, _user);
            ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscription);
            ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
            ippDelete(exchange(request));
            leaseRenewed = std::chrono::steady_clock::now();
        }

        ipp_t* request = newRequest(IPP_OP_GET_NOTIFICATIONS, _user);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", subscription);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", sequence);
        ipp_t* reply = exchange(request);
        if (reply == nullptr) {
            // The scheduler went away; its subscriptions went with it.
            subscription = 0;
            _subscribed = false;
            if (reached) {
                reached = false;
                _changed();
            }
            continue;
        }
        if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
            // A lapsed or cancelled subscription: make a new one, and read
            // the queues again for what may have been missed.
            subscription = 0;
            _subscribed = false;
            ippDelete(reply);
            _changed();
            continue;
        }
        bool changed = false;
        for (ipp_attribute_t* a = ippFindAttribute(reply, "notify-sequence-number", IPP_TAG_INTEGER); a != nullptr;
             a = ippFindNextAttribute(reply, "notify-sequence-number", IPP_TAG_INTEGER)) {
            sequence = std::max(sequence, ippGetInteger(a, 0) + 1);
            changed = true;
        }
        ippDelete(reply);
        if (changed) {
            _changed();
        }
    } while (_wait(_interval));

    if (subscription != 0 && connection.http != nullptr) {
        ipp_t* request = newRequest(IPP_OP_CANCEL_SUBSCRIPTION, _user);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscription);
        // A second or two at most: the owner is going.
        wait = WaitContext{nullptr, 0, 2};
        ippDelete(cupsDoRequest(connection.http, request, "/"));
    }
}
