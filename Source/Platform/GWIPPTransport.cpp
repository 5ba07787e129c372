#include "GWIPPTransport.h"

#include <cups/cups.h>

#include <chrono>

namespace {

// Long enough for a busy scheduler on loopback, short enough that a caller
// that gives up waits for no more than this.
constexpr int kConnectMilliseconds = 5000;
// How long a reply may keep the server silent before the post fails.
constexpr double kReplyTimeLimitSeconds = 20.0;
// The wait for a reply is checked this often against the time limit and
// cancel().
constexpr double kWaitSliceSeconds = 1.0;
// Replies to the requests this program sends are a few hundred octets; a
// server that sends more than this is not answering them.
constexpr size_t kLargestReply = 1 << 20;

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void setError(std::string* error, std::string text)
{
    if (error != nullptr) {
        *error = std::move(text);
    }
}

}  // namespace

GWIPPTransport::GWIPPTransport()
    : _host(cupsServer()), _port(ippPort()), _encryption(static_cast<int>(cupsEncryption()))
{
}

GWIPPTransport::~GWIPPTransport()
{
    _disconnect();
}

std::string GWIPPTransport::userName()
{
    return cupsUser();
}

std::string GWIPPTransport::jobURI(int jobId) const
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", _port, "/jobs/%d", jobId);
    return uri;
}

void GWIPPTransport::cancel()
{
    _cancelled = true;
}

int GWIPPTransport::_keepWaiting(http_t* http, void* context)
{
    (void)http;
    auto* self = static_cast<GWIPPTransport*>(context);
    if (self->_cancelled) {
        return 0;
    }
    return steadySeconds() - self->_waitStarted < kReplyTimeLimitSeconds ? 1 : 0;
}

bool GWIPPTransport::_connect(std::string* error)
{
    if (_http != nullptr) {
        return true;
    }
    // A host that is a path names the scheduler's local socket.
    _http = httpConnect2(_host.c_str(), _port, nullptr, AF_UNSPEC, static_cast<http_encryption_t>(_encryption), 1,
                         kConnectMilliseconds, nullptr);
    if (_http == nullptr) {
        setError(error, "could not connect to " + _host + ":" + std::to_string(_port) + ": " + cupsLastErrorString());
        return false;
    }
    httpSetTimeout(_http, kWaitSliceSeconds, &GWIPPTransport::_keepWaiting, this);
    return true;
}

void GWIPPTransport::_disconnect()
{
    if (_http != nullptr) {
        httpClose(_http);
        _http = nullptr;
    }
}

std::optional<std::vector<uint8_t>> GWIPPTransport::post(const std::string& resource,
                                                         std::span<const uint8_t> message, std::string* error)
{
    if (_cancelled) {
        setError(error, "cancelled");
        return std::nullopt;
    }
    if (!_connect(error)) {
        return std::nullopt;
    }
    _waitStarted = steadySeconds();
    // Whatever a failed exchange left unread must not be taken for this reply.
    if (httpGetState(_http) != HTTP_STATE_WAITING) {
        httpFlush(_http);
    }
    httpClearFields(_http);
    httpSetField(_http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
    httpSetLength(_http, message.size());
    // The server may have closed an idle keep-alive connection; one fresh
    // connection is tried before giving up.
    if (httpPost(_http, resource.c_str()) != 0) {
        if (httpReconnect2(_http, kConnectMilliseconds, nullptr) != 0) {
            setError(error, "could not reach " + _host + ":" + std::to_string(_port) + ": " + cupsLastErrorString());
            _disconnect();
            return std::nullopt;
        }
        httpClearFields(_http);
        httpSetField(_http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
        httpSetLength(_http, message.size());
        if (httpPost(_http, resource.c_str()) != 0) {
            setError(error, "could not send the request to " + _host + ": " + cupsLastErrorString());
            _disconnect();
            return std::nullopt;
        }
    }

    size_t sent = 0;
    while (sent < message.size()) {
        ssize_t n = httpWrite2(_http, reinterpret_cast<const char*>(message.data()) + sent, message.size() - sent);
        if (n <= 0) {
            setError(error, "could not send the request to " + _host + ": " + cupsLastErrorString());
            _disconnect();
            return std::nullopt;
        }
        sent += static_cast<size_t>(n);
    }

    http_status_t status = HTTP_STATUS_CONTINUE;
    do {
        status = httpUpdate(_http);
    } while (status == HTTP_STATUS_CONTINUE && !_cancelled);
    if (status != HTTP_STATUS_OK) {
        if (_cancelled) {
            setError(error, "cancelled");
        } else if (status == HTTP_STATUS_ERROR) {
            setError(error, "no reply from " + _host + ":" + std::to_string(_port) + ": " + cupsLastErrorString());
        } else {
            setError(error, "the server answered HTTP " + std::to_string(static_cast<int>(status)) + " " +
                                httpStatus(status));
        }
        _disconnect();
        return std::nullopt;
    }

    std::vector<uint8_t> reply;
    char buffer[8192];
    for (;;) {
        ssize_t n = httpRead2(_http, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0 || reply.size() + static_cast<size_t>(n) > kLargestReply) {
            setError(error, n < 0 ? "the reply from " + _host + " broke off: " + cupsLastErrorString()
                                  : "the reply from " + _host + " is larger than any answer to this request");
            _disconnect();
            return std::nullopt;
        }
        reply.insert(reply.end(), buffer, buffer + n);
    }
    // httpRead2 also ends with 0 when the wait for more gave up.
    if (_cancelled || httpGetState(_http) != HTTP_STATE_WAITING) {
        setError(error, _cancelled ? "cancelled" : "the reply from " + _host + " broke off");
        _disconnect();
        return std::nullopt;
    }
    return reply;
}
