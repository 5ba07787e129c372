/*
 * Runs a private cupsd on a loopback port out of a temporary folder and drives it with the CUPS
 * command line tools. start() writes the configuration, launches cupsd and returns once lpstat
 * gets an answer; only then can addIppEvePrinter() bring up a message bus and a printer process
 * and have lpadmin make a queue for it. The tools run through runClient(), which points them at
 * this server. The paths hang off _root and the address off _port, both set by start(). Failing
 * steps leave their reason in _lastError.
 */
#include "KVCupsTestServer.h"

#include "KVLoopbackPort.h"
#include "KVTestFiles.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
constexpr const char* kLp = "/usr/bin/lp";
constexpr const char* kLpstat = "/usr/bin/lpstat";
constexpr const char* kIppEvePrinter = "/usr/sbin/ippeveprinter";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kSystemServerBin = "/usr/lib/cups";

using Clock = std::chrono::steady_clock;

// Starts a service with standard output and error appended to the log
// file. A service is sent SIGTERM when the test process dies, so that it can
// tidy up after itself.
bool startLogged(KVChildProcess& child, const std::vector<std::string>& argv, const std::string& logPath,
                 const std::vector<std::string>& environment = {})
{
    // When the log cannot be opened this is -1, which sends the output to /dev/null, and the
    // service starts all the same. Appending keeps the output of earlier attempts in the same
    // file.
    int outFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    bool started = child.start(argv, {.environment = environment, .outputDescriptor = outFd, .deathSignal = SIGTERM});
    // The child has its own copies as standard output and error, so this one is no longer needed.
    if (outFd >= 0)
        close(outFd);
    return started;
}

// The stream is closed before it is checked, so that an error while flushing the last bytes counts
// as well. The chmod sets the mode exactly, whatever the umask took away at creation.
bool writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    return out.good() && chmod(path.c_str(), mode) == 0;
}

// The unprivileged account cupsd runs its helpers as when it runs as root;
// cupsd refuses root itself for that.
std::string unprivilegedUser()
{
    for (const char* name : {"lp", "daemon", "nobody"})
        if (getpwnam(name))
            return name;
    return "nobody";
}

// The primary group of the account, so that the User and Group lines of the configuration belong
// together.
std::string groupOf(const std::string& user)
{
    if (const passwd* pw = getpwnam(user.c_str()))
        if (const group* gr = getgrgid(pw->pw_gid))
            return gr->gr_name;
    return "nogroup";
}

std::string rootGroup()
{
    if (const group* gr = getgrgid(0))
        return gr->gr_name;
    return "root";
}

}  // namespace

KVCupsTestServer::KVCupsTestServer(std::string extraCupsdConfiguration)
    : _extraConfiguration(std::move(extraCupsdConfiguration))
{
}

// The processes go before the folder, since they keep their configuration, sockets and logs in it.
KVCupsTestServer::~KVCupsTestServer()
{
    stop();
    _folder.reset();
}

bool KVCupsTestServer::isAvailable()
{
    for (const char* tool : {kCupsd, kLpadmin, kLp, kIppEvePrinter, kDbusDaemon})
        if (access(tool, X_OK) != 0)
            return false;
    return true;
}

// Returns false whatever the message, so that a failing step can record its reason and leave in
// one statement.
bool KVCupsTestServer::_fail(const std::string& message)
{
    _lastError = message;
    return false;
}

// Gives at most the last 3000 bytes, enough for the final messages without flooding a test report.
// A missing file gives an empty text.
std::string KVCupsTestServer::_logTail(const std::string& path) const
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    if (text.size() > 3000)
        text = text.substr(text.size() - 3000);
    return text;
}

std::string KVCupsTestServer::serverAddress() const
{
    return "127.0.0.1:" + std::to_string(_port);
}

