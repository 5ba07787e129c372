#include "GWPlatformPaths.h"

#include "GWUsers.h"

#include <array>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read below the system root when one is set.
constexpr const char* kCupsConfigDirectory = "/etc/cups";
constexpr const char* kCupsPrintersConf = "/etc/cups/printers.conf";
constexpr const char* kCupsdConf = "/etc/cups/cupsd.conf";
constexpr const char* kCupsPPDDirectory = "/etc/cups/ppd";
constexpr const char* kCupsSpoolDirectory = "/var/spool/cups";
constexpr const char* kCupsLogDirectory = "/var/log/cups";
constexpr const char* kCupsBrowsedConf = "/etc/cups/cups-browsed.conf";
constexpr const char* kCrashReportDirectory = "/var/crash";
constexpr const char* kSystemLogFiles[] = {"/var/log/syslog", "/var/log/messages"};
// GWOSRelease::systemRelease takes the first of these it can read, so the order decides which file
// wins.
constexpr const char* kOSReleasePaths[] = {"/etc/os-release", "/usr/lib/os-release"};
constexpr const char* kDhclientLeaseDirectory = "/var/lib/dhcp";

// Written by this program, or live kernel and network state: never rerooted.
constexpr const char* kSystemLogRoot = "/var/log";
constexpr const char* kSystemDataRoot = "/var/lib";
constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kResolvedResolvConf = "/run/systemd/resolve/resolv.conf";
constexpr const char* kProcNetRoute = "/proc/net/route";
constexpr const char* kNetworkInterfaceDirectory = "/sys/class/net";
constexpr const char* kNetworkdLeaseDirectory = "/run/systemd/netif/leases";
constexpr const char* kPowerStateFile = "/sys/power/state";
constexpr const char* kMemorySleepFile = "/sys/power/mem_sleep";
constexpr const char* kDMIProductName = "/sys/devices/virtual/dmi/id/product_name";
constexpr const char* kProcSelfExe = "/proc/self/exe";
constexpr const char* kSystemdRunDirectory = "/run/systemd/system";
constexpr const char* kJournalDirectories[] = {"/run/log/journal", "/var/log/journal"};

// Relative to a home folder.
constexpr const char* kUserConfigDirectory = ".config";
constexpr const char* kUserDataDirectory = ".local/share";
// This folder and .config serve twice: as the default for an XDG variable and as a fixed place
// below whatever home a caller passes.
constexpr const char* kUserStateDirectory = ".local/state";
constexpr const char* kUserLogDirectory = "log";
constexpr const char* kUserDiagnosticReports = "DiagnosticReports";

// Tools run from the real system. Each is looked for at a fixed list of
// absolute paths, in order; PATH is never consulted.
constexpr const char* kStandardToolDirectories[] = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};

// The name is both the key for toolPath by name and the file name appended to each standard
// directory, so it must match the installed file exactly.
struct ToolEntry {
    GWPlatformPaths::Tool tool;
    const char* name;
    // When set, the only place the tool is accepted.
    const char* fixedPath;
};

constexpr ToolEntry kTools[] = {
    {GWPlatformPaths::Tool::Zip, "zip", "/usr/bin/zip"},
    {GWPlatformPaths::Tool::Lshw, "lshw", nullptr},
    {GWPlatformPaths::Tool::Nft, "nft", nullptr},
    {GWPlatformPaths::Tool::SystemdInhibit, "systemd-inhibit", nullptr},
    {GWPlatformPaths::Tool::Cat, "cat", nullptr},
    {GWPlatformPaths::Tool::Resolvectl, "resolvectl", nullptr},
    {GWPlatformPaths::Tool::Ip, "ip", nullptr},
    {GWPlatformPaths::Tool::Ps, "ps", nullptr},
    {GWPlatformPaths::Tool::Journalctl, "journalctl", nullptr},
    {GWPlatformPaths::Tool::Ping, "ping", "/usr/bin/ping"},
    {GWPlatformPaths::Tool::Arp, "arp", "/usr/sbin/arp"},
    {GWPlatformPaths::Tool::Nmcli, "nmcli", nullptr},
    {GWPlatformPaths::Tool::Dig, "dig", "/usr/bin/dig"},
    {GWPlatformPaths::Tool::Iw, "iw", nullptr},
    {GWPlatformPaths::Tool::Cupsctl, "cupsctl", nullptr},
    {GWPlatformPaths::Tool::Systemctl, "systemctl", nullptr},
    {GWPlatformPaths::Tool::Gzip, "gzip", nullptr},
    {GWPlatformPaths::Tool::Pkexec, "pkexec", nullptr},
    {GWPlatformPaths::Tool::DbusSend, "dbus-send", nullptr},
    {GWPlatformPaths::Tool::XdgOpen, "xdg-open", nullptr},
    {GWPlatformPaths::Tool::Lpstat, "lpstat", nullptr},
    {GWPlatformPaths::Tool::AvahiBrowse, "avahi-browse", nullptr},
    {GWPlatformPaths::Tool::DpkgQuery, "dpkg-query", nullptr},
};

