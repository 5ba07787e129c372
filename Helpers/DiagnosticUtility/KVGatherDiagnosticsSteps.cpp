#include "KVGatherDiagnostics.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <unistd.h>

#include "GWDescriptorIO.h"
#include "GWEnvironment.h"
#include "GWFileManager.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWStrings.h"
#include "KVConfigurationMasking.h"
#include "KVGatherDiagnosticsInternal.h"
#include "KVProductPaths.h"
#include "KVStopRequest.h"

namespace {

using Output = GWPlatformPaths::SystemOutput;
using Outcome = KVGatherDiagnostics::Outcome;
using StepResult = KVGatherDiagnostics::StepResult;
using Reason = KVCollectionManifest::Reason;
using kv_gather_diagnostics::causeOf;
using kv_gather_diagnostics::reasonOf;

// Configuration files are masked in memory; none is anywhere near this.
constexpr size_t kMaskedFileLimit = 16 << 20;
// avahi-browse resolves every service it finds and may wait on a responder
// that never answers.
constexpr double kServiceBrowseDeadline = 10.0;
// lpstat waits on a scheduler that client.conf may name on a host that is
// gone; one that answers gives its lists in well under a second.
constexpr double kSchedulerQueryDeadline = 30.0;
// The package versions list the printing stack first; this utility's own
// package comes last and, when it is not installed as one, its version from
// the info dictionary.
constexpr const char* kOwnPackage = "kestrova-diag";

constexpr std::string_view kProcessFilterWords[] = {"Kestrova"};
constexpr std::string_view kSystemLogFilterWords[] = {"mDNSResponder", "discoveryd", "avahi-daemon", "kestrova"};

std::string recursive(const std::string& folder) { return folder + "/**"; }

std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Appends the line to the kept text when it holds one of the words.
void keepLineWithAWord(const std::string& line, const std::vector<std::string_view>& words, std::string& kept,
                       bool& first)
{
    for (auto word : words) {
        if (GWCaseInsensitiveContains(line, word)) {
            if (!first) {
                kept += '\n';
            }
            kept += line;
            first = false;
            return;
        }
    }
}

// The kept lines joined with "\n", no newline after the last; text that is
// not UTF-8 keeps nothing.
std::string filteredLines(std::string_view text, const std::vector<std::string_view>& words, bool* notUTF8)
{
    if (!GWIsValidUTF8(text)) {
        *notUTF8 = true;
        return {};
    }
    std::string kept;
    bool first = true;
    for (const auto& line : splitLines(text)) {
        keepLineWithAWord(line, words, kept, first);
    }
    return kept;
}

// The same over a file read in pieces, so that a log of any size is
// filtered in bounded memory; a line longer than any log writes is left out
// rather than held. None when a read fails.
std::optional<std::string> filteredLinesOfFile(int descriptor, const std::vector<std::string_view>& words,
                                               bool* notUTF8)
{
    constexpr size_t kPiece = 1 << 20;
    constexpr size_t kLongestLine = 1 << 20;
    auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
    std::string kept;
    std::string line;
    bool first = true;
    bool overlong = false;
    // Every line is checked on its own: UTF-8 never has a line feed inside a
    // character, so the text is UTF-8 exactly when each of its lines is.
    auto take = [&]() {
        if (!GWIsValidUTF8(line)) {
            return false;
        }
        keepLineWithAWord(line, words, kept, first);
        return true;
    };
    for (off_t offset = 0;;) {
        ssize_t n = GWReadUpToAtOffset(descriptor, buffer.get(), kPiece, offset);
        if (n < 0 || KVStopRequested()) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        offset += n;
        std::string_view piece(buffer.get(), static_cast<size_t>(n));
        while (!piece.empty()) {
            size_t end = piece.find('\n');
            std::string_view part = piece.substr(0, end);
            if (!overlong) {
                line.append(part);
                if (line.size() > kLongestLine) {
                    overlong = true;
                    line.clear();
                }
            }
            if (end == std::string_view::npos) {
                break;
            }
            if (!overlong && !take()) {
                *notUTF8 = true;
                return std::string();
            }
            line.clear();
            overlong = false;
            piece.remove_prefix(end + 1);
        }
    }
    if (!overlong && !take()) {
        *notUTF8 = true;
        return std::string();
    }
    return kept;
}

bool isUsableUserName(const std::string& user)
{
    return !user.empty() && user != "." && user != ".." && user.find('/') == std::string::npos;
}

std::string joined(const std::string& tool, const std::vector<std::string>& arguments)
{
    std::string text = tool;
    for (const auto& argument : arguments) {
        text += " " + argument;
    }
    return text;
}

// dpkg-query's lines; when dpkg does not have this utility installed (it may
// still know it as removed), its line gives the version from the info
// dictionary instead.
std::string withOwnPackageVersion(const std::string& listed)
{
    const std::string own = std::string(kOwnPackage) + "\t";
    std::string others;
    for (const auto& line : splitLines(listed)) {
        if (GWHasPrefix(line, own) && GWHasSuffix(line, "\tinstalled")) {
            return listed;
        }
        if (!line.empty() && !GWHasPrefix(line, own)) {
            others += line + "\n";
        }
    }
    return others + own + GWEnvironment::appReadableVersion().value_or("unknown") +
           "\tnot installed as a package (version from the executable's info dictionary)\n";
}

std::string maskedPasswords(std::string text) { return KVConfigurationMaskingPasswords(text); }

// A step's tool that is not installed: nothing to collect where the tool is
// optional, otherwise output the archive lacks.
StepResult toolNotInstalled(GWPlatformPaths::Tool tool, bool optional)
{
    if (optional) {
        return {Outcome::Absent, "the tool is not installed"};
    }
    return {Outcome::Failed, std::string(GWPlatformPaths::toolName(tool)) + " is not installed", Reason::NotInstalled};
}

}  // namespace

