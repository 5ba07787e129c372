#pragma once

// The print queues of the CUPS server this process talks to (CUPS_SERVER,
// the client configuration, else the local scheduler), and printing a file to
// one of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GWPrinter {
    // The queue name, the system's identifier of the printer.
    std::string name;
    // "printer-info", else the queue name.
    std::string displayName;
    // "printer-is-shared".
    bool shared = false;
    // A virtual queue: its device URI has the scheme the caller named for
    // virtual queues.
    bool isVirtual = false;
    // The server's (or the user's lpoptions) default destination.
    bool isDefault = false;
};

class GWPrinters {
public:
    // Every queue the server lists, in its order; empty (with the reason in
    // *error) when the server cannot be asked, and then *unreachable tells
    // whether no scheduler answered at all (not running, refused). A server
    // without queues is no failure. A queue whose device URI has the scheme
    // `virtualDeviceScheme` (such as "name:") is virtual.
    static std::vector<GWPrinter> destinations(std::string_view virtualDeviceScheme, std::string* error = nullptr,
                                               bool* unreachable = nullptr);

    // The queue of that name; none when the server has no such queue, or
    // cannot be asked (the reason in *error, *unreachable as above). Without
    // a scheme no queue is virtual.
    static std::optional<GWPrinter> printerNamed(const std::string& name, std::string_view virtualDeviceScheme = {},
                                                 std::string* error = nullptr, bool* unreachable = nullptr);

    // The server this process asks: a host (with its port) or a local socket.
    static std::string serverName();

    // The options a test page is printed with: fit to the page, no page
    // margins, the orientation chosen from the page itself.
    static std::vector<std::pair<std::string, std::string>> pageFittingOptions();

    // Submits the file as one job; the job id, or none with the server's
    // reason in *error.
    static std::optional<int> printFile(const std::string& queue, const std::string& path, const std::string& title,
                                        const std::vector<std::pair<std::string, std::string>>& options,
                                        std::string* error = nullptr);

    // True for a device URI that begins with the scheme (given in lower
    // case), whatever the case of the URI's letters; false for an empty scheme.
    static bool deviceURIHasScheme(const std::string& uri, std::string_view scheme);
};
