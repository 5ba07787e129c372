/*
 * Runs a real avahi-daemon in its own network and mount namespaces, next to a private D-Bus bus,
 * for DNS-SD tests. Starting checks the prerequisites, brings up the bus, writes the configuration
 * and service files to a temporary folder, launches the daemon through unshare and a shell script,
 * and then follows its log until it is up. Publishing and withdrawing change a file in that folder
 * and wait for one more matching log line. The bus serves the whole process and stays up across
 * daemon restarts, while folder and daemon belong to one object. Failures come back as false with
 * a text in _error.
 */
#include "KVAvahiTestDaemon.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "GWTask.h"
#include "KVTestFiles.h"

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kDBusDaemon = "/usr/bin/dbus-daemon";
// The namespace script spells out this path again, so the two have to change together.
constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";

// Escapes text for use between tags in one pass, so an ampersand it has inserted is not escaped
// again. Quotes are left alone, which makes the result unfit for attribute values.
std::string escapeXML(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The searched text must not be
// empty, because the search would then never advance.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// Returns empty text when the tests can run. The cheap checks come first and a real attempt to
// create namespaces comes last, since even root may be denied that, for example in a container.
std::string computeSkipReason()
{
    if (geteuid() != 0) {
        return "DNS-SD tests need root for network and mount namespaces";
    }
    // ip and sh are not launched by name from here but are needed by the namespace script.
    for (const char* tool : {kUnshare, kDBusDaemon, kAvahiDaemon, "/usr/sbin/ip", "/bin/sh"}) {
        if (access(tool, X_OK) != 0) {
            return std::string("DNS-SD tests need ") + tool;
        }
    }
    // The script mounts the test's service folder over this one, and a bind mount needs an
    // existing target.
    if (access("/etc/avahi/services", F_OK) != 0) {
        return "DNS-SD tests need /etc/avahi/services (the avahi-daemon package)";
    }
    // Stays at -1 if unshare cannot be launched, so that case and a nonzero exit share the branch
    // below.
    int status = -1;
    try {
        GWTask::outputOf(kUnshare, {"--net", "--mount", "/bin/true"}, &status);
    } catch (const GWTaskLaunchError&) {
    }
    if (status != 0) {
        return "network namespaces cannot be created here";
    }
    return {};
}

// The process-wide private bus; its address is fixed for the process.
class PrivateBus {
public:
    // Built on first use and destroyed at process exit, where the destructor ends the bus.
    static PrivateBus& shared()
    {
        static PrivateBus bus;
        return bus;
    }

    // Returns at once while the bus is running, and otherwise starts it or starts it again. The
    // folder, address and configuration are made only the first time, so a restarted bus listens
    // where the process already expects it. The error pointer is written without a check and must
    // not be null.
    bool ensureRunning(std::string* error)
    {
        if (_task && _task->isRunning()) {
            return true;
        }
        if (!_folder) {
            _folder = std::make_unique<KVTemporaryFolder>("kvbus-");
            _socket = *_folder / "system_bus_socket";
            // Set before the first bus client of the process reads it.
            setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + _socket).c_str(), 1);
            _folder->write("system.conf",
                           "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>system</type>\n"
                           "  <listen>unix:path=" + escapeXML(_socket) + "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow user=\"*\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n");
        }
        // A bus that died can leave its socket file behind, and the loop below would take that
        // file as a sign that the new bus is ready.
        unlink(_socket.c_str());
        // With --nofork the bus stays the direct child, so isRunning and terminate act on the bus
        // itself.
        _task = std::make_unique<GWTask>(kDBusDaemon, std::vector<std::string>{"--config-file=" + (*_folder / "system.conf"),
                                                                               "--nofork", "--nopidfile", "--nosyslog"});
        _task->setStandardOutput(GWTask::Output::Null);
        _task->setStandardError(GWTask::Output::Null);
        try {
            _task->launch();
        } catch (const GWTaskLaunchError& e) {
            *error = std::string("dbus-daemon did not start: ") + e.what();
            _task.reset();
            return false;
        }
        // 200 rounds of 50 ms allow about 10 seconds; the loop gives up early if the bus has
        // exited.
        for (int i = 0; i < 200; ++i) {
            struct stat st;
            if (stat(_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                return true;
            }
            if (!_task->isRunning()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        *error = "the private bus did not come up";
        _task->terminate(2.0);
        _task.reset();
        return false;
    }

    ~PrivateBus()
    {
        if (_task) {
            _task->terminate(2.0);
        }
    }

private:
    // Declared before the task and so destroyed after it: the folder outlasts the bus that uses
    // it.
    std::unique_ptr<KVTemporaryFolder> _folder;
    std::string _socket;
    std::unique_ptr<GWTask> _task;
};

// The check launches a process, so its result is kept for the rest of the run.
const std::string& skipReasonOnce()
{
    static const std::string reason = computeSkipReason();
    return reason;
}

// Runs inside the new namespaces, then becomes avahi-daemon.
constexpr const char* kNamespaceScript = R"(set -e
ip link set lo up
# A fresh link's IPv6 address would stay tentative (and unannounced) for a
# while after the daemon has already published over IPv4.
echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad
echo 0 >/proc/sys/net/ipv6/conf/all/accept_dad
ip link add kv0 type veth peer name kv1
ip link set kv1 up
ip link set kv0 up
ip addr add 198.51.100.10/24 dev kv0
mount -t tmpfs tmpfs /run
mount --bind "$1/services" /etc/avahi/services
exec /usr/sbin/avahi-daemon --no-chroot --no-drop-root --no-rlimits --no-proc-title -f "$1/avahi-daemon.conf" >"$1/avahi.log" 2>&1
)";

}  // namespace