std::string KVGatherDiagnostics::_filteredSystemLogLines(std::string_view text, bool* notUTF8)
{
    return filteredLines(text, {std::begin(kSystemLogFilterWords), std::end(kSystemLogFilterWords)}, notUTF8);
}

std::optional<std::string> KVGatherDiagnostics::_filteredSystemLogLinesOfFile(int descriptor, bool* notUTF8)
{
    return filteredLinesOfFile(descriptor, {std::begin(kSystemLogFilterWords), std::end(kSystemLogFilterWords)},
                               notUTF8);
}

// ---------------------------------------------------------------------------
// The collection table

std::vector<KVGatherDiagnostics::Step> KVGatherDiagnostics::_collectionSteps(const std::string& user) const
{
    using Kind = Step::Kind;
    std::vector<Step> steps;
    auto copy = [&](Kind kind, std::string source, std::string destination) {
        steps.push_back(Step{.kind = kind, .sources = {std::move(source)}, .destination = std::move(destination)});
    };
    auto tool = [&](Output output, std::string destination, const std::vector<std::string>& operands = {}) {
        GWPlatformPaths::Command command = GWPlatformPaths::command(output, operands);
        steps.push_back(Step{.kind = Kind::RunTool,
                             .tool = command.tool,
                             .arguments = std::move(command.arguments),
                             .destination = std::move(destination)});
    };

    // CUPS configuration may hold URIs with passwords; the archive goes to a
    // third party.
    copy(Kind::CopyMasked, GWPlatformPaths::cupsPrintersConf(), "Preferences/CUPS/printers.conf");
    copy(Kind::CopyMasked, GWPlatformPaths::cupsdConf(), "Preferences/CUPS/cupsd.conf");
    // The firewall's rules stand where the original platform kept its
    // firewall preferences; the firewall tool is only suggested.
    tool(Output::FirewallRules, "SystemInfo/firewall.txt");
    steps.back().toolOptional = true;

    // The named user's preferences. The user may swap the file for a link at
    // any time, so a privileged run reads it only as the regular file in the
    // preferences folder (the folder itself may be a link into the user's
    // dotfiles).
    Step preferences{.kind = Kind::Copy, .destination = "Preferences/Kestrova/com.holvek.kestrova.plist"};
    if (!isUsableUserName(user)) {
        preferences.absentReason = "no usable user name";
    } else if (auto home = GWPlatformPaths::homeDirectoryForUserName(user)) {
        std::string file = KVProductPaths::userPreferenceFile(*home);
        preferences.sources = {file};
        preferences.insideFolder = GWPath::stringByDeletingLastPathComponent(file);
    } else {
        preferences.absentReason = "no account named " + user;
    }
    steps.push_back(std::move(preferences));

    copy(Kind::Copy, KVProductPaths::serverStatePlist(), "Preferences/Kestrova Pro/state.plist");
    copy(Kind::Copy, KVProductPaths::serverManifestPlist(), "Preferences/Kestrova Pro/manifest.plist");

    tool(Output::PowerSettings, "SystemInfo/pmset-g.txt");
    steps.back().toolOptional = !GWPlatformPaths::isSystemdRunning();
    tool(Output::PowerCapabilities, "SystemInfo/pmset-g-cap.txt");
    tool(Output::DNSConfiguration, "SystemInfo/dns-config.txt");
    tool(Output::InterfaceConfiguration, "SystemInfo/if-config.txt");

    // Printing facts: the queues as CUPS sees them, how remote queues are
    // made, what is announced on the network, the scheduler's journal and
    // the versions of the printing stack.
    // lpstat shows device URIs as the scheduler gives them; a password in
    // one is masked like the configuration's.
    const std::pair<Output, const char*> schedulerQueries[] = {
        {Output::SchedulerStatus, "SystemInfo/lpstat-t.txt"},
        {Output::PrinterDescriptions, "SystemInfo/lpstat-l-p.txt"},
    };
    for (const auto& [output, destination] : schedulerQueries) {
        tool(output, destination);
        steps.back().amend = maskedPasswords;
        steps.back().deadline = kSchedulerQueryDeadline;
    }
    copy(Kind::CopyMasked, GWPlatformPaths::cupsBrowsedConf(), "SystemInfo/cups-browsed.conf");
    tool(Output::AnnouncedServices, "SystemInfo/avahi-browse.txt");
    steps.back().deadline = kServiceBrowseDeadline;
    tool(Output::SchedulerJournal, "SystemInfo/journal-cups.txt");
    if (!GWPlatformPaths::systemJournalExists()) {
        steps.back().absentReason = "there is no system journal";
    }
    tool(Output::PackageVersions, "SystemInfo/package-versions.txt", {kOwnPackage});
    steps.back().amend = withOwnPackageVersion;

    GWPlatformPaths::Command processes = GWPlatformPaths::command(Output::Processes);
    steps.push_back(Step{.kind = Kind::FilteredText,
                         .tool = processes.tool,
                         .arguments = std::move(processes.arguments),
                         .destination = "SystemInfo/ps-ax.txt",
                         .words = {std::begin(kProcessFilterWords), std::end(kProcessFilterWords)}});
    GWPlatformPaths::Command journal = GWPlatformPaths::command(Output::SystemJournal);
    steps.push_back(Step{.kind = Kind::FilteredText,
                         .sources = GWPlatformPaths::systemLogFiles(),
                         .tool = journal.tool,
                         .arguments = std::move(journal.arguments),
                         .destination = "Logs/System/filtered-system.log",
                         .words = {std::begin(kSystemLogFilterWords), std::end(kSystemLogFilterWords)},
                         .emptyWhenAbsent = true,
                         .toolOptional = !GWPlatformPaths::systemJournalExists()});

    // The user's trees are named from "~", which copyLogFiles expands to the
    // invoking user's home, so that the log shows each pattern as the
    // collector knows it.
    const std::string home = "~";
    const std::pair<std::string, const char*> trees[] = {
        {GWPlatformPaths::cupsPPDDirectory(), "PPDs"},
        {recursive(GWPlatformPaths::cupsLogDirectory()), "Logs/CUPS"},
        {recursive(GWPlatformPaths::userDiagnosticReportsDirectory(home)), "DiagnosticReports/User"},
        {recursive(GWPlatformPaths::crashReportDirectory()), "DiagnosticReports/System"},
        {recursive(KVProductPaths::userLogDirectory(home)), "Logs/Kestrova/User"},
        {recursive(KVProductPaths::serverUserLogDirectory(home)), "Logs/Kestrova Pro/User"},
        {recursive(KVProductPaths::serverSystemLogDirectory()), "Logs/Kestrova Pro/System"},
    };
    for (const auto& [pattern, target] : trees) {
        steps.push_back(Step{.kind = Kind::CopyTree, .sources = {pattern}, .destination = target});
    }
    return steps;
}

