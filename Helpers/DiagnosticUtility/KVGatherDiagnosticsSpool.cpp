#include "KVGatherDiagnostics.h"

#include <cstdint>
#include <optional>
#include <string>

#include "GWFileManager.h"
#include "GWFileSystem.h"
#include "GWLogger.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWStrings.h"
#include "KVIPPPacket.h"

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

void KVGatherDiagnostics::copyCUPSJobFiles()
{
    const std::string stagingFolder = *_sandboxFileManager->defaultPath();
    const std::string spoolFolder = GWPlatformPaths::cupsSpoolDirectory();
    GWLog(kGWLogLevelInfo, nullptr, "Scanning %@...", spoolFolder);

    GWFileManager lister;
    auto listed = lister.contentsOfDirectoryAtPath(spoolFolder);

    for (const auto& path : listed.value_or(std::vector<std::string>{})) {
        const std::string name = GWPath::lastPathComponent(path);
        if (name.empty()) {
            continue;
        }

        if (name.front() == kDataFilePrefix && _includePrintJobData) {
            _copyJobDocument(path);
        }

        if (name.front() == kControlFilePrefix) {
            const std::string bytes = GWReadFile(path).value_or(std::string());
            auto packet = KVIPPPacket::packetWithDataRepresentation(
                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true);

            std::string destination = GWPath::stringByAppendingPathComponent(
                GWPath::stringByAppendingPathComponent(GWPath::stringByAppendingPathComponent(stagingFolder, kMetadataFolder),
                                                       printerFolderName(*packet)),
                name);
            _sandboxFileManager->copyContentsOfFileAtPath(path, destination);
            if (!GWReadFile(destination)) {
                continue;
            }

            GWFileAttributes dates;
            if (auto attributes = _sandboxFileManager->attributesOfItemAtPath(destination)) {
                dates.modificationDate = attributes->modificationDate;
                dates.creationDate = attributes->creationDate;
            }
            std::string textPath = GWPath::stringByAppendingPathExtension(
                GWPath::stringByDeletingPathExtension(destination), kTextExtension);
            _sandboxFileManager->createFileAtPath(textPath, packet->sortedDescription(), &dates);
        }
    }
}
