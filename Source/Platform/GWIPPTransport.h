#pragma once

// Carries IPP messages that the caller encoded itself to the CUPS server this
// process prints through, and hands back the reply's octets undecoded. Only
// the HTTP connection is the client library's: one keep-alive connection,
// made on first use and made again after a failure.
//
//     GWIPPTransport transport;              // on the thread that printed
//     auto reply = transport.post("/jobs/", requestOctets, &error);
//
// The server (CUPS_SERVER, the client configuration, else the local
// scheduler), its port and the encryption are taken when the object is made,
// because the client library keeps those settings per thread; post() may then
// be called from any one thread at a time.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct _http_s;

class GWIPPTransport {
public:
    GWIPPTransport();
    ~GWIPPTransport();
    GWIPPTransport(const GWIPPTransport&) = delete;
    GWIPPTransport& operator=(const GWIPPTransport&) = delete;

    // Sends the octets as one "application/ipp" POST to the resource and
    // returns the body of a 200 reply; none with the reason in *error when
    // the server cannot be reached, answers with another HTTP status, or
    // stays silent for the reply time limit.
    std::optional<std::vector<uint8_t>> post(const std::string& resource, std::span<const uint8_t> message,
                                             std::string* error = nullptr);

    // Any thread: a wait for a reply in progress gives up within about a
    // second (a connection attempt within its own short limit), and every
    // later post fails at once.
    void cancel();

    // "ipp://localhost:<port>/jobs/<id>", the job's URI on this server.
    std::string jobURI(int jobId) const;
    // The user name the client library submits jobs under.
    static std::string userName();

    const std::string& host() const { return _host; }
    int port() const { return _port; }

private:
    bool _connect(std::string* error);
    void _disconnect();
    static int _keepWaiting(_http_s* http, void* context);

    std::string _host;
    int _port = 0;
    int _encryption = 0;
    _http_s* _http = nullptr;
    std::atomic<bool> _cancelled{false};
    // When the wait for the current reply began (steady clock, seconds).
    double _waitStarted = 0;
};