// Valid only after start(), which sets the port and the root folder that these entries are made
// from.
std::vector<std::string> KVCupsTestServer::clientEnvironment() const
{
    // A private HOME keeps the user's own lpoptions and client.conf out.
    return {"CUPS_SERVER=" + serverAddress(), "HOME=" + _root + "/home"};
}

std::string KVCupsTestServer::controlFilePath(int jobId) const
{
    // The number is padded to at least five digits, as cupsd names its control files: job 7 gives
    // "/c00007" and job 123456 gives "/c123456".
    char name[32];
    std::snprintf(name, sizeof(name), "/c%05d", jobId);
    return spoolDirectory() + name;
}

// Only remembers the script; it is written out when start() makes the configuration, so a backend
// added while cupsd runs has no effect on that run. The script comes without its "#!" line, which
// is put in front when it is written.
void KVCupsTestServer::addBackend(const std::string& scheme, const std::string& script)
{
    _backends.emplace_back(scheme, script);
}

// A ServerBin of links to the system's folders, except that the backend
// folder is a real one: links to each system backend plus the test's own.
// cupsd (as root) refuses programs in folders others may write, so every
// folder here is 0755.
bool KVCupsTestServer::_writeServerBin()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Each start attempt builds the folder anew, so links of an earlier one must go first.
    // Removing a link leaves the system folder behind it alone.
    fs::remove_all(serverBin(), ec);
    fs::create_directories(serverBin() + "/backend", ec);
    if (ec)
        return _fail("cannot create " + serverBin() + ": " + ec.message());
    chmod(serverBin().c_str(), 0755);
    chmod((serverBin() + "/backend").c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(kSystemServerBin, ec)) {
        std::string name = entry.path().filename();
        // Left out because a link here would make the test's own backends land in the system's
        // folder; the loop below links its entries one by one instead.
        if (name == "backend")
            continue;
        fs::create_symlink(entry.path(), serverBin() + "/" + name, ec);
    }
    for (const auto& entry : fs::directory_iterator(std::string(kSystemServerBin) + "/backend", ec))
        fs::create_symlink(entry.path(), serverBin() + "/backend/" + entry.path().filename().string(), ec);
    for (const auto& [scheme, script] : _backends) {
        if (!writeFile(serverBin() + "/backend/" + scheme, "#!/bin/sh\n" + script, 0755))
            return _fail("cannot write the backend " + scheme);
    }
    return true;
}

