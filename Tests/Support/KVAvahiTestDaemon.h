#pragma once

// avahi-daemon for in-process DNS-SD tests: this test process gets a private
// system bus of its own (DBUS_SYSTEM_BUS_ADDRESS is pointed at it before any
// bus client exists, and stays so: the bus library reads it only once), and
// each KVAvahiTestDaemon runs avahi-daemon on that bus inside a network and
// mount namespace of its own (a veth pair, 198.51.100.10/24 on kv0, private
// /run), publishing static services. No packet leaves that namespace and the
// machine's own bus and daemon are never reached.
//
//     KVAvahiTestDaemon daemon({{"Test Printer", "_ipp._tcp", {"_universal"}, 631, {"rp=printers/test"}}});
//     if (!daemon.skipReason().empty()) GTEST_SKIP() << daemon.skipReason();
//     ASSERT_TRUE(daemon.start()) << daemon.lastError();
//
// The daemon is stopped by its process id (SIGTERM, then SIGKILL after a
// bounded wait); every wait is bounded.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class GWTask;
class KVTemporaryFolder;

struct KVAvahiTestService {
    std::string name;
    std::string type;                   // "_ipp._tcp"
    std::vector<std::string> subtypes;  // "_universal"
    int port = 0;
    std::vector<std::string> txt;       // "key=value" or "key"
};

class KVAvahiTestDaemon {
public:
    // browseDomains are announced as the recommended browse domains.
    explicit KVAvahiTestDaemon(std::vector<KVAvahiTestService> services = {},
                               std::vector<std::string> browseDomains = {});
    ~KVAvahiTestDaemon();
    KVAvahiTestDaemon(const KVAvahiTestDaemon&) = delete;
    KVAvahiTestDaemon& operator=(const KVAvahiTestDaemon&) = delete;

    // Non-empty when this machine cannot run it (not root, no namespaces,
    // tools missing); the private bus is then not set up either.
    const std::string& skipReason() const;

    // Makes sure the private bus runs (without starting avahi-daemon): a
    // client then meets a bus where no daemon answers.
    static bool startBus(std::string* error);

    // Starts avahi-daemon and waits until every service is established.
    bool start();
    void stop();
    // Adds a service (or withdraws one by name) and waits until the daemon
    // has taken the change.
    bool publish(const KVAvahiTestService& service);
    bool withdraw(const std::string& name);

    const std::string& lastError() const { return _error; }
    // The daemon's own log so far.
    std::string log() const;

private:
    std::string _serviceFile(const std::string& name) const;
    void _writeService(const KVAvahiTestService& service);
    bool _changeAndWait(const std::function<void()>& change, const std::string& text);
    bool _waitForLog(const std::string& text, size_t count, double seconds);

    std::vector<KVAvahiTestService> _services;
    std::vector<std::string> _browseDomains;
    std::unique_ptr<KVTemporaryFolder> _folder;
    std::unique_ptr<GWTask> _daemon;
    std::string _error;
};
