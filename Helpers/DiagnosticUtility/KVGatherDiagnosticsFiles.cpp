#include "KVGatherDiagnostics.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

#include "GWFileManager.h"
#include "GWLogger.h"
#include "GWPath.h"
#include "GWStrings.h"
#include "KVDocumentFormat.h"
#include "KVGatherDiagnosticsInternal.h"

namespace {

using Outcome = KVGatherDiagnostics::Outcome;
using StepResult = KVGatherDiagnostics::StepResult;
using Reason = KVCollectionManifest::Reason;
using kv_gather_diagnostics::causeOf;
using kv_gather_diagnostics::reasonOf;
using kv_gather_diagnostics::scanSkipDetail;

// Enough of a job document to tell its format.
constexpr size_t kDocumentPrefix = 4096;
constexpr const char* kJobDocumentFolder = "Documents";
constexpr const char* kJobDocumentFallbackExtension = "data";

// The crash-report rule.
constexpr const char* kReportFolders[] = {"DiagnosticReports/", "CrashReporter/", "/var/crash/"};
constexpr const char* kReportEndings[] = {"crash", "plist", "hang", "diag", "spin"};
constexpr const char* kReportContentMarker = "com.holvek.kestrova";
constexpr const char* kReportNamePrefixes[] = {"Kestrova", "System Pref"};
constexpr const char* kJobDataMarker = "/data_";
constexpr const char* kDecompressSuffix = ".log.gz";
constexpr const char* kGzipSuffix = ".gz";

bool hasReportEnding(const std::string& path)
{
    for (const char* ending : kReportEndings) {
        if (GWHasSuffix(path, ending)) {
            return true;
        }
    }
    return false;
}

// A match anywhere in the path is enough, so reports in subfolders of these folders count too.
bool isInReportFolder(const std::string& path)
{
    for (const char* folder : kReportFolders) {
        if (path.find(folder) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A crash, hang or spin report is taken only when it concerns Kestrova.
bool reportConcernsKestrova(const std::string& path, const GWFileManager::ReadableFile& file)
{
    // The name is tried first because it costs no reading; the contents are searched only when no
    // prefix fits.
    std::string name = GWPath::lastPathComponent(path);
    for (const char* prefix : kReportNamePrefixes) {
        if (GWHasPrefix(name, prefix)) {
            return true;
        }
    }
    return file.containsBytes(kReportContentMarker);
}

// A file cut short while it was copied (a log rotated by truncation): the copy
// holds what was read, and the manifest says that it lacks the rest.
StepResult changedWhileRead(const std::string& source, const GWFileManager::ReadableFile& file, uint64_t copied)
{
    std::string reason = "it shrank while it was read: the copy holds the " + std::to_string(copied) + " of " +
                         std::to_string(file.attributes().size.value_or(0)) + " bytes it had when opened";
    GWLog(kGWLogLevelError, nullptr, "%@: %@", source, reason);
    return {Outcome::Failed, reason, Reason::ChangedWhileRead};
}

// Descriptors kept free for everything else the gathering holds open while
// the staging folder is walked.
constexpr rlim_t kDescriptorReserve = 64;

// How many folders deep (counted from "/") a staged file may lie. What reads
// the staging folder after the copies (the leak check, the manifest, zip)
// holds a descriptor for every folder on the way down, so a deeper file
// would be lost to them. The soft descriptor limit is raised to the hard one,
// once, so that what the account may have open counts, not what a shell
// happened to set.
size_t stagedDepthLimit()
{
    static const size_t limit = [] {
        struct rlimit files {};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
            return static_cast<size_t>(kDescriptorReserve);
        }
        if (files.rlim_cur < files.rlim_max) {
            rlim_t wanted = files.rlim_max;
            files.rlim_cur = wanted;
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
                ::getrlimit(RLIMIT_NOFILE, &files);
            }
        }
        if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur > SIZE_MAX) {
            return SIZE_MAX;
        }
        return files.rlim_cur > 2 * kDescriptorReserve ? static_cast<size_t>(files.rlim_cur - kDescriptorReserve)
                                                       : static_cast<size_t>(files.rlim_cur / 2);
    }();
    return limit;
}

// Why a file cannot be staged at this path and still reach the archive: a
// path that one call cannot take, or one deeper than the readers after the
// copy can follow. None when it can.
std::optional<StepResult> unstageable(const std::string& destination)
{
    if (destination.size() >= PATH_MAX) {
        return StepResult{Outcome::Failed,
                          "its staged copy's path would be " + std::to_string(destination.size()) +
                              " bytes long, more than the " + std::to_string(PATH_MAX - 1) + " a path may have",
                          Reason::TooLarge};
    }
    const size_t depth = static_cast<size_t>(std::count(destination.begin(), destination.end(), '/'));
    if (depth > stagedDepthLimit()) {
        return StepResult{Outcome::Failed,
                          "its staged copy would lie " + std::to_string(depth) + " folders deep, more than the " +
                              std::to_string(stagedDepthLimit()) + " the open-file limit lets the archive follow",
                          Reason::TooLarge};
    }
    return std::nullopt;
}

}  // namespace