// Called for each start attempt, because the Listen line has the port in it and every attempt
// picks a new one.
bool KVCupsTestServer::_writeConfiguration()
{
    namespace fs = std::filesystem;
    std::string user = unprivilegedUser();
    std::string group = groupOf(user);

    for (const char* sub : {"etc", "etc/ssl", "spool", "spool/tmp", "log", "cache", "state", "home", "bus"}) {
        std::error_code ec;
        fs::create_directories(_root + "/" + sub, ec);
        if (ec)
            return _fail("cannot create " + _root + "/" + sub + ": " + ec.message());
    }
    // cupsd (as root) hands files to its unprivileged helpers and repairs
    // the ownership of its folders itself; it only has to be able to reach
    // them through the top folder.
    chmod(_root.c_str(), 0755);
    // Only root can give the folder to the helpers' group. Mode 01770 lets that group create files
    // in it, while the sticky bit keeps its members from removing each other's.
    if (geteuid() == 0) {
        if (const passwd* pw = getpwnam(user.c_str())) {
            std::string temp = _root + "/spool/tmp";
            if (chown(temp.c_str(), 0, pw->pw_gid) != 0 || chmod(temp.c_str(), 01770) != 0)
                return _fail("cannot prepare " + temp + ": " + std::strerror(errno));
        }
    }

    // cupsd takes paths and accounts from this file and the serving rules from cupsd.conf below.
    // Each path that cupsd writes to is set here, or it would fall back to the machine's own
    // folders.
    std::ostringstream files;
    files << "ServerRoot " << serverRoot() << "\n"
          << "RequestRoot " << spoolDirectory() << "\n"
          << "TempDir " << _root << "/spool/tmp\n"
          << "CacheDir " << _root << "/cache\n"
          << "StateDir " << _root << "/state\n"
          << "ServerKeychain " << serverRoot() << "/ssl\n"
          << "CreateSelfSignedCerts no\n"
          << "ErrorLog " << errorLogPath() << "\n"
          << "AccessLog " << logDirectory() << "/access_log\n"
          << "PageLog " << logDirectory() << "/page_log\n"
          << "Printcap " << _root << "/state/printcap\n"
          << "SystemGroup " << rootGroup() << "\n"
          << "User " << user << "\n"
          << "Group " << group << "\n";
    // Without backends of the test's own there is no ServerBin line, and cupsd uses its built-in
    // folder.
    if (!_backends.empty()) {
        if (!_writeServerBin())
            return false;
        files << "ServerBin " << serverBin() << "\n";
    }

    // No authentication at all: the server is private to the test and
    // reachable only through the loopback address.
    std::ostringstream conf;
    // Browsing is off so that the queues are not announced on the network. A DirtyCleanInterval of
    // 0 makes cupsd write changed job files almost at once instead of after its usual delay, which
    // waitForControlFile() depends on.
    conf << "LogLevel warn\n"
         << "Listen 127.0.0.1:" << _port << "\n"
         << "Browsing No\n"
         << "BrowseLocalProtocols none\n"
         << "DefaultAuthType None\n"
         << "DirtyCleanInterval 0\n"
         << "WebInterface No\n"
         << "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
         << "<Location /admin>\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
         << "<Location /admin/conf>\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
         << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n"
         << "DefaultPolicy default\n";
    if (!_extraConfiguration.empty())
        conf << _extraConfiguration << "\n";

    if (!writeFile(cupsFilesConfPath(), files.str()) || !writeFile(cupsdConfPath(), conf.str()))
        return _fail("cannot write the configuration in " + serverRoot());
    return true;
}

