/*
 * Reads the manifest out of a finished archive and condenses it into short texts for a person:
 * which wanted sources are missing and why, and which findings are errors. The manifest is loaded
 * first; the other steps work on the parsed property list alone and never touch the archive again.
 * Each text is made in two stages, one that gathers entries from the list and one that formats
 * them, and a manifest without the expected array simply gives an empty result.
 */
#include "KVDesktopArchiveSummary.h"

#include "KVCollectionManifest.h"

#include <zip.h>

#include <algorithm>
#include <memory>

namespace {

constexpr const char* kManifestName = ".manifest.plist";
// A manifest lists every file with its digest; even a very large archive's
// stays far below this.
constexpr zip_uint64_t kLargestManifest = 64u * 1024 * 1024;

struct ZipCloser {
    // zip_discard closes the archive without writing anything back, which fits one opened
    // read-only.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Whether the reason text names a source that was wanted; unknown texts count.
bool isWantedReason(const std::string& text)
{
    using Reason = KVCollectionManifest::Reason;
    // The manifest stores a reason as text, so each known reason is turned into its text and
    // compared. A reason missing from this list falls through to the end and counts as wanted,
    // whatever isWanted says of it.
    for (Reason reason : {Reason::Missing, Reason::NotPermitted, Reason::LinkOutOfTree, Reason::NotRegularFile,
                          Reason::CrashReportRule, Reason::JobDataOff, Reason::NotUTF8, Reason::TooLarge,
                          Reason::NoSpace, Reason::Deadline, Reason::ChangedWhileRead, Reason::Failed}) {
        if (text == KVCollectionManifest::reasonText(reason)) {
            return KVCollectionManifest::isWanted(reason);
        }
    }
    return true;
}

}  // namespace

// Each path that returns nullopt first stores its explanation through `reason`, which must
// therefore point to a string; on success it is left alone.
std::optional<GWPlist> KVDesktopArchiveSummary::manifestOfArchive(const std::string& archivePath, std::string* reason)
{
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        *reason = std::string("the archive cannot be read: ") + zip_error_strerror(&details);
        zip_error_fini(&details);
        return std::nullopt;
    }
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t info;
        // The valid bits tell which fields libzip filled in; name and size are both used below, so
        // an entry lacking either is passed over.
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &info) != 0 ||
            !(info.valid & ZIP_STAT_NAME) || !(info.valid & ZIP_STAT_SIZE)) {
            continue;
        }
        // "<top folder>/.manifest.plist", one level down and no further.
        std::string name = info.name;
        size_t slash = name.find('/');
        // "Report/.manifest.plist" matches. A manifest at the top has no slash, "/.manifest.plist"
        // has an empty folder name, and "a/b/.manifest.plist" leaves "b/.manifest.plist" after the
        // first slash, so none of these do.
        if (slash == std::string::npos || slash == 0 || name.substr(slash + 1) != kManifestName) {
            continue;
        }
        // Must come before the buffer is allocated, because the size is whatever the archive
        // states.
        if (info.size > kLargestManifest) {
            *reason = "its manifest is too large to read";
            return std::nullopt;
        }
        // Declared after the archive and so closed before it, as libzip's file handle depends on
        // the open archive.
        std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        std::string bytes(static_cast<size_t>(info.size), '\0');
        // Fewer bytes than stated count as a failure too, so a shortened manifest is never parsed.
        if (!file || zip_fread(file.get(), bytes.data(), info.size) != static_cast<zip_int64_t>(info.size)) {
            *reason = "its manifest cannot be read";
            return std::nullopt;
        }
        auto manifest = GWPlist::fromData(bytes);
        if (!manifest || !manifest->isDictionary()) {
            *reason = "its manifest is not a property list";
            return std::nullopt;
        }
        // The first matching entry decides, whether it can be read or not; later ones are not
        // tried.
        return manifest;
    }
    *reason = "it holds no manifest";
    return std::nullopt;
}

std::vector<KVDesktopArchiveSummary::Group> KVDesktopArchiveSummary::missingByReason(const GWPlist& manifest)
{
    // Groups stand in the order in which their reasons first appear in the manifest.
    std::vector<Group> groups;
    const GWPlist* skipped = manifest.objectForKey("skipped");
    if (skipped == nullptr || !skipped->isArray()) {
        return groups;
    }
    for (const GWPlist& item : skipped->items()) {
        const GWPlist* reasonValue = item.objectForKey("reason");
        std::string reason = reasonValue != nullptr ? reasonValue->stringValue().value_or("") : "";
        // Entries without a reason, and those left out by design, are not reported as missing.
        if (reason.empty() || !isWantedReason(reason)) {
            continue;
        }
        const GWPlist* sourceValue = item.objectForKey("source");
        std::string source = sourceValue != nullptr ? sourceValue->stringValue().value_or("") : "";
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.reason == reason; });
        if (group == groups.end()) {
            groups.push_back(Group{reason, 0, {}});
            // push_back may move the groups in memory, which would leave the old iterator
            // dangling, so it is taken anew.
            group = groups.end() - 1;
        }
        ++group->count;
        // The count covers every entry, while examples stop at the limit and skip entries without
        // a source.
        if (!source.empty() && group->examples.size() < kExamplesKept) {
            group->examples.push_back(source);
        }
    }
    return groups;
}

std::string KVDesktopArchiveSummary::describe(const std::vector<Group>& groups)
{
    std::string text;
    for (const Group& group : groups) {
        if (!text.empty()) {
            text += "\n";
        }
        text += "\u2022 " + group.reason + " (" + std::to_string(group.count) + ")";
        for (size_t i = 0; i < group.examples.size(); ++i) {
            text += (i == 0 ? ": " : ", ") + group.examples[i];
        }
        // The ellipsis shows that entries remain unnamed: with a count of 5 and 3 examples the
        // line ends in it, with 3 and 3 it does not.
        if (group.count > group.examples.size()) {
            text += ", \u2026";
        }
    }
    return text;
}

std::vector<std::string> KVDesktopArchiveSummary::errorTitles(const GWPlist& manifest)
{
    std::vector<std::string> titles;
    const GWPlist* findings = manifest.objectForKey("findings");
    if (findings == nullptr || !findings->isArray()) {
        return titles;
    }
    for (const GWPlist& item : findings->items()) {
        const GWPlist* severity = item.objectForKey("severity");
        // A finding without a severity is treated like one that is no error.
        if (severity == nullptr || severity->stringValue().value_or("") != "error") {
            continue;
        }
        const GWPlist* title = item.objectForKey("title");
        std::string text = title != nullptr ? title->stringValue().value_or("") : "";
        // An error whose title is lost is still an error the customer should hear of.
        titles.push_back(text.empty() ? std::string("a problem without a title") : text);
    }
    return titles;
}

std::string KVDesktopArchiveSummary::describeErrors(const std::vector<std::string>& titles)
{
    std::string text;
    for (size_t i = 0; i < titles.size() && i < kErrorTitlesShown; ++i) {
        if (!text.empty()) {
            text += "\n";
        }
        text += "\u2022 " + titles[i];
    }
    // Two titles beyond the limit give a last line "and 2 more"; at the limit exactly there is no
    // such line.
    if (titles.size() > kErrorTitlesShown) {
        text += "\nand " + std::to_string(titles.size() - kErrorTitlesShown) + " more";
    }
    return text;
}
