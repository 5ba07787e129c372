#pragma once

// A test LAN of our own (scripts/testlan) for one test or test suite: a
// client namespace (198.51.100.10 on eth0) behind a router namespace
// (198.51.100.1) that runs a fit DNS server on .53 and an unfit one on .54;
// .55 never answers, nor do .58 and .59. Two more addresses pair the servers' UDP limits with the
// other TCP behaviour: .56 is the fit server with TCP refused, .57 the unfit
// one with TCP answered. The client has a private system bus and avahi-daemon
// publishing a printer ("_ipp._tcp", subtype "_universal") and a
// "_kestrova._tcp" instance, and its /etc/resolv.conf names .53 with the
// search domain diag.kestrova.example.
//
//     KVTestLAN lan;
//     if (!lan.skipReason().empty())
//         GTEST_SKIP() << lan.skipReason();
//     ASSERT_TRUE(lan.isUp()) << lan.lastError();
//     auto report = lan.run({KESTROVA_EXECUTABLE, "--netDiagnostics"});
//     EXPECT_EQ(report.status, 0) << report.errorOutput;
//
// The constructor brings a LAN up under a name no other LAN has (so tests
// may run in parallel) and the destructor takes it down: every process it
// started is stopped by its PID and the namespaces and folders are removed.
// LANs left behind by test processes that died are removed first.

#include "KVChildProcess.h"

#include <string>
#include <sys/types.h>
#include <vector>

class KVTestLAN {
public:
    static constexpr const char* kClientAddress = "198.51.100.10";
    static constexpr const char* kRouterAddress = "198.51.100.1";
    static constexpr const char* kRouterMAC = "02:4b:56:00:00:01";
    static constexpr const char* kClientInterface = "eth0";
    static constexpr const char* kFitServer = "198.51.100.53";
    static constexpr const char* kUnfitServer = "198.51.100.54";
    static constexpr const char* kSilentServer = "198.51.100.55";
    // Every address that never answers, kSilentServer first.
    static constexpr const char* kSilentServers[] = {"198.51.100.55", "198.51.100.58", "198.51.100.59"};
    // 4096-byte UDP answers, TCP refused.
    static constexpr const char* kUDPOnlyServer = "198.51.100.56";
    // UDP answers stop at 1232 bytes, TCP answers in full.
    static constexpr const char* kSmallUDPServer = "198.51.100.57";
    static constexpr const char* kZone = "diag.kestrova.example";
    // The host name avahi-daemon publishes the client's services under.
    static constexpr const char* kClientHostName = "kvclient.local";

    // The exit status (128 + the signal that ended it, or -1 when it could
    // not be started or was killed at the time limit) and both outputs.
    using Result = KVChildProcess::Result;

    // The client's DNS servers (none: 198.51.100.53 alone) and the options
    // of its resolv.conf, such as "timeout:1 attempts:1" (none: the C
    // library's defaults, 5 s a try, 2 tries).
    explicit KVTestLAN(std::vector<std::string> nameServers = {}, std::string resolverOptions = {});
    ~KVTestLAN();
    KVTestLAN(const KVTestLAN&) = delete;
    KVTestLAN& operator=(const KVTestLAN&) = delete;

    // Not empty when this machine cannot have a test LAN at all (not root,
    // no network namespaces, a program missing); the LAN is then not up.
    const std::string& skipReason() const { return _skipReason; }
    bool isUp() const { return _up; }
    // Why "up" or the last "down" failed.
    const std::string& lastError() const { return _lastError; }
    const std::string& name() const { return _name; }

    // Runs argv on the client host ("scripts/testlan run"): HOME is the LAN's
    // home, whose preferences name the test zone and 198.51.100.54 as the
    // public reference resolver; DBUS_SYSTEM_BUS_ADDRESS names the private
    // bus. "NAME=value" entries of environment are laid over that (they may
    // replace HOME). Killed (with everything it started) after the time limit.
    Result run(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
               double timeoutSeconds = 120.0) const;

    // Takes the LAN down now (the destructor does it otherwise). False with
    // lastError() when something could not be removed.
    bool down();

    // Adds a static service to the client's avahi-daemon: serviceXML is a
    // service file's text, written under fileName (ending in ".service")
    // into the daemon's service folder. Waits until the daemon has
    // established it; false with lastError() when it did not in 30 s.
    bool publishService(const std::string& fileName, const std::string& serviceXML);

    // The LAN's home folder (HOME of run), and its state folder.
    std::string homeDirectory() const;
    std::string stateDirectory() const;

    // Runs "scripts/testlan ARGUMENTS" (of the given script) for the LAN NAME.
    static Result runScript(const std::string& script, const std::string& name,
                            const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment = {}, double timeoutSeconds = 120.0);
    static std::string scriptPath();

private:
    static std::string _machineSkipReason();
    static void _removeAbandonedLANs();

    std::string _name;
    // The process that brought the LAN up; a child it forked that exits
    // through the destructor leaves the LAN alone.
    pid_t _owner = -1;
    std::string _skipReason;
    std::string _lastError;
    bool _up = false;
};