namespace kv_gather_diagnostics {

// Takes the most specific text there is: the error's own message, then its POSIX code, then the
// errno the caller passes. The caller should clear errno before the operation, or an older failure
// would be named. With none of these, a refusal by the file manager is assumed.
std::string reasonOf(const GWError& error, int fallbackErrno)
{
    if (!error.message.empty()) {
        return error.message;
    }
    if (error.domain == "NSPOSIXErrorDomain" && error.code != 0) {
        return std::strerror(error.code);
    }
    // A refusal leaves the error alone; errno then still tells what the file
    // system said (a folder that could not be made, say).
    if (fallbackErrno != 0) {
        return std::strerror(fallbackErrno);
    }
    return "the path is outside the staging folder or its folder cannot be made";
}

// Follows the same order as reasonOf but passes over the message, which has no code to map. None
// lets _recordOutcome use the outcome's usual cause.
std::optional<Reason> causeOf(const GWError& error, int fallbackErrno)
{
    if (error.domain == "NSPOSIXErrorDomain" && error.code != 0) {
        return KVCollectionManifest::reasonForError(error.code);
    }
    if (fallbackErrno != 0) {
        return KVCollectionManifest::reasonForError(fallbackErrno);
    }
    return std::nullopt;
}

std::string scanSkipDetail(int code)
{
    switch (code) {
    case EXDEV:
        return "it links out of the scanned folder";
    case EINVAL:
        return "it is not a regular file";
    case ESTALE:
        return "it moved while its tree was walked";
    default:
        return std::string("it cannot be listed: ") + std::strerror(code);
    }
}

}  // namespace kv_gather_diagnostics

// ---------------------------------------------------------------------------
// Staged files

StepResult KVGatherDiagnostics::_writeFile(const std::string& destination, const std::string& contents,
                                           const GWFileAttributes* dates)
{
    GWError error;
    // Success elsewhere does not reset errno, so without this a leftover value could be reported
    // as the reason for a refusal.
    errno = 0;
    if (_sandboxFileManager->createFileAtPath(destination, contents, dates, &error)) {
        return {Outcome::Done, {}};
    }
    std::string reason = reasonOf(error, errno);
    GWLog(kGWLogLevelError, nullptr, "could not write %@: %@", destination, reason);
    return {Outcome::Failed, "could not write " + destination + ": " + reason, causeOf(error, errno)};
}

