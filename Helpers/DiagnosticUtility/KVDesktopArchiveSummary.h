#pragma once

// What a saved archive says it lacks, for the window's sheet: its manifest is
// read from the zip archive, and the sources it skipped for a reason that
// makes the gathering incomplete are grouped by that reason, so that the
// customer sees in a few lines what stood in the way (rights, space, time)
// and can fix it and collect again. The error findings' titles are read
// from the same manifest, so that a problem the customer can fix (a stopped
// queue) is seen before the archive is sent.

#include "GWPlist.h"

#include <optional>
#include <string>
#include <vector>

class KVDesktopArchiveSummary {
public:
    struct Group {
        // The manifest's reason text ("not permitted", "deadline", ...).
        std::string reason;
        size_t count = 0;
        // The first few sources of that reason, in the manifest's order.
        std::vector<std::string> examples;
    };
    static constexpr size_t kExamplesKept = 3;

    // The ".manifest.plist" of the archive's one top folder; none with the
    // reason when the archive cannot be read or holds none.
    static std::optional<GWPlist> manifestOfArchive(const std::string& archivePath, std::string* reason);

    // The wanted sources the manifest lists as skipped, grouped by reason in
    // the order each reason first appears. A reason this build does not know
    // counts as wanted: it is shown rather than hidden.
    static std::vector<Group> missingByReason(const GWPlist& manifest);

    // The groups as lines for the sheet: "not permitted (2): a, b".
    static std::string describe(const std::vector<Group>& groups);

    static constexpr size_t kErrorTitlesShown = 5;

    // The titles of the manifest's "findings" of severity "error", in the
    // manifest's order (errors first, as the rules wrote them).
    static std::vector<std::string> errorTitles(const GWPlist& manifest);

    // The titles as lines for the sheet, the first few and then "and N more";
    // empty for none.
    static std::string describeErrors(const std::vector<std::string>& titles);
};
