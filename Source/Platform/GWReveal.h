#pragma once

// Shows a saved file to the user in the desktop's file manager: the session
// bus's file-manager service is asked to show the item, and where no such
// service answers the file's folder is opened with xdg-open. A path where no
// file exists shows nothing.

#include <string>
#include <vector>

class GWReveal {
public:
    // The command lines used, with the tool paths from the platform table.
    GWReveal();
    GWReveal(std::string dbusSendPath, std::string xdgOpenPath);

    // "file://" URL of an absolute path, every byte outside the unreserved
    // set and "/" percent-encoded (so no comma can split a bus argument).
    static std::string fileURL(const std::string& path);

    // The bus call for one file, as dbus-send's argument list.
    std::vector<std::string> showItemsArguments(const std::string& path) const;

    // Blocks until the file manager answered or the fallback was started;
    // false (with the reason logged by the caller) when neither worked or no
    // file is at the path.
    bool selectFile(const std::string& path, std::string* reason = nullptr) const;

private:
    std::string _dbusSend;
    std::string _xdgOpen;
};