bool KVCupsTestServer::start()
{
    // A second call while the server is up changes nothing: the port, configuration and queues
    // stay.
    if (_cupsd.isStarted())
        return true;
    if (!isAvailable())
        return _fail("cupsd, lpadmin, lp, ippeveprinter or dbus-daemon is not installed");
    // stop() keeps the folder, so a later start() finds the spool and logs of the earlier run and
    // only the configuration is written again.
    if (!_folder) {
        // In /tmp rather than TMPDIR, which a test may point into a folder
        // that cupsd's unprivileged helpers cannot enter.
        try {
            _folder = std::make_unique<KVTemporaryFolder>("kvcups-", "/tmp");
        } catch (const std::system_error& error) {
            return _fail(error.what());
        }
        _root = _folder->path();
    }

    // A port picked as free can be taken before cupsd binds it; try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        _port = KVFreeLoopbackPort();
        if (_port == 0)
            return _fail("no free loopback port");
        if (!_writeConfiguration())
            return false;
        if (!startLogged(_cupsd, {kCupsd, "-f", "-c", cupsdConfPath(), "-s", cupsFilesConfPath()},
                         logDirectory() + "/cupsd.out"))
            return _fail("cannot start cupsd: " + _cupsd.lastError());
        if (KVWaitForLoopbackPort(_port, _cupsd, 20.0)) {
            // Listening is not yet serving: ask it something once.
            auto deadline = Clock::now() + std::chrono::seconds(20);
            while (Clock::now() < deadline) {
                std::string output;
                // Both the exit status and the text must fit. A "scheduler is not running" does
                // not contain "is running", so it counts as a no and is asked again.
                if (runClient(kLpstat, {"-h", serverAddress(), "-r"}, &output, 10.0) == 0
                    && output.find("is running") != std::string::npos)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        // Read before the next attempt so that the message shows why this one failed. After the
        // third failure the last message stands.
        std::string diagnostics = _logTail(logDirectory() + "/cupsd.out") + _logTail(errorLogPath());
        _cupsd.stop();
        // The text stays even if a later attempt succeeds, so _lastError means something only
        // after a call has failed.
        _lastError = "cupsd did not come up on " + serverAddress() + ":\n" + diagnostics;
    }
    return false;
}

void KVCupsTestServer::stop()
{
    // The printers are clients of the bus, so the bus goes last. Stopping a process that was never
    // started does nothing, which makes this fit for a half-finished start too.
    for (auto& printer : _printers)
        printer.process.stop();
    _cupsd.stop();
    _bus.stop();
}

// Started with the first printer and shared by later ones; a server without printers runs no bus.
// Needs _root, so start() has to come first.
bool KVCupsTestServer::_startMessageBus()
{
    if (_bus.isStarted())
        return true;
    // ippeveprinter cannot run without a DNS-SD client, and that client
    // needs a system message bus; a private, empty bus keeps it from ever
    // reaching the machine's own service discovery.
    std::string socketPath = _root + "/bus/socket";
    // The bus refuses names and method calls that no policy allows, hence the long list of allow
    // rules. Clients find the bus only by the socket path in the test's folder.
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
        + socketPath
        + "</listen>\n  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n"
          "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
          "    <allow send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
          "    <allow send_type=\"method_return\"/>\n    <allow send_type=\"error\"/>\n"
          "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"signal\"/>\n"
          "    <allow receive_type=\"method_return\"/>\n    <allow receive_type=\"error\"/>\n"
          "  </policy>\n</busconfig>\n";
    std::string configPath = _root + "/bus/bus.conf";
    if (!writeFile(configPath, config))
        return _fail("cannot write " + configPath);
    std::string outPath = logDirectory() + "/bus.out";
    // With "--nofork" the daemon stays the very process that was started, so stop() and hasEnded()
    // act on it and not on a parent that has already left.
    if (!startLogged(_bus, {kDbusDaemon, "--config-file=" + configPath, "--nofork", "--nopidfile"}, outPath))
        return _fail("cannot start dbus-daemon: " + _bus.lastError());
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (access(socketPath.c_str(), F_OK) == 0)
            return true;
        // Noticing an early end here saves waiting out the ten seconds. The stop() clears the
        // process id, so that a later call starts a new bus instead of taking this one for
        // running.
        if (_bus.hasEnded()) {
            _bus.stop();
            return _fail("dbus-daemon ended at once:\n" + _logTail(outPath));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    _bus.stop();
    return _fail("dbus-daemon did not create its socket");
}

// Works in two halves: first the printer process has to listen, then lpadmin makes a queue of the
// same name that points to it. The name also goes into folder and log names, so it must be usable
// as part of a file name.
bool KVCupsTestServer::addIppEvePrinter(const std::string& name)
{
    if (!_cupsd.isStarted())
        return _fail("the server is not running");
    if (!_startMessageBus())
        return false;

    std::string spool = _root + "/printer-" + name;
    std::string keys = _root + "/printer-" + name + "-ssl";
    std::error_code ec;
    std::filesystem::create_directories(spool, ec);
    std::filesystem::create_directories(keys, ec);

    Printer printer;
    printer.name = name;
    // A printer that does not listen is stopped, which makes isStarted() false and gives the next
    // round a new port. One that cannot be executed at all ends the call, since another port would
    // not help.
    for (int attempt = 0; attempt < 3 && !printer.process.isStarted(); ++attempt) {
        printer.port = KVFreeLoopbackPort();
        std::string outPath = logDirectory() + "/printer-" + name + ".out";
        // "-n localhost" binds 127.0.0.1 and ::1 only; "-r off" registers no
        // DNS-SD service.
        if (!startLogged(printer.process,
                         {kIppEvePrinter, "-p", std::to_string(printer.port), "-n", "localhost", "-r", "off", "-d",
                          spool, "-K", keys, "-f", "application/pdf,image/jpeg,image/pwg-raster,text/plain", "-M",
                          "Test", "-m", "Test Printer", name},
                         outPath,
                         {"HOME=" + _root + "/home", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + _root + "/bus/socket"}))
            return _fail("cannot start ippeveprinter: " + printer.process.lastError());
        if (!KVWaitForLoopbackPort(printer.port, printer.process, 20.0)) {
            _lastError = "ippeveprinter did not come up:\n" + _logTail(outPath);
            printer.process.stop();
        }
    }
    // All three attempts failed, and _lastError already has the output of the last one.
    if (!printer.process.isStarted())
        return false;
    // Copied now because the printer is moved away on the next line.
    const int port = printer.port;
    // Kept before lpadmin runs, so that stop() ends the printer process even when making the queue
    // fails.
    _printers.push_back(std::move(printer));

    std::string output;
    // With "everywhere" lpadmin asks the printer itself for its abilities, so the printer must
    // already answer, and the time limit is generous.
    int status = runClient(kLpadmin,
                           {"-h", serverAddress(), "-p", name, "-E", "-v",
                            "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print", "-m", "everywhere"},
                           &output, 90.0);
    if (status != 0)
        return _fail("lpadmin failed (" + std::to_string(status) + "): " + output + "\n" + _logTail(errorLogPath()));
    return true;
}

std::optional<int> KVCupsTestServer::submitHeldJob(const std::string& queue, const std::vector<std::string>& files,
                                                   const std::vector<std::string>& options, const std::string& title)
{
    // A held job is not sent to the printer, so its files stay in the spool for the test to look
    // at.
    std::vector<std::string> arguments = {"-h", serverAddress(), "-H", "hold", "-d", queue};
    if (!title.empty()) {
        arguments.push_back("-t");
        arguments.push_back(title);
    }
    for (const auto& option : options) {
        arguments.push_back("-o");
        arguments.push_back(option);
    }
    arguments.insert(arguments.end(), files.begin(), files.end());
    std::string output;
    int status = runClient(kLp, arguments, &output, 60.0);
    std::smatch match;
    // The greedy ".*-" runs to the last dash that has digits after it, so a dash in the queue name
    // does no harm: "request id is my-queue-42 (1 file(s))" gives 42.
    std::regex pattern("request id is .*-([0-9]+)");
    if (status != 0 || !std::regex_search(output, match, pattern)) {
        _fail("lp failed (" + std::to_string(status) + "): " + output);
        return std::nullopt;
    }
    return std::stoi(match[1].str());
}

// Returns the exit status, 128 plus the signal that ended the tool, or -1 when it could not be
// started or ran out of time. Errors are mixed into *output, so the failure messages of the
// callers can quote them.
int KVCupsTestServer::runClient(const std::string& path, const std::vector<std::string>& arguments,
                                std::string* output, double timeoutSeconds) const
{
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = KVChildProcess::run(
        argv, {.environment = clientEnvironment(), .errorIntoOutput = true, .deathSignal = SIGTERM}, timeoutSeconds);
    if (output)
        *output = result.output;
    return result.status;
}

std::optional<std::string> KVCupsTestServer::waitForControlFile(int jobId, double timeoutSeconds) const
{
    std::string path = controlFilePath(jobId);
    auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // Looks at least once, even with a time limit of zero.
    do {
        struct stat st;
        // The file can exist before anything is in it, so an empty one counts as not yet there.
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0)
            return path;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return std::nullopt;
}

std::optional<int> KVCupsTestServer::printerPort(const std::string& name) const
{
    for (const auto& printer : _printers)
        if (printer.name == name)
            return printer.port;
    return std::nullopt;
}

// The same address that lpadmin was given for the queue, for tests that talk to the printer
// without going through cupsd. Empty for a name that was never added.
std::optional<std::string> KVCupsTestServer::printerURI(const std::string& name) const
{
    if (auto port = printerPort(name))
        return "ipp://127.0.0.1:" + std::to_string(*port) + "/ipp/print";
    return std::nullopt;
}
