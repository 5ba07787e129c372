#include "GWPrinters.h"

#include <cups/cups.h>

#include <utility>

namespace {

struct Enumeration {
    std::string_view virtualDeviceScheme;
    std::vector<GWPrinter> printers;
};

// An option the destination lacks reads as an empty string, the same as one set to nothing.
std::string optionValue(const cups_dest_t& dest, const char* name)
{
    const char* value = cupsGetOption(name, dest.num_options, dest.options);
    return value != nullptr ? value : std::string();
}

bool isTrue(const std::string& value)
{
    return value == "true" || value == "1" || value == "yes";
}

GWPrinter printerFrom(const cups_dest_t& dest, std::string_view virtualDeviceScheme)
{
    GWPrinter printer;
    printer.name = dest.name;
    printer.displayName = optionValue(dest, "printer-info");
    if (printer.displayName.empty()) {
        printer.displayName = printer.name;
    }
    printer.shared = isTrue(optionValue(dest, "printer-is-shared"));
    printer.isVirtual = GWPrinters::deviceURIHasScheme(optionValue(dest, "device-uri"), virtualDeviceScheme);
    printer.isDefault = dest.is_default != 0;
    return printer;
}

int addDestination(void* context, unsigned /*flags*/, cups_dest_t* dest)
{
    auto* enumeration = static_cast<Enumeration*>(context);
    // Instances are saved option sets of a queue, not printers of their own.
    if (dest != nullptr && dest->instance == nullptr) {
        enumeration->printers.push_back(printerFrom(*dest, enumeration->virtualDeviceScheme));
    }
    return 1;
}

}  // namespace

// Only the URI's letters are folded, so an upper-case letter in the scheme matches nothing. With
// scheme "abc:", the URI "ABC:/x" matches, while "ab:" is refused by the length check before the
// loop could index past its end.
bool GWPrinters::deviceURIHasScheme(const std::string& uri, std::string_view scheme)
{
    if (scheme.empty() || uri.size() < scheme.size()) {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = uri[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != scheme[i]) {
            return false;
        }
    }
    return true;
}

std::vector<GWPrinter> GWPrinters::destinations(std::string_view virtualDeviceScheme, std::string* error,
                                                bool* unreachable)
{
    if (unreachable != nullptr) {
        *unreachable = false;
    }
    // The scheduler's queues only: printers that service discovery finds on
    // the network are no queues yet, and browsing for them would hold the
    // caller up to a second on every call.
    Enumeration enumeration{virtualDeviceScheme, {}};
    cupsEnumDests(CUPS_DEST_FLAGS_NONE, 0, nullptr, 0, CUPS_PRINTER_DISCOVERED, addDestination, &enumeration);
    const std::vector<GWPrinter>& printers = enumeration.printers;
    // A scheduler without queues answers "not found"; that is an empty list,
    // not a failure.
    ipp_status_t status = cupsLastError();
    if (printers.empty() && status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
        // The client library's text for a connection that never came about
        // is the errno of a closed socket; name the server instead.
        bool noAnswer = status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
        if (unreachable != nullptr) {
            *unreachable = noAnswer;
        }
        if (error != nullptr) {
            *error = noAnswer ? "no scheduler answers at " + serverName() : std::string(cupsLastErrorString());
        }
    }
    return std::move(enumeration.printers);
}

std::optional<GWPrinter> GWPrinters::printerNamed(const std::string& name, std::string_view virtualDeviceScheme,
                                                  std::string* error, bool* unreachable)
{
    if (unreachable != nullptr) {
        *unreachable = false;
    }
    if (name.empty()) {
        return std::nullopt;
    }
    for (auto& printer : destinations(virtualDeviceScheme, error, unreachable)) {
        if (printer.name == name) {
            return printer;
        }
    }
    return std::nullopt;
}

std::string GWPrinters::serverName()
{
    const char* server = cupsServer();
    std::string name = server != nullptr ? server : "";
    if (!name.empty() && name.front() != '/' && name.find(':') == std::string::npos) {
        name += ":" + std::to_string(ippPort());
    }
    return name;
}

std::vector<std::pair<std::string, std::string>> GWPrinters::pageFittingOptions()
{
    return {
        {"fit-to-page", "true"},
        {"print-scaling", "fit"},
        {"page-top", "0"},
        {"page-bottom", "0"},
        {"page-left", "0"},
        {"page-right", "0"},
        // No "orientation-requested": the filters then turn each page to
        // suit its own shape.
    };
}

std::optional<int> GWPrinters::printFile(const std::string& queue, const std::string& path, const std::string& title,
                                         const std::vector<std::pair<std::string, std::string>>& options,
                                         std::string* error)
{
    int count = 0;
    cups_option_t* list = nullptr;
    for (const auto& [name, value] : options) {
        // Adding may move the array and changes its length, so both are carried into the next
        // call. A repeated name replaces the earlier value.
        count = cupsAddOption(name.c_str(), value.c_str(), count, &list);
    }
    int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue.c_str(), path.c_str(), title.c_str(), count, list);
    cupsFreeOptions(count, list);
    if (job <= 0) {
        if (error != nullptr) {
            *error = cupsLastErrorString();
        }
        return std::nullopt;
    }
    return job;
}
