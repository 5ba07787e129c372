/*
 * Makes a file visible in the desktop's file manager by running command-line tools as child
 * processes. selectFile() checks the path, then runs dbus-send with the arguments from
 * showItemsArguments(), and turns to xdg-open on the folder when dbus-send is absent, cannot be
 * launched or ends with a non-zero status. Both tool paths are fixed at construction, and an empty
 * one means the tool is absent.
 */
#include "GWReveal.h"

#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWTask.h"

#include <sys/stat.h>

namespace {

// The file manager gets a generous moment to answer before the folder is
// opened instead.
constexpr const char* kReplyTimeoutMilliseconds = "5000";

}  // namespace

GWReveal::GWReveal()
    : GWReveal(GWPlatformPaths::toolPath(GWPlatformPaths::Tool::DbusSend).value_or(""),
               GWPlatformPaths::toolPath(GWPlatformPaths::Tool::XdgOpen).value_or(""))
{
}

GWReveal::GWReveal(std::string dbusSendPath, std::string xdgOpenPath)
    : _dbusSend(std::move(dbusSendPath)), _xdgOpen(std::move(xdgOpenPath))
{
}

std::string GWReveal::fileURL(const std::string& path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 0xF]);
        }
    }
    return url;
}

std::vector<std::string> GWReveal::showItemsArguments(const std::string& path) const
{
    // With --print-reply dbus-send waits for the answer and ends with a non-zero status on an
    // error or a timeout. Without it the call would count as done once sent, and selectFile()
    // could not tell that the fallback is needed.
    return {"--session",
            "--print-reply",
            std::string("--reply-timeout=") + kReplyTimeoutMilliseconds,
            "--dest=org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1.ShowItems",
            "array:string:" + fileURL(path),
            "string:"};
}

bool GWReveal::selectFile(const std::string& path, std::string* reason) const
{
    auto fail = [&](std::string why) {
        if (reason != nullptr) {
            *reason = std::move(why);
        }
        return false;
    };
    struct stat info {};
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &info) != 0) {
        return fail("no file at " + path);
    }
    if (!_dbusSend.empty()) {
        try {
            GWTask call(_dbusSend, showItemsArguments(path));
            call.setStandardOutput(GWTask::Output::Null);
            call.setStandardError(GWTask::Output::Null);
            call.launch();
            if (call.waitUntilExit() == 0) {
                return true;
            }
        } catch (const GWTaskLaunchError&) {
        }
    }
    if (_xdgOpen.empty()) {
        return fail("no file manager answered and xdg-open is not installed");
    }
    try {
        GWTask open(_xdgOpen, {GWPath::stringByDeletingLastPathComponent(path)});
        open.setStandardOutput(GWTask::Output::Null);
        open.setStandardError(GWTask::Output::Null);
        open.launch();
        int status = open.waitUntilExit();
        if (status != 0) {
            return fail("xdg-open ended with status " + std::to_string(status));
        }
    } catch (const GWTaskLaunchError& error) {
        return fail(error.what());
    }
    return true;
}