KVAvahiTestDaemon::KVAvahiTestDaemon(std::vector<KVAvahiTestService> services, std::vector<std::string> browseDomains)
    : _services(std::move(services)), _browseDomains(std::move(browseDomains))
{
}

// Ends the daemon before the members go, while its folder still exists.
KVAvahiTestDaemon::~KVAvahiTestDaemon()
{
    stop();
}

const std::string& KVAvahiTestDaemon::skipReason() const
{
    return skipReasonOnce();
}

// Accepts a null pointer from callers that do not want the message, and hands on a local string in
// its place.
bool KVAvahiTestDaemon::startBus(std::string* error)
{
    std::string ignored;
    return PrivateBus::shared().ensureRunning(error ? error : &ignored);
}

// Can be called again to restart with the current service list. The bus has to be up before the
// daemon, which inherits its address through the environment. Each start gets a new folder and
// thus an empty log, so the counts of log lines begin at zero.
bool KVAvahiTestDaemon::start()
{
    if (!skipReason().empty()) {
        _error = skipReason();
        return false;
    }
    if (!startBus(&_error)) {
        return false;
    }
    // The old daemon has to end before its folder is replaced, since its configuration and mounted
    // services are in there.
    stop();
    _folder = std::make_unique<KVTemporaryFolder>("kvavahi-");
    std::string domains;
    for (const auto& domain : _browseDomains) {
        domains += (domains.empty() ? "" : ",") + domain;
    }
    // The interface name must match the one the namespace script creates. The browse-domains line
    // is left out when no domains are given; two domains a and b are written as "a,b".
    _folder->write("avahi-daemon.conf", "[server]\n"
                                        "host-name=kvsurvey\n"
                                        "domain-name=local\n"
                                        "use-ipv4=yes\n"
                                        "use-ipv6=yes\n"
                                        "allow-interfaces=kv0\n"
                                        "enable-dbus=yes\n" +
                                            (domains.empty() ? std::string() : "browse-domains=" + domains + "\n") +
                                            "[wide-area]\n"
                                            "enable-wide-area=no\n"
                                            "[publish]\n"
                                            "publish-hinfo=no\n"
                                            "publish-workstation=no\n");
    // Needed even with no services: the script mounts this folder, and set -e would end it if the
    // mount failed.
    mkdir((*_folder / "services").c_str(), 0755);
    for (const auto& service : _services) {
        _writeService(service);
    }
    // The "sh" after the script fills $0, which makes the folder path $1. Private propagation
    // keeps the script's mounts out of the host. unshare and the shell each replace themselves by
    // exec, so the task's process id is that of avahi-daemon and signals reach it directly.
    _daemon = std::make_unique<GWTask>(kUnshare, std::vector<std::string>{"--net", "--mount", "--propagation", "private",
                                                                          "/bin/sh", "-c", kNamespaceScript, "sh",
                                                                          _folder->path()});
    _daemon->setStandardOutput(GWTask::Output::Null);
    try {
        _daemon->launch();
    } catch (const GWTaskLaunchError& e) {
        _error = std::string("avahi-daemon did not start: ") + e.what();
        _daemon.reset();
        return false;
    }
    // Up once it has announced its host over both protocols.
    if (!_waitForLog("Server startup complete", 1, 30) || !_waitForLog("Registering new address record for fe80:", 1, 30)) {
        _error = "avahi-daemon did not come up: " + log();
        stop();
        return false;
    }
    // One line is expected for each service. With no services the wanted count is 0 and the wait
    // succeeds on its first look.
    if (!_waitForLog("successfully established", _services.size(), 30)) {
        _error = "avahi-daemon did not publish every service: " + log();
        stop();
        return false;
    }
    return true;
}