// The commands whose standard output the program collects. An argument list
// ends at its first null slot.
struct CommandEntry {
    GWPlatformPaths::Tool tool;
    // Slots without an initializer are null. The longest list, for PackageVersions, fills six of
    // the eight; a list that filled all eight would have no null, and the loop in command would
    // then end at the array's bound.
    std::array<const char*, 8> arguments;
};

struct OutputEntry {
    GWPlatformPaths::SystemOutput output;
    CommandEntry command;
    // When set, the command is given only while this file exists (it shows
    // that the command's service runs) and its tool is installed; otherwise
    // the fall-back is.
    const char* serviceFile = nullptr;
    // Also switches the service test on: command looks at serviceFile only in a row that has a
    // fall-back, so a serviceFile alone has no effect.
    std::optional<CommandEntry> fallback{};
};

// dpkg-query's line for each package; the collector reads the status field.
constexpr const char* kPackageVersionFormat = "${Package}\t${Version}\t${db:Status-Status}\n";

using Output = GWPlatformPaths::SystemOutput;
using Tool = GWPlatformPaths::Tool;

// The caller's operands are appended straight after these arguments, so an option that waits for
// its value has to stay last: in the RouterHardwareAddress row the first operand becomes the
// interface of "-i". DNSConfiguration is the one row with a service file and a fall-back.
constexpr OutputEntry kOutputs[] = {
    {Output::HardwareProfile, {Tool::Lshw, {"-xml"}}},
    {Output::FirewallRules, {Tool::Nft, {"list", "ruleset"}}},
    {Output::PowerSettings, {Tool::SystemdInhibit, {"--list", "--no-pager"}}},
    {Output::PowerCapabilities, {Tool::Cat, {kPowerStateFile, kMemorySleepFile}}},
    {Output::DNSConfiguration, {Tool::Resolvectl, {"status"}}, kResolvedResolvConf,
     CommandEntry{Tool::Cat, {kResolvConf}}},
    {Output::InterfaceConfiguration, {Tool::Ip, {"address", "show"}}},
    {Output::SchedulerStatus, {Tool::Lpstat, {"-t"}}},
    {Output::PrinterDescriptions, {Tool::Lpstat, {"-l", "-p"}}},
    {Output::AnnouncedServices, {Tool::AvahiBrowse, {"-a", "-r", "-t", "-p"}}},
    {Output::SchedulerJournal, {Tool::Journalctl, {"-u", "cups", "-b", "--no-pager"}}},
    {Output::PackageVersions,
     {Tool::DpkgQuery, {"-W", "-f", kPackageVersionFormat, "cups", "cups-filters", "avahi-daemon"}}},
    {Output::Processes, {Tool::Ps, {"-ax"}}},
    {Output::SystemJournal, {Tool::Journalctl, {"-b", "--no-pager"}}},
    {Output::RouterReachability, {Tool::Ping, {"-n", "-c", "1", "-W", "2"}}},
    {Output::RouterHardwareAddress, {Tool::Arp, {"-n", "-a", "-i"}}},
    {Output::DNSAnswers, {Tool::Dig, {"+time=1", "+tries=2"}}},
};

struct SchedulerControlEntry {
    GWPlatformPaths::SchedulerControl control;
    CommandEntry command;
};

using Control = GWPlatformPaths::SchedulerControl;

