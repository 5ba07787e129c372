#pragma once

#include <csignal>

// The stop request of a gathering: SIGTERM, SIGINT and SIGHUP while one runs
// ask it to end early. Every long loop of it (copies, the leak check's scan,
// gzip decoding, the manifest's digests, the spool's decoding) asks between
// its pieces, so that a stop ends the gathering within a second.

// Catches the stop signals while it lives, starting with no request, and
// puts back what was there before.
class KVStopSignalScope {
public:
    KVStopSignalScope();
    ~KVStopSignalScope();
    KVStopSignalScope(const KVStopSignalScope&) = delete;
    KVStopSignalScope& operator=(const KVStopSignalScope&) = delete;

    // SIGTERM, SIGINT and SIGHUP.
    static constexpr int kSignalCount = 3;

private:
    struct sigaction _previous[kSignalCount] {};
};

// Whether a stop signal arrived since the scope began; safe from any thread.
bool KVStopRequested();
// The first stop signal that arrived; 0 when none did.
int KVStopSignal();