// Does nothing when no daemon is held, so repeated calls are fine. The folder is kept, and the log
// can still be read afterwards.
void KVAvahiTestDaemon::stop()
{
    if (_daemon) {
        _daemon->terminate(5.0);
        _daemon.reset();
    }
}

// Reads the whole file again on each call; before the first start there is no folder and the
// result is empty.
std::string KVAvahiTestDaemon::log() const
{
    return _folder ? KVReadFile(*_folder / "avahi.log") : std::string();
}

// Replaces each byte that is not a letter or digit, so "My Printer" is stored as
// My_Printer.service. Names must still differ after that: "a b" and "a-b" lead to the same file.
// Needs the folder made by start().
std::string KVAvahiTestDaemon::_serviceFile(const std::string& name) const
{
    std::string file;
    // unsigned because isalnum is undefined for negative values, which bytes above 127 would have
    // as signed char.
    for (unsigned char c : name) {
        file += std::isalnum(c) ? static_cast<char>(c) : '_';
    }
    return *_folder / ("services/" + file + ".service");
}

void KVAvahiTestDaemon::_writeService(const KVAvahiTestService& service)
{
    std::string xml = "<?xml version=\"1.0\" standalone='no'?>\n"
                      "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
                      "<service-group>\n"
                      "  <name>" + escapeXML(service.name) + "</name>\n"
                      "  <service>\n"
                      "    <type>" + escapeXML(service.type) + "</type>\n";
    for (const auto& subtype : service.subtypes) {
        // A subtype _color of type _ipp._tcp becomes _color._sub._ipp._tcp.
        xml += "    <subtype>" + escapeXML(subtype) + "._sub." + escapeXML(service.type) + "</subtype>\n";
    }
    xml += "    <port>" + std::to_string(service.port) + "</port>\n";
    for (const auto& txt : service.txt) {
        xml += "    <txt-record>" + escapeXML(txt) + "</txt-record>\n";
    }
    xml += "  </service>\n</service-group>\n";
    KVWriteFile(_serviceFile(service.name), xml);
}

// Polls until the log holds the text at least count times in total, not count new times. The
// steady clock keeps the limit unaffected by changes to the system time.
bool KVAvahiTestDaemon::_waitForLog(const std::string& text, size_t count, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Looked at before the check on the process, so a line already written counts even if the
        // daemon has since exited.
        if (occurrences(log(), text) >= count) {
            return true;
        }
        // A daemon that has ended will write nothing more, so the rest of the time is not waited
        // out.
        if (!_daemon || !_daemon->isRunning()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool KVAvahiTestDaemon::_changeAndWait(const std::function<void()>& change, const std::string& text)
{
    if (!_daemon || !_daemon->isRunning()) {
        _error = "avahi-daemon is not running";
        return false;
    }
    // Counted before the change. Counting afterwards could include the daemon's answer already,
    // and the wait for one more would run into its limit. With 2 earlier matches, the third one
    // ends the wait.
    size_t before = occurrences(log(), text);
    change();
    // The daemon watches its service folder; the signal is for a kernel
    // without file notifications.
    kill(_daemon->processIdentifier(), SIGHUP);
    if (!_waitForLog(text, before + 1, 30)) {
        _error = "avahi-daemon did not take the change: " + log();
        return false;
    }
    return true;
}

bool KVAvahiTestDaemon::publish(const KVAvahiTestService& service)
{
    // Remembered before the daemon has answered, so a later start() publishes the service again
    // even if this wait fails.
    _services.push_back(service);
    return _changeAndWait([&] { _writeService(service); }, "successfully established");
}

bool KVAvahiTestDaemon::withdraw(const std::string& name)
{
    // Taken off the list as well, or the next start() would write the file again. Every entry with
    // this name goes, in line with the single file that the name maps to.
    std::erase_if(_services, [&](const KVAvahiTestService& s) { return s.name == name; });
    return _changeAndWait([&] { unlink(_serviceFile(name).c_str()); }, "vanished, removing services");
}