constexpr SchedulerControlEntry kSchedulerControls[] = {
    {Control::DebugLoggingOn, {Tool::Cupsctl, {"--debug-logging"}}},
    {Control::DebugLoggingOff, {Tool::Cupsctl, {"--no-debug-logging"}}},
    {Control::Settings, {Tool::Cupsctl, {}}},
    {Control::Restart, {Tool::Systemctl, {"try-restart", "cups.service"}}},
};

// The line of cupsctl's settings that tells the debug logging; libcups
// writes any debug level as 1.
constexpr std::string_view kDebugLoggingSetting = "_debug_logging=";

// command() finds an output's entry by its value: the table lists every
// output, in the order of the enum.
constexpr bool outputsInOrder()
{
    // Row i must carry the enumerator with value i. The length test below takes DNSAnswers as the
    // last enumerator, so an output added after it has to take its place there for the check to
    // cover the whole enum.
    for (size_t i = 0; i < std::size(kOutputs); ++i) {
        if (static_cast<size_t>(kOutputs[i].output) != i) {
            return false;
        }
    }
    return std::size(kOutputs) == static_cast<size_t>(Output::DNSAnswers) + 1;
}
// Turns a misplaced row into a build error. Otherwise swapping the rows of Processes and
// SystemJournal, say, would silently run journalctl for a caller that wants ps.
static_assert(outputsInOrder());

GWPlatformPaths::Command commandFrom(const CommandEntry& entry)
{
    GWPlatformPaths::Command command{entry.tool, {}};
    for (const char* argument : entry.arguments) {
        if (argument == nullptr) {
            break;
        }
        command.arguments.emplace_back(argument);
    }
    return command;
}

std::optional<std::string> environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset. Callers depend on this: xdgHome calls front() on
    // the value and systemRoot calls back(), which need at least one character.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string joined(const std::string& folder, std::string_view component)
{
    // Without a folder the component stays relative instead of turning into a path at the root: ""
    // and ".config" give ".config". One trailing "/" on the folder is reused, so "/" and "x" give
    // "/x".
    if (folder.empty()) {
        return std::string(component);
    }
    if (folder.back() == '/') {
        return folder + std::string(component);
    }
    return folder + "/" + std::string(component);
}

bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    // stat follows links, so a tool installed as a link to its program is accepted. The
    // regular-file test is needed because X_OK also succeeds for a folder that may be searched.
    // access judges by the real user ID, not the effective one.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> lookUp(const ToolEntry& entry)
{
    // A fixed path is final: when zip is missing from /usr/bin, a copy in /bin is not considered.
    if (entry.fixedPath != nullptr) {
        if (isExecutableFile(entry.fixedPath)) {
            return std::string(entry.fixedPath);
        }
        return std::nullopt;
    }
    // The first executable match wins, so /usr/bin hides a tool of the same name in /sbin.
    for (const char* directory : kStandardToolDirectories) {
        std::string candidate = joined(directory, entry.name);
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// An absolute value is returned as it stands and home is ignored: XDG_CONFIG_HOME=/data/conf gives
// /data/conf, while "conf" or an empty value gives <home>/.config. The variable belongs to this
// process, so the result suits only its own user; for other homes there are functions such as
// userPreferenceFile, which read no environment.
std::string xdgHome(const char* variable, const std::string& home, const char* fallback)
{
    // The base directory rules ignore a relative value.
    if (std::optional<std::string> value = environmentValue(variable); value && value->front() == '/') {
        return *value;
    }
    return joined(home, fallback);
}

}  // namespace

std::optional<std::string> GWPlatformPaths::systemRoot()
{
    std::optional<std::string> root = environmentValue("KESTROVA_SYSROOT");
    if (!root) {
        return std::nullopt;
    }
    // "/tree//" becomes "/tree". The size test keeps one character, so a value of slashes alone
    // ends as "/" and is caught below.
    while (root->size() > 1 && root->back() == '/') {
        root->pop_back();
    }
    // Treated as no root at all, since systemPath would otherwise turn /etc/cups into //etc/cups.
    if (*root == "/") {
        return std::nullopt;
    }
    return root;
}

std::optional<std::string> GWPlatformPaths::networkStatePath()
{
    return environmentValue("KESTROVA_NETWORK_STATE");
}

std::string GWPlatformPaths::systemPath(std::string_view path)
{
    std::optional<std::string> root = systemRoot();
    if (!root || path.empty() || path.front() != '/') {
        return std::string(path);
    }
    // Plain joining is enough because the root has lost its trailing "/" and the path starts with
    // one: /tree and /etc/cups give /tree/etc/cups. Pass each path through only once; a second
    // pass would give /tree/tree/etc/cups.
    return *root + std::string(path);
}

std::string GWPlatformPaths::cupsConfigDirectory() { return systemPath(kCupsConfigDirectory); }
std::string GWPlatformPaths::cupsPrintersConf() { return systemPath(kCupsPrintersConf); }
std::string GWPlatformPaths::cupsdConf() { return systemPath(kCupsdConf); }
std::string GWPlatformPaths::cupsPPDDirectory() { return systemPath(kCupsPPDDirectory); }
std::string GWPlatformPaths::cupsSpoolDirectory() { return systemPath(kCupsSpoolDirectory); }
std::string GWPlatformPaths::cupsLogDirectory() { return systemPath(kCupsLogDirectory); }
std::string GWPlatformPaths::cupsBrowsedConf() { return systemPath(kCupsBrowsedConf); }
std::string GWPlatformPaths::crashReportDirectory() { return systemPath(kCrashReportDirectory); }

std::vector<std::string> GWPlatformPaths::systemLogFiles()
{
    // Lists both candidates whether or not they exist, so the caller has to cope with a missing
    // one.
    std::vector<std::string> paths;
    for (const char* path : kSystemLogFiles) {
        paths.push_back(systemPath(path));
    }
    return paths;
}

std::vector<std::string> GWPlatformPaths::osReleasePaths()
{
    std::vector<std::string> paths;
    for (const char* path : kOSReleasePaths) {
        paths.push_back(systemPath(path));
    }
    return paths;
}

std::string GWPlatformPaths::systemLogRoot() { return kSystemLogRoot; }
std::string GWPlatformPaths::systemDataRoot() { return kSystemDataRoot; }

std::string GWPlatformPaths::resolvConf() { return kResolvConf; }
std::string GWPlatformPaths::resolvedResolvConf() { return kResolvedResolvConf; }
std::string GWPlatformPaths::procNetRoute() { return kProcNetRoute; }
std::string GWPlatformPaths::networkInterfaceDirectory() { return kNetworkInterfaceDirectory; }
std::string GWPlatformPaths::networkdLeaseDirectory() { return kNetworkdLeaseDirectory; }
std::string GWPlatformPaths::dhclientLeaseDirectory() { return systemPath(kDhclientLeaseDirectory); }

std::string GWPlatformPaths::dmiProductName() { return kDMIProductName; }
std::string GWPlatformPaths::procSelfExe() { return kProcSelfExe; }

std::string GWPlatformPaths::procCommFile(pid_t pid)
{
    // Built without looking whether the process exists; it may also end before the file is opened,
    // so a failed open is a normal outcome.
    return "/proc/" + std::to_string(pid) + "/comm";
}

bool GWPlatformPaths::systemJournalExists()
{
    // journald keeps a volatile journal below /run and a persistent one below /var/log; either is
    // enough. stat follows links, so a journal folder that is linked to another disk still counts.
    for (const char* folder : kJournalDirectories) {
        struct stat st {};
        if (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) {
            return true;
        }
    }
    return false;
}

bool GWPlatformPaths::isSystemdRunning()
{
    struct stat st {};
    // lstat does not follow links, so a link in this place does not count, unlike in
    // systemJournalExists.
    return ::lstat(kSystemdRunDirectory, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string GWPlatformPaths::userPreferenceFile(const std::string& home, const std::string& domain)
{
    // Avoids xdgConfigHome because home may belong to another account, to which this process's XDG
    // variables do not apply. The domain "org.example.app" gives
    // <home>/.config/org.example.app.plist.
    return joined(joined(home, kUserConfigDirectory), domain + ".plist");
}

std::string GWPlatformPaths::userLogDirectory(const std::string& home, const std::string& name)
{
    return joined(joined(joined(home, kUserStateDirectory), kUserLogDirectory), name);
}

std::string GWPlatformPaths::userDiagnosticReportsDirectory(const std::string& home)
{
    return joined(joined(home, kUserStateDirectory), kUserDiagnosticReports);
}

std::string GWPlatformPaths::xdgConfigHome(const std::string& home)
{
    return xdgHome("XDG_CONFIG_HOME", home, kUserConfigDirectory);
}

std::string GWPlatformPaths::xdgDataHome(const std::string& home)
{
    return xdgHome("XDG_DATA_HOME", home, kUserDataDirectory);
}

std::string GWPlatformPaths::xdgStateHome(const std::string& home)
{
    return xdgHome("XDG_STATE_HOME", home, kUserStateDirectory);
}

std::optional<std::string> GWPlatformPaths::homeDirectoryForUserName(const std::string& name)
{
    std::optional<std::string> home = GWHomeDirectoryForUserName(name);
    if (!home) {
        return std::nullopt;
    }
    // The account lookup gives the home as the running system knows it, such as /home/user, which
    // becomes /tree/home/user under a root of /tree. The result is already rerooted and must not
    // go through systemPath again.
    return systemPath(*home);
}

std::optional<std::string> GWPlatformPaths::homeDirectoryForUserID(uid_t uid)
{
    std::optional<std::string> home = GWHomeDirectoryForUserID(uid);
    if (!home) {
        return std::nullopt;
    }
    return systemPath(*home);
}

std::optional<std::string> GWPlatformPaths::toolPath(Tool tool)
{
    for (const ToolEntry& entry : kTools) {
        if (entry.tool == tool) {
            return lookUp(entry);
        }
    }
    return std::nullopt;
}

std::optional<std::string> GWPlatformPaths::toolPath(std::string_view name)
{
    // The whole name has to match a row, so neither "sh" nor "/usr/bin/zip" finds anything, even
    // if such a file exists.
    for (const ToolEntry& entry : kTools) {
        if (name == entry.name) {
            return lookUp(entry);
        }
    }
    return std::nullopt;
}

std::string_view GWPlatformPaths::toolName(Tool tool)
{
    for (const ToolEntry& entry : kTools) {
        if (entry.tool == tool) {
            return entry.name;
        }
    }
    return {};
}

std::string GWPlatformPaths::launchPath(Tool tool)
{
    for (const ToolEntry& entry : kTools) {
        if (entry.tool == tool) {
            // When nothing is installed, nft gives /usr/bin/nft and arp gives its fixed
            // /usr/sbin/arp. A returned path is therefore no proof that the tool exists; toolPath
            // answers that.
            std::string expected = entry.fixedPath ? entry.fixedPath : joined(kStandardToolDirectories[0], entry.name);
            return lookUp(entry).value_or(expected);
        }
    }
    return {};
}

GWPlatformPaths::Command GWPlatformPaths::command(SystemOutput output, const std::vector<std::string>& operands)
{
    const OutputEntry& entry = kOutputs[static_cast<size_t>(output)];
    CommandEntry chosen = entry.command;
    if (entry.fallback) {
        bool serviceRuns = entry.serviceFile == nullptr || ::access(entry.serviceFile, F_OK) == 0;
        if (!serviceRuns || !toolPath(entry.command.tool)) {
            chosen = *entry.fallback;
        }
    }
    Command command = commandFrom(chosen);
    command.arguments.insert(command.arguments.end(), operands.begin(), operands.end());
    return command;
}

GWPlatformPaths::Command GWPlatformPaths::command(SchedulerControl control)
{
    for (const SchedulerControlEntry& entry : kSchedulerControls) {
        if (entry.control == control) {
            return commandFrom(entry.command);
        }
    }
    return {};
}

std::optional<bool> GWPlatformPaths::schedulerDebugLogging(std::string_view settings)
{
    size_t start = 0;
    while (start < settings.size()) {
        size_t end = settings.find('\n', start);
        if (end == std::string_view::npos) {
            end = settings.size();
        }
        std::string_view line = settings.substr(start, end - start);
        if (line.starts_with(kDebugLoggingSetting)) {
            std::string_view value = line.substr(kDebugLoggingSetting.size());
            if (value == "1") {
                return true;
            }
            if (value == "0") {
                return false;
            }
            return std::nullopt;
        }
        start = end + 1;
    }
    return std::nullopt;
}
