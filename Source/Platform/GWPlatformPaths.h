#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Every system path and tool path the program uses on Linux, in one place.
//
// Two settings from the environment change where things are read:
//   KESTROVA_SYSROOT=/tree          system files (configuration, spool, logs,
//                                   crash reports, other users' preference
//                                   files, os-release, the application's own
//                                   files through systemPath) are read below
//                                   /tree instead of /. Tools, the live kernel
//                                   interfaces (/proc, /sys, /run) and the
//                                   account database still come from the
//                                   running system.
//   KESTROVA_NETWORK_STATE=/x.plist the network-state store serves that file.
// Both are read on every call, so a test may set them at any point.
class GWPlatformPaths {
public:
    // --- settings --------------------------------------------------------
    // The system root without trailing "/"; none when unset, empty or "/".
    static std::optional<std::string> systemRoot();
    // The network-state fixture; none when unset or empty.
    static std::optional<std::string> networkStatePath();

    // An absolute system path as the program reads it: below the system root
    // when one is set. A relative path is returned unchanged.
    static std::string systemPath(std::string_view path);

    // --- CUPS ------------------------------------------------------------
    static std::string cupsConfigDirectory();  // /etc/cups
    static std::string cupsPrintersConf();     // /etc/cups/printers.conf
    static std::string cupsdConf();            // /etc/cups/cupsd.conf
    static std::string cupsPPDDirectory();     // /etc/cups/ppd
    static std::string cupsSpoolDirectory();   // /var/spool/cups
    static std::string cupsLogDirectory();     // /var/log/cups
    static std::string cupsBrowsedConf();      // /etc/cups/cups-browsed.conf

    // --- system logs, crash reports, release ---------------------------
    static std::string crashReportDirectory();              // /var/crash
    static std::vector<std::string> systemLogFiles();       // /var/log/syslog, then /var/log/messages
    static std::vector<std::string> osReleasePaths();       // /etc/os-release, then /usr/lib/os-release

    // --- where this program writes (never below the system root) -------
    // The application's own folders below them are read through systemPath.
    static std::string systemLogRoot();          // /var/log
    static std::string systemDataRoot();         // /var/lib

    // --- live system state (never below the system root) ---------------
    static std::string resolvConf();             // /etc/resolv.conf
    static std::string resolvedResolvConf();     // /run/systemd/resolve/resolv.conf
    static std::string procNetRoute();           // /proc/net/route
    static std::string networkInterfaceDirectory();  // /sys/class/net
    static std::string networkdLeaseDirectory();     // /run/systemd/netif/leases
    // dhclient's lease files (read below the system root): /var/lib/dhcp
    static std::string dhclientLeaseDirectory();
    static std::string dmiProductName();         // /sys/devices/virtual/dmi/id/product_name
    static std::string procSelfExe();            // /proc/self/exe
    static std::string procCommFile(pid_t pid);  // /proc/<pid>/comm
    // True when the system journal is kept (/run/log/journal or
    // /var/log/journal is a folder).
    static bool systemJournalExists();
    // True when systemd is the init system (/run/systemd/system exists).
    static bool isSystemdRunning();

    // --- per-user places, relative to a given home folder ----------------
    // <home>/.config/<domain>.plist
    static std::string userPreferenceFile(const std::string& home, const std::string& domain);
    // <home>/.local/state/log/<name>
    static std::string userLogDirectory(const std::string& home, const std::string& name);
    // <home>/.local/state/DiagnosticReports
    static std::string userDiagnosticReportsDirectory(const std::string& home);

    // The process user's base folders: the XDG variable when it holds an
    // absolute path, else the default below home.
    static std::string xdgConfigHome(const std::string& home);  // ~/.config
    static std::string xdgDataHome(const std::string& home);    // ~/.local/share
    static std::string xdgStateHome(const std::string& home);   // ~/.local/state

    // Home folder of a named account, found on the running system and read
    // below the system root; none for an unknown name.
    static std::optional<std::string> homeDirectoryForUserName(const std::string& name);
    static std::optional<std::string> homeDirectoryForUserID(uid_t uid);

    // --- tools -------------------------------------------------------------
    enum class Tool {
        Zip,
        Lshw,
        Nft,
        SystemdInhibit,
        Cat,
        Resolvectl,
        Ip,
        Ps,
        Journalctl,
        Ping,
        Arp,
        Nmcli,
        Dig,
        Iw,
        Cupsctl,
        Systemctl,
        Gzip,
        Pkexec,
        DbusSend,
        XdgOpen,
        Lpstat,
        AvahiBrowse,
        DpkgQuery,
    };
    // The absolute path of an installed tool, from its fixed list of
    // candidates; none when none of them is an executable file.
    static std::optional<std::string> toolPath(Tool tool);
    // Same by the tool's file name ("zip", "systemd-inhibit"); none for a
    // name that is not in the table.
    static std::optional<std::string> toolPath(std::string_view name);
    static std::string_view toolName(Tool tool);
    // The path to start the tool at: where toolPath finds it, else where the
    // table expects it (its fixed path, else /usr/bin), so that starting a
    // missing tool fails under a path that names it.
    static std::string launchPath(Tool tool);

    // --- what the program collects from tools ---------------------------
    // Each fact taken from a tool's standard output, named by what it is.
    // The table holds the Linux command that prints it; the caller's operands
    // (named in capitals below) follow the fixed arguments.
    enum class SystemOutput {
        HardwareProfile,         // lshw -xml
        FirewallRules,           // nft list ruleset
        PowerSettings,           // systemd-inhibit --list --no-pager
        PowerCapabilities,       // cat /sys/power/state /sys/power/mem_sleep
        // resolvectl status while systemd-resolved runs, else
        // cat /etc/resolv.conf
        DNSConfiguration,
        InterfaceConfiguration,  // ip address show
        SchedulerStatus,         // lpstat -t
        PrinterDescriptions,     // lpstat -l -p
        AnnouncedServices,       // avahi-browse -a -r -t -p
        SchedulerJournal,        // journalctl -u cups -b --no-pager
        // dpkg-query -W -f FORMAT cups cups-filters avahi-daemon PACKAGE...:
        // one line per package, "name<TAB>version<TAB>status", the status
        // "installed" for an installed package.
        PackageVersions,
        Processes,               // ps -ax
        SystemJournal,           // journalctl -b --no-pager
        RouterReachability,      // ping -n -c 1 -W 2 ROUTER
        RouterHardwareAddress,   // arp -n -a -i INTERFACE ROUTER
        // dig's timing, +time=1 +tries=2; the query's own arguments come
        // from the caller, around them.
        DNSAnswers,
    };
    struct Command {
        Tool tool;
        std::vector<std::string> arguments;
    };
    // The command for the output. An output with a fall-back gives it when
    // the first command's tool is not installed or its service does not run.
    static Command command(SystemOutput output, const std::vector<std::string>& operands = {});

    // --- the scheduler's debug logging -----------------------------------
    // Each command talks to the scheduler CUPS_SERVER names (the machine's
    // own when unset), except Restart, which always means the machine's.
    enum class SchedulerControl {
        DebugLoggingOn,   // cupsctl --debug-logging
        DebugLoggingOff,  // cupsctl --no-debug-logging
        // cupsctl: the scheduler's settings, one "name=value" a line
        Settings,
        // systemctl try-restart cups.service, for a system that systemd runs
        Restart,
    };
    static Command command(SchedulerControl control);
    // Whether the scheduler logs at a debug level, as the Settings command's
    // output says ("_debug_logging=1" or "=0"); none when it does not say.
    static std::optional<bool> schedulerDebugLogging(std::string_view settings);
};