StepResult KVGatherDiagnostics::_copyFile(const std::string& source, const std::string& destination,
                                          const std::optional<std::string>& insideFolder)
{
    std::string path = source;
    std::optional<std::string> folder;
    if (_privileged && insideFolder) {
        // The folder is taken as it resolves (it may be a link into the
        // user's dotfiles); only the file itself must not lead out of it.
        std::error_code unresolved;
        folder = std::filesystem::canonical(*insideFolder, unresolved);
        if (unresolved) {
            return {Outcome::Absent, unresolved.message(), KVCollectionManifest::reasonForError(unresolved.value())};
        }
        path = GWPath::stringByAppendingPathComponent(*folder, GWPath::lastPathComponent(source));
        struct stat st {};
        bool found = ::lstat(path.c_str(), &st) == 0;
        if (found && !S_ISREG(st.st_mode)) {
            return {Outcome::Refused, "it is not a regular file"};
        }
        // The confined open cannot tell a missing file from one outside the
        // folder; the manifest must not call a file that is not there a link,
        // nor one below a "folder" that is a regular file.
        const int lookup = errno;
        if (!found && (lookup == ENOENT || lookup == ENOTDIR)) {
            return {Outcome::Absent, std::strerror(lookup)};
        }
    }
    GWError error;
    auto file = _sandboxFileManager->openFileAtPath(path, folder, &error);
    if (!file) {
        bool absent = error.domain == "NSPOSIXErrorDomain" && (error.code == ENOENT || error.code == ENOTDIR);
        bool refused = error.domain == "NSPOSIXErrorDomain" && (error.code == EXDEV || error.code == EINVAL);
        return {absent ? Outcome::Absent : refused ? Outcome::Refused : Outcome::Failed, reasonOf(error), causeOf(error)};
    }
    errno = 0;
    std::optional<uint64_t> shrankTo;
    if (!_sandboxFileManager->copyContentsOfFile(*file, destination, &error, &shrankTo)) {
        std::string reason = reasonOf(error, errno);
        GWLog(kGWLogLevelError, nullptr, "could not copy %@ to %@: %@", source, destination, reason);
        return {Outcome::Failed, "could not copy to " + destination + ": " + reason, causeOf(error, errno)};
    }
    if (shrankTo) {
        return changedWhileRead(source, *file, *shrankTo);
    }
    return {Outcome::Done, {}};
}

// ---------------------------------------------------------------------------
// Logs and crash reports

