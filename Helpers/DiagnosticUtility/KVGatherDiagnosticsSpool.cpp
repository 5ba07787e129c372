#include "KVGatherDiagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "GWFileManager.h"
#include "GWFileSystem.h"
#include "GWLogger.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWStrings.h"
#include "KVControlFileMasking.h"
#include "KVGatherDiagnosticsInternal.h"
#include "KVIPPPacketDecoding.h"

namespace {

constexpr const char* kMetadataFolder = "Logs/Metadata";
constexpr const char* kUnknownPrinterFolder = "Unknown";
constexpr const char* kPrinterAttribute = "printer-uri";
constexpr const char* kTextExtension = "txt";
// CUPS names a job's control file "c" and its documents "d", each followed by
// the job number (documents also by their number in the job).
constexpr char kControlFilePrefix = 'c';
constexpr char kDataFilePrefix = 'd';

// The folder a job's metadata is filed under: the last segment of its printer
// URI. The URI comes from the spool file, so a segment that would lead out of
// the metadata folder, or that no path can carry, is not taken.
std::string printerFolderName(const KVIPPPacket& packet)
{
    auto uri = packet.stringForKey(kPrinterAttribute);
    if (!uri) {
        return kUnknownPrinterFolder;
    }
    size_t slash = uri->rfind('/');
    std::string name = GWTrimWhitespaceAndNewlines(slash == std::string::npos ? *uri : uri->substr(slash + 1));
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
        return kUnknownPrinterFolder;
    }
    return name;
}

}  // namespace

KVGatherDiagnostics::StepResult KVGatherDiagnostics::copyCUPSJobFiles()
{
    // Control files are small IPP messages; one far larger is not one.
    constexpr size_t kControlFileLimit = KVControlFileMasking::kLongestControlFile;
    const std::string stagingFolder = *_sandboxFileManager->defaultPath();
    const std::string spoolFolder = GWPlatformPaths::cupsSpoolDirectory();
    GWLog(kGWLogLevelInfo, nullptr, "Scanning %@...", spoolFolder);

    GWFileManager lister;
    if (!lister.directoryExistsAtPath(spoolFolder)) {
        struct stat st {};
        const int lookup = ::stat(spoolFolder.c_str(), &st) == 0 ? ENOTDIR : errno;
        // The scan logs "opendir failed for path %@".
        lister.contentsOfDirectoryAtPath(spoolFolder);
        if (lookup != ENOENT && lookup != ENOTDIR) {
            return {Outcome::Absent, kv_gather_diagnostics::scanSkipDetail(lookup),
                    KVCollectionManifest::reasonForError(lookup)};
        }
        return {Outcome::Absent, "the spool folder cannot be opened"};
    }
    // A spool that is there and cannot be listed (a run without root over a
    // spool only root and the print service may read) leaves out every job.
    lister.setScanSkipObserver([this](const std::string& path, int code) {
        _manifest->recordSkipped(path, KVCollectionManifest::reasonForError(code),
                                 kv_gather_diagnostics::scanSkipDetail(code));
    });
    auto listed = lister.contentsOfDirectoryAtPath(spoolFolder);
    // In name order, so that documents whose archive names collide are told
    // apart the same way in every run over the same spool.
    if (listed) {
        std::sort(listed->begin(), listed->end());
    }

    size_t failed = 0;
    // Walked in place: a spool may hold a hundred thousand files.
    static const std::vector<std::string> kNone;
    for (const auto& path : listed ? *listed : kNone) {
        if (_stopRequested()) {
            break;
        }
        const std::string name = GWPath::lastPathComponent(path);
        if (name.empty()) {
            continue;
        }

        if (name.front() == kDataFilePrefix && !_includePrintJobData) {
            _manifest->recordSkipped(path, KVCollectionManifest::Reason::JobDataOff, "a print job's document");
        } else if (name.front() == kDataFilePrefix && _copyJobDocument(path, std::nullopt).outcome == Outcome::Failed) {
            ++failed;
        }

        if (name.front() == kControlFilePrefix) {
            GWError error;
            auto file = _sandboxFileManager->openFileAtPath(path, std::nullopt, &error);
            std::optional<std::string> bytes;
            if (!file || !(bytes = file->prefix(kControlFileLimit))) {
                int code = file ? errno : (error.domain == "NSPOSIXErrorDomain" ? error.code : 0);
                std::string reason = file ? std::string(std::strerror(errno)) : error.description();
                GWLog(kGWLogLevelInfo, nullptr, "skipping %@: %@", path, reason);
                _manifest->recordSkipped(path, KVCollectionManifest::reasonForError(code), reason);
                continue;
            }
            // A secret in the job's attributes is masked in the octets read,
            // so that the copy and its text are made from the same masked
            // message. One read only in part, or that masking would break,
            // is copied as it is and left to the leak check.
            std::string masked = *bytes;
            const auto masking = KVControlFileMasking::maskSecrets(masked);
            const bool writesMasked =
                !masking.findings.empty() && masking.intact && bytes->size() < kControlFileLimit;
            auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(writesMasked ? masked : *bytes, true);

            const std::string relative = GWPath::stringByAppendingPathComponent(
                GWPath::stringByAppendingPathComponent(kMetadataFolder, printerFolderName(*packet)), name);
            const std::string destination = GWPath::stringByAppendingPathComponent(stagingFolder, relative);
            GWFileAttributes dates;
            dates.modificationDate = file->attributes().modificationDate;
            dates.creationDate = file->attributes().creationDate;
            StepResult copied = writesMasked ? _writeFile(destination, masked, &dates) : _copyFile(path, destination);
            if (copied.outcome != Outcome::Done) {
                _recordOutcome(path, copied);
                ++failed;
                continue;
            }
            if (writesMasked) {
                for (const auto& finding : masking.findings) {
                    GWLog(kGWLogLevelInfo, nullptr, "masked %@ in %@", finding, relative);
                    _manifest->recordLeak(relative, finding, "masked");
                }
            }
            // Appended, not put in place of an extension: "c00012" and
            // "c00012.x" must not share a text.
            const std::string textPath = destination + "." + kTextExtension;
            if (StepResult written = _writeFile(textPath, packet->sortedDescription(), &dates);
                written.outcome != Outcome::Done) {
                _recordOutcome(textPath, written);
                ++failed;
            }
        }
    }
    if (failed > 0) {
        return {Outcome::Failed, std::to_string(failed) + " spool files could not be staged"};
    }
    return {Outcome::Done, {}};
}
