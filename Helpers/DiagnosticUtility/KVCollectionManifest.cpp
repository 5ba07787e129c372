#include "KVCollectionManifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "GWDataEncoding.h"
#include "GWPlist.h"
#include "GWStrings.h"
#include "KVStopRequest.h"

namespace {

constexpr const char* kManifestFile = ".manifest.plist";

// A property-list string must be UTF-8, a Linux path need not be: a byte
// that is not is written as "\xNN", and the exact bytes go beside it as data.
void setText(GWPlist& dictionary, const std::string& key, const std::string& text)
{
    if (GWIsValidUTF8(text)) {
        dictionary.setObject(key, GWPlist::string(text));
        return;
    }
    std::string shown;
    for (unsigned char c : text) {
        if (c < 0x80) {
            shown += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown += escaped;
        }
    }
    dictionary.setObject(key, GWPlist::string(shown));
    dictionary.setObject(key + "Bytes", GWPlist::data(GWPlist::Bytes(text.begin(), text.end())));
}

}  // namespace

const char* KVCollectionManifest::reasonText(Reason reason)
{
    switch (reason) {
    case Reason::Missing: return "missing";
    case Reason::NotPermitted: return "not permitted";
    case Reason::LinkOutOfTree: return "link out of the tree";
    case Reason::NotRegularFile: return "not a regular file";
    case Reason::CrashReportRule: return "crash-report rule";
    case Reason::JobDataOff: return "job data off";
    case Reason::NotUTF8: return "not UTF-8";
    case Reason::TooLarge: return "too large";
    case Reason::NoSpace: return "no space";
    case Reason::Deadline: return "deadline";
    case Reason::ChangedWhileRead: return "changed while read";
    case Reason::Failed: return "failed";
    }
    return "failed";
}

bool KVCollectionManifest::isWanted(Reason reason)
{
    switch (reason) {
    case Reason::Missing:
    case Reason::LinkOutOfTree:
    case Reason::NotRegularFile:
    case Reason::CrashReportRule:
    case Reason::JobDataOff:
    case Reason::NotUTF8:
        return false;
    case Reason::NotPermitted:
    case Reason::TooLarge:
    case Reason::NoSpace:
    case Reason::Deadline:
    case Reason::ChangedWhileRead:
    case Reason::Failed:
        return true;
    }
    return true;
}

KVCollectionManifest::Reason KVCollectionManifest::reasonForError(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return Reason::Missing;
    case EACCES:
    case EPERM:
        return Reason::NotPermitted;
    case EXDEV:
    case ELOOP:
        return Reason::LinkOutOfTree;
    case EINVAL:
    case EISDIR:
        return Reason::NotRegularFile;
    case ENOSPC:
    case EDQUOT:
        return Reason::NoSpace;
    case EFBIG:
        return Reason::TooLarge;
    default:
        return Reason::Failed;
    }
}

void KVCollectionManifest::recordToolRun(const std::string& command, const std::vector<std::string>& arguments,
                                         const std::string& destination, std::optional<int> exitStatus, double seconds)
{
    std::lock_guard<std::mutex> guard(_lock);
    _toolRuns.push_back(ToolRun{command, arguments, destination, exitStatus, seconds});
}

void KVCollectionManifest::recordSkipped(const std::string& source, Reason reason, const std::string& detail)
{
    std::lock_guard<std::mutex> guard(_lock);
    _skipped.push_back(Skipped{source, reason, detail});
}

void KVCollectionManifest::recordLeak(const std::string& path, const std::string& finding, const std::string& action)
{
    std::lock_guard<std::mutex> guard(_lock);
    _leaks.push_back(Leak{path, finding, action});
}

void KVCollectionManifest::recordFindings(std::shared_ptr<const GWPlist> findings)
{
    std::lock_guard<std::mutex> guard(_lock);
    _findings = std::move(findings);
}

bool KVCollectionManifest::isComplete() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return std::none_of(_skipped.begin(), _skipped.end(), [](const Skipped& s) { return isWanted(s.reason); });
}

std::string KVCollectionManifest::xmlDataForFolder(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code typeError;
        if (it->is_symlink(typeError) || !it->is_regular_file(typeError)) {
            continue;
        }
        std::string relative = fs::relative(it->path(), folder, typeError).string();
        if (!typeError && relative != kManifestFile) {
            paths.push_back(relative);
        }
    }
    if (ec) {
        recordSkipped(folder, Reason::Failed, "the staging folder could not be listed: " + ec.message());
    }
    std::sort(paths.begin(), paths.end());

    GWPlist entries = GWPlist::array();
    for (const auto& relative : paths) {
        if (KVStopRequested()) {
            break;
        }
        std::string full = (fs::path(folder) / relative).string();
        int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        std::optional<GWBytes> digest;
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            digest = GWDigestSHA256OfFileDescriptor(fd, KVStopRequested);
        }
        int readError = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!digest) {
            recordSkipped(relative, reasonForError(readError),
                          std::string("the staged copy could not be digested: ") + std::strerror(readError));
            continue;
        }
        GWPlist entry = GWPlist::dictionary();
        setText(entry, "path", relative);
        entry.setObject("size", GWPlist::integer(static_cast<int64_t>(st.st_size)));
        entry.setObject("sha256", GWPlist::string(GWHexEncode(*digest).value_or("")));
        entries.append(std::move(entry));
    }

    std::lock_guard<std::mutex> guard(_lock);
    GWPlist tools = GWPlist::array();
    for (const auto& run : _toolRuns) {
        GWPlist item = GWPlist::dictionary();
        setText(item, "command", run.command);
        GWPlist arguments = GWPlist::array();
        for (const auto& argument : run.arguments) {
            GWPlist wrapped = GWPlist::dictionary();
            if (GWIsValidUTF8(argument)) {
                arguments.append(GWPlist::string(argument));
            } else {
                setText(wrapped, "argument", argument);
                arguments.append(std::move(wrapped));
            }
        }
        item.setObject("arguments", std::move(arguments));
        setText(item, "destination", run.destination);
        if (run.exitStatus) {
            item.setObject("status", GWPlist::integer(*run.exitStatus));
        }
        item.setObject("duration", GWPlist::real(run.seconds));
        tools.append(std::move(item));
    }
    GWPlist skipped = GWPlist::array();
    for (const auto& skip : _skipped) {
        GWPlist item = GWPlist::dictionary();
        setText(item, "source", skip.source);
        item.setObject("reason", GWPlist::string(reasonText(skip.reason)));
        setText(item, "detail", skip.detail);
        skipped.append(std::move(item));
    }
    GWPlist leaks = GWPlist::array();
    for (const auto& leak : _leaks) {
        GWPlist item = GWPlist::dictionary();
        setText(item, "path", leak.path);
        item.setObject("finding", GWPlist::string(leak.finding));
        item.setObject("action", GWPlist::string(leak.action));
        leaks.append(std::move(item));
    }
    bool complete = std::none_of(_skipped.begin(), _skipped.end(), [](const Skipped& s) { return isWanted(s.reason); });

    GWPlist manifest = GWPlist::dictionary();
    manifest.setObject("entries", std::move(entries));
    manifest.setObject("tools", std::move(tools));
    manifest.setObject("skipped", std::move(skipped));
    manifest.setObject("leaks", std::move(leaks));
    manifest.setObject("complete", GWPlist::boolean(complete));
    if (_findings) {
        manifest.setObject("findings", *_findings);
    }
    return manifest.xmlData();
}