StepResult KVGatherDiagnostics::copyLogFiles(const std::string& pattern, const std::string& target)
{
    GWLog(kGWLogLevelInfo, nullptr, "Scanning %@...", pattern);
    std::string folder = pattern;
    bool recursively = GWHasSuffix(folder, "**");
    if (recursively) {
        for (size_t at; (at = folder.find("/**")) != std::string::npos;) {
            folder.erase(at, 3);
        }
    }
    if (GWHasPrefix(folder, "~")) {
        // "~" and "~/..." stand for the invoking user's home; without one
        // the folder cannot be opened, as the scan would say.
        if (!_userHome || (folder.size() > 1 && folder[1] != '/')) {
            GWLog(kGWLogLevelError, nullptr, "opendir failed for path %@", folder);
            return {Outcome::Absent, "the invoking user has no home folder"};
        }
        folder = *_userHome + folder.substr(1);
    }
    folder = GWPath::stringByStandardizingPath(folder);
    std::string destinationRoot = GWPath::stringByAppendingPathComponent(*_sandboxFileManager->defaultPath(), target);

    GWFileManager lister;
    lister.setConfinesScansToFolder(_privileged);
    lister.setScanSkipObserver([this](const std::string& path, int code) {
        _manifest->recordSkipped(path, KVCollectionManifest::reasonForError(code), scanSkipDetail(code));
    });
    if (!lister.directoryExistsAtPath(folder)) {
        struct stat st {};
        const int lookup = ::stat(folder.c_str(), &st) == 0 ? ENOTDIR : errno;
        // The scan logs "opendir failed for path %@".
        lister.setScanSkipObserver(nullptr);
        lister.contentsOfDirectoryAtPath(folder);
        if (lookup != ENOENT && lookup != ENOTDIR) {
            return {Outcome::Absent, scanSkipDetail(lookup), KVCollectionManifest::reasonForError(lookup)};
        }
        return {Outcome::Absent, "the folder cannot be opened"};
    }
    auto listed = recursively ? lister.subpathsOfDirectoryAtPath(folder) : lister.contentsOfDirectoryAtPath(folder);

    size_t copied = 0;
    size_t failed = 0;
    // A privileged run reads what others may control (their home, the crash
    // folder) through a descriptor checked to be inside the scanned folder: a
    // file swapped for a link after the scan is not followed.
    const std::optional<std::string> confinedTo = _privileged ? std::optional<std::string>(folder) : std::nullopt;
    for (const auto& path : listed.value_or(std::vector<std::string>{})) {
        if (_stopRequested()) {
            break;
        }
        std::string destinationFolder = destinationRoot;
        if (GWHasPrefix(path, folder) && path.size() > folder.size()) {
            destinationFolder = GWPath::stringByDeletingLastPathComponent(
                GWPath::stringByAppendingPathComponent(destinationRoot, path.substr(folder.size())));
        }
        std::string destination =
            GWPath::stringByAppendingPathComponent(destinationFolder, GWPath::lastPathComponent(path));

        StepResult result{Outcome::Done, {}};
        if (path.find(kJobDataMarker) != std::string::npos) {
            if (!_includePrintJobData) {
                _manifest->recordSkipped(path, Reason::JobDataOff, "a print job's document");
                continue;
            }
            result = _copyJobDocument(path, confinedTo);
        } else {
            GWError error;
            auto file = _sandboxFileManager->openFileAtPath(path, confinedTo, &error);
            if (!file) {
                GWLog(kGWLogLevelInfo, nullptr, "skipping %@: %@", path, reasonOf(error));
                _recordOutcome(path, {Outcome::Absent, reasonOf(error), causeOf(error).value_or(Reason::Failed)});
                continue;
            }
            if (isInReportFolder(path) && hasReportEnding(path) && !reportConcernsKestrova(path, *file)) {
                _manifest->recordSkipped(path, Reason::CrashReportRule, "a report that does not concern Kestrova");
                continue;
            }
            if (auto refused = unstageable(destination)) {
                GWLog(kGWLogLevelError, nullptr, "skipping %@: %@", path, refused->reason);
                _recordOutcome(path, *refused);
                failed += 1;
                continue;
            }
            errno = 0;
            std::optional<uint64_t> shrankTo;
            if (!_sandboxFileManager->copyContentsOfFile(*file, destination, &error, &shrankTo)) {
                std::string reason = reasonOf(error, errno);
                GWLog(kGWLogLevelError, nullptr, "could not copy %@ to %@: %@", path, destination, reason);
                result = {Outcome::Failed, reason, causeOf(error, errno)};
                _recordOutcome(path, result);
            } else if (shrankTo) {
                // A rotated log cut short is no whole gzip stream: it stays as copied.
                result = changedWhileRead(path, *file, *shrankTo);
                _recordOutcome(path, result);
            } else if (GWHasSuffix(destination, kDecompressSuffix)) {
                result = _decompressRotatedLog(path, destination);
                _recordOutcome(path, result);
            }
        }
        (result.outcome == Outcome::Done ? copied : failed) += 1;
    }
    if (failed > 0) {
        return {Outcome::Failed, std::to_string(failed) + " of " + std::to_string(copied + failed) +
                                     " files could not be copied"};
    }
    return {Outcome::Done, {}};
}