StepResult KVGatherDiagnostics::_runStep(const Step& step)
{
    using Kind = Step::Kind;
    StepResult result{Outcome::Absent, step.absentReason};
    std::string what = step.destination;
    switch (step.kind) {
    case Kind::Copy:
        if (!step.sources.empty()) {
            what = step.sources.front() + " as " + step.destination;
            result = _copyFile(step.sources.front(), step.destination, step.insideFolder);
        }
        break;
    case Kind::CopyMasked: {
        what = step.sources.front() + " as " + step.destination;
        GWError error;
        auto file = _sandboxFileManager->openFileAtPath(step.sources.front(), std::nullopt, &error);
        std::optional<std::string> contents;
        if (!file) {
            const bool absent = error.code == ENOENT || error.code == ENOTDIR;
            result = {absent ? Outcome::Absent : Outcome::Failed, reasonOf(error), causeOf(error)};
        } else if (!(contents = file->prefix(kMaskedFileLimit + 1))) {
            result = {Outcome::Failed, std::strerror(errno)};
        } else if (contents->size() > kMaskedFileLimit) {
            result = {Outcome::Refused, "too large to mask", Reason::TooLarge};
        } else {
            GWFileAttributes dates;
            dates.modificationDate = file->attributes().modificationDate;
            dates.creationDate = file->attributes().creationDate;
            result = _writeFile(step.destination, KVConfigurationMaskingPasswords(*contents), &dates);
        }
        break;
    }
    case Kind::RunTool:
        if (!step.absentReason.empty()) {
            what = std::string(GWPlatformPaths::toolName(*step.tool)) + " output as " + step.destination;
        } else if (auto path = GWPlatformPaths::toolPath(*step.tool)) {
            what = "the output of " + joined(*path, step.arguments) + " as " + step.destination;
            if (step.deadline > 0) {
                _toolDeadline = std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(step.deadline));
            }
            if (step.amend) {
                std::string failure;
                auto output = resultsOfCommand(*path, step.arguments, &failure, step.destination);
                result = output ? _writeFile(step.destination, step.amend(*output))
                                : StepResult{Outcome::Failed, failure};
            } else {
                result = writeResultsOfCommand(*path, step.arguments, step.destination);
            }
            if (result.outcome == Outcome::Failed && _toolDeadlinePassed() && !_stopRequested()) {
                result.reason = "it did not finish within " + std::to_string(static_cast<int>(step.deadline)) +
                                " s and was stopped";
                result.cause = Reason::Deadline;
            }
            _toolDeadline.reset();
        } else {
            what = std::string(GWPlatformPaths::toolName(*step.tool)) + " output as " + step.destination;
            result = toolNotInstalled(*step.tool, step.toolOptional);
        }
        break;
    case Kind::CopyTree:
        what = step.sources.front() + " as " + step.destination;
        result = copyLogFiles(step.sources.front(), step.destination);
        break;
    case Kind::FilteredText: {
        std::optional<std::string> kept;
        bool notUTF8 = false;
        for (const auto& source : step.sources) {
            GWError error;
            if (auto file = _sandboxFileManager->openFileAtPath(source, std::nullopt, &error)) {
                what = "the filtered lines of " + source + " as " + step.destination;
                kept = filteredLinesOfFile(file->descriptor(), step.words, &notUTF8);
                break;
            }
        }
        std::string failure = step.sources.empty() ? "" : "no readable source";
        std::optional<StepResult> notInstalled;
        if (!kept && step.tool) {
            if (auto path = GWPlatformPaths::toolPath(*step.tool)) {
                what = "the filtered output of " + joined(*path, step.arguments) + " as " + step.destination;
                if (auto text = resultsOfCommand(*path, step.arguments, &failure, step.destination)) {
                    kept = filteredLines(*text, step.words, &notUTF8);
                }
            } else {
                if (failure.empty()) {
                    failure = "the tool is not installed";
                }
                if (!step.toolOptional) {
                    what = std::string(GWPlatformPaths::toolName(*step.tool)) + " output as " + step.destination;
                    notInstalled = toolNotInstalled(*step.tool, step.toolOptional);
                }
            }
        }
        if (kept && notUTF8) {
            _manifest->recordSkipped(what, Reason::NotUTF8, "the text is not UTF-8; nothing of it is kept");
        }
        if (kept) {
            result = _writeFile(step.destination, *kept);
        } else if (step.emptyWhenAbsent) {
            result = _writeFile(step.destination, {});
            if (result.outcome == Outcome::Done) {
                result = notInstalled ? StepResult{notInstalled->outcome, notInstalled->reason + "; the file is left empty",
                                                   notInstalled->cause}
                                      : StepResult{Outcome::Absent, failure + "; the file is left empty"};
            }
        } else {
            result = notInstalled.value_or(StepResult{Outcome::Absent, failure});
        }
        break;
    }
    }
    _logOutcome(what, result);
    if (result.cause == Reason::NotInstalled && step.tool) {
        _manifest->recordToolNotInstalled(std::string(GWPlatformPaths::toolName(*step.tool)), what, result.reason);
    } else if (step.kind != Kind::CopyTree || result.outcome == Outcome::Absent) {
        // A tree records each file it left out itself.
        _recordOutcome(what, result);
    }
    return result;
}
