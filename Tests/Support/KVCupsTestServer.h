#pragma once

// A private, throw-away CUPS scheduler for tests: its own configuration,
// spool, logs, cache and state in one temporary folder, listening on
// 127.0.0.1 only, with optional ippeveprinter queues behind it. Nothing of
// the machine's own CUPS set-up (/etc/cups, /var/spool/cups, /run/cups) is
// read or written.
//
//     KVCupsTestServer server;
//     if (!KVCupsTestServer::isAvailable()) GTEST_SKIP();
//     ASSERT_TRUE(server.start()) << server.lastError();
//     ASSERT_TRUE(server.addIppEvePrinter("Test")) << server.lastError();
//     auto job = server.submitHeldJob("Test", {path}, {"sides=two-sided-long-edge"}, "title");
//     ... read server.controlFilePath(*job) ...
//
// Everything started is stopped by process id (SIGTERM, then SIGKILL after a
// bounded wait) by stop() or the destructor, and the folder is removed.

#include "KVChildProcess.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class KVTemporaryFolder;

class KVCupsTestServer {
public:
    // Lines appended to the generated cupsd.conf (after the defaults, so
    // they may override them, e.g. "LogLevel debug").
    explicit KVCupsTestServer(std::string extraCupsdConfiguration = {});
    ~KVCupsTestServer();
    KVCupsTestServer(const KVCupsTestServer&) = delete;
    KVCupsTestServer& operator=(const KVCupsTestServer&) = delete;

    // True when cupsd, lpadmin, lp, ippeveprinter and dbus-daemon are installed.
    static bool isAvailable();

    // Writes the configuration and starts cupsd; returns once it answers
    // (bounded, about 20 s). False with lastError() on failure.
    bool start();
    // Stops every process this object started; the temporary folder is
    // removed by the destructor only, so tests can still read it after stop().
    void stop();
    bool isRunning() const { return _cupsd.isStarted(); }

    // Starts "ippeveprinter" on a free loopback port (DNS-SD goes to a
    // private message bus, so nothing is announced) and creates the queue
    // NAME for it with "lpadmin -m everywhere". False with lastError().
    bool addIppEvePrinter(const std::string& name);

    // A backend of the test's own for the device URI scheme SCHEME: the
    // script (the text of a /bin/sh program) is installed beside links to the
    // system's backends, filters and helpers in a private ServerBin, so a
    // queue "lpadmin -v SCHEME:/..." runs it. Call before start().
    void addBackend(const std::string& scheme, const std::string& script);
    std::string serverBin() const { return _root + "/serverbin"; }

    // "lp -H hold": submits one job with all the files as its documents.
    // Options are "name=value" texts passed as "-o name=value"; an empty
    // title leaves the job name to lp. Returns the job id.
    std::optional<int> submitHeldJob(const std::string& queue, const std::vector<std::string>& files,
                                     const std::vector<std::string>& options = {},
                                     const std::string& title = {});

    // Runs a CUPS client tool (lpstat, cupsctl, lpadmin, ...) against this
    // server: CUPS_SERVER and HOME are set (clientEnvironment()), standard
    // output and error are captured together into output. Returns the exit
    // status, 128+signal, or -1 when it could not be started or timed out.
    int runClient(const std::string& path, const std::vector<std::string>& arguments,
                  std::string* output = nullptr, double timeoutSeconds = 60.0) const;

    // Waits (bounded) until the job's control file exists; its path or none.
    std::optional<std::string> waitForControlFile(int jobId, double timeoutSeconds = 10.0) const;

    const std::string& lastError() const { return _lastError; }

    // "127.0.0.1:<port>", the value for CUPS_SERVER and for "-h".
    std::string serverAddress() const;
    int port() const { return _port; }
    pid_t cupsdProcessIdentifier() const { return _cupsd.processIdentifier(); }
    // {"CUPS_SERVER=127.0.0.1:<port>", "HOME=<private home>"}
    std::vector<std::string> clientEnvironment() const;

    const std::string& rootDirectory() const { return _root; }
    std::string serverRoot() const { return _root + "/etc"; }
    std::string spoolDirectory() const { return _root + "/spool"; }
    std::string logDirectory() const { return _root + "/log"; }
    std::string cupsdConfPath() const { return serverRoot() + "/cupsd.conf"; }
    std::string cupsFilesConfPath() const { return serverRoot() + "/cups-files.conf"; }
    std::string errorLogPath() const { return logDirectory() + "/error_log"; }
    // The control file a job has (or will have) in the spool: "c%05d".
    std::string controlFilePath(int jobId) const;

    // The ippeveprinter behind a queue made by addIppEvePrinter: its port,
    // and the URI it serves ("ipp://127.0.0.1:<port>/ipp/print").
    std::optional<int> printerPort(const std::string& name) const;
    std::optional<std::string> printerURI(const std::string& name) const;

private:
    struct Printer {
        std::string name;
        int port = 0;
        KVChildProcess process;
    };

    bool _writeConfiguration();
    bool _writeServerBin();
    bool _startMessageBus();
    bool _fail(const std::string& message);
    std::string _logTail(const std::string& path) const;

    std::string _extraConfiguration;
    std::unique_ptr<KVTemporaryFolder> _folder;
    std::string _root;
    std::string _lastError;
    int _port = 0;
    KVChildProcess _cupsd;
    KVChildProcess _bus;
    std::vector<Printer> _printers;
    std::vector<std::pair<std::string, std::string>> _backends;
};