StepResult KVGatherDiagnostics::_decompressRotatedLog(const std::string& source, const std::string& staged)
{
    // A rotated log is staged as its text, read by zlib, so that no tool
    // needs to be there for it. Where the folder also holds a file of the
    // text's name, the compressed copy stays as it is, whichever is copied
    // first: neither may replace the other.
    const std::string text = staged.substr(0, staged.size() - std::strlen(kGzipSuffix));
    struct stat beside {};
    if (::lstat(source.substr(0, source.size() - std::strlen(kGzipSuffix)).c_str(), &beside) == 0) {
        GWLog(kGWLogLevelInfo, nullptr, "keeping %@ compressed: its folder also holds %@", staged,
              GWPath::lastPathComponent(text));
        return {Outcome::Done, {}};
    }
    if (errno == ENAMETOOLONG) {
        GWLog(kGWLogLevelInfo, nullptr, "keeping %@ compressed: its source's path is too long to look beside it",
              staged);
        return {Outcome::Done, {}};
    }
    GWError error;
    errno = 0;
    if (!_sandboxFileManager->decompressContentsOfFileAtPath(staged, text, &error)) {
        const int err = errno;
        std::string reason = reasonOf(error, err);
        GWLog(kGWLogLevelError, nullptr, "could not decompress %@: %@; the compressed copy is kept", staged, reason);
        return {Outcome::Failed, "could not decompress it: " + reason, causeOf(error, err).value_or(Reason::Failed)};
    }
    if (!_sandboxFileManager->removeItemAtPath(staged, &error)) {
        GWLog(kGWLogLevelError, nullptr, "could not remove %@ after decompressing it: %@", staged, reasonOf(error, errno));
    }
    return {Outcome::Done, {}};
}

StepResult KVGatherDiagnostics::_copyJobDocument(const std::string& path, const std::optional<std::string>& insideFolder)
{
    GWError error;
    auto file = _sandboxFileManager->openFileAtPath(path, insideFolder, &error);
    if (!file) {
        GWLog(kGWLogLevelInfo, nullptr, "skipping %@: %@", path, reasonOf(error));
        StepResult result{Outcome::Absent, reasonOf(error), causeOf(error).value_or(Reason::Failed)};
        _recordOutcome(path, result);
        return result;
    }
    auto prefix = file->prefix(kDocumentPrefix);
    std::optional<std::string_view> bytes;
    if (prefix) {
        bytes = *prefix;
    }
    std::string extension = KVDocumentFileExtension(bytes).value_or(kJobDocumentFallbackExtension);
    const std::string stem = GWPath::stringByDeletingPathExtension(GWPath::lastPathComponent(path));
    // Documents that differ only in their extension ("d00012-001" and
    // "d00012-001.prn"), or that come from different folders, may map to one
    // name. The first keeps it; each later one is "STEM~N.EXT" with the
    // smallest N from 2 that is free, so that none replaces another. The
    // spool is read in name order, so the same spool gives the same names.
    std::string name = GWPath::stringByAppendingPathExtension(stem, extension);
    for (unsigned n = 2; _jobDocumentNames.count(name) != 0; ++n) {
        name = GWPath::stringByAppendingPathExtension(stem + "~" + std::to_string(n), extension);
    }
    _jobDocumentNames.insert(name);
    std::string destination = GWPath::stringByAppendingPathComponent(
        GWPath::stringByAppendingPathComponent(*_sandboxFileManager->defaultPath(), kJobDocumentFolder), name);
    errno = 0;
    std::optional<uint64_t> shrankTo;
    if (!_sandboxFileManager->copyContentsOfFile(*file, destination, &error, &shrankTo)) {
        std::string reason = reasonOf(error, errno);
        GWLog(kGWLogLevelError, nullptr, "could not copy %@ to %@: %@", path, destination, reason);
        StepResult result{Outcome::Failed, reason, causeOf(error, errno)};
        _recordOutcome(path, result);
        return result;
    }
    if (shrankTo) {
        StepResult result = changedWhileRead(path, *file, *shrankTo);
        _recordOutcome(path, result);
        return result;
    }
    return {Outcome::Done, {}};
}
