/*
 * Renders findings that are already made and ordered as plain text, a table across archives, JSON,
 * a property list or a short terminal summary. Nothing here sorts or changes a finding: output
 * follows the order of the vectors passed in, and rule ids and severity words come from
 * KVFindingRules. The functions keep no state, so they can be called in any order. The severity
 * totals in all but the property list come from countOf, so these outputs agree for the same
 * findings.
 */
#include "KVFindingsReport.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

using Severity = KVFindingSeverity;

// Zero takes the plural form: "0 errors", "1 error", "2 errors".
std::string plural(size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Returns the text with its surrounding quotes. Bytes from 0x80 up pass through unchanged, so the
// result is valid UTF-8 only if the input is. Text that has been through shown() already holds
// "\xNN" for a control character; its backslash is doubled here, so a JSON reader gets those four
// visible characters back, not the control byte.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    // The byte must be unsigned: as a negative char, a UTF-8 byte such as 0xC3 would pass the test
    // below 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// For "é" (0xC3 0xA9) and width 4, only 0xC3 is counted, so three spaces follow. Text that is
// already wide enough is returned whole, not cut; that test also keeps the unsigned subtraction
// from wrapping round.
std::string padded(const std::string& text, size_t width)
{
    // Widths count characters, not bytes: a UTF-8 continuation byte adds none.
    size_t shown = 0;
    for (unsigned char c : text) {
        shown += (c & 0xC0) != 0x80;
    }
    return shown >= width ? text : text + std::string(width - shown, ' ');
}

std::string gatheredText(const KVArchiveFacts& facts)
{
    // Tests whether a time is present, not its value, so a timestamp of 0 still prints as a date.
    return facts.gatheredAt ? KVFindingRules::timeText(*facts.gatheredAt) : std::string("unknown");
}

}  // namespace

size_t KVFindingsReport::countOf(const std::vector<KVFinding>& findings, KVFindingSeverity severity)
{
    return static_cast<size_t>(
        std::count_if(findings.begin(), findings.end(), [&](const KVFinding& f) { return f.severity == severity; }));
}

std::string KVFindingsReport::countsText(const std::vector<KVFinding>& findings)
{
    return plural(countOf(findings, Severity::Error), "error", "errors") + ", " +
           plural(countOf(findings, Severity::Warning), "warning", "warnings") + ", " +
           plural(countOf(findings, Severity::Note), "note", "notes");
}

// Only the archive's name and host go through shown() here. Titles, details and advice are written
// as they stand, so the rules must hand them over already fit to print.
std::string KVFindingsReport::text(const KVArchiveFacts& facts, const std::vector<KVFinding>& findings)
{
    std::string out = "Findings for " + KVFindingRules::shown(facts.name);
    out += " (host " + (facts.host.empty() ? std::string("unknown") : KVFindingRules::shown(facts.host)) + ", gathered " +
           gatheredText(facts) + ")\n";
    out += countsText(findings) + "\n";
    if (findings.empty()) {
        out += "\nNo problem found.\n";
    }
    for (const auto& finding : findings) {
        out += "\n" + std::string(KVFindingRules::severityText(finding.severity)) + ": " + finding.title + " [" +
               finding.rule + "]\n";
        for (const auto& detail : finding.details) {
            out += "    " + detail + "\n";
        }
        for (const auto& evidence : finding.evidence) {
            out += "    evidence: " + KVFindingRules::evidenceText(evidence) + "\n";
        }
        out += "    advice: " + finding.advice + "\n";
    }
    return out;
}

std::string KVFindingsReport::table(const std::vector<Analysed>& archives)
{
    // The rules that fired anywhere, in the table's order.
    std::vector<std::string> columns;
    // Walking the rules on the outside gives the columns the table's order, whichever archive
    // fired first; the break keeps a rule that fired in several archives to one column. A finding
    // whose id is not in the table gets no column but still counts in its severity total.
    for (const auto& rule : KVFindingRules::rules()) {
        for (const auto& archive : archives) {
            if (std::any_of(archive.findings.begin(), archive.findings.end(),
                            [&](const KVFinding& f) { return f.rule == rule.id; })) {
                columns.push_back(rule.id);
                break;
            }
        }
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> heading = {"archive", "host", "gathered", "errors", "warnings", "notes"};
    heading.insert(heading.end(), columns.begin(), columns.end());
    rows.push_back(heading);
    for (const auto& archive : archives) {
        std::vector<std::string> row = {KVFindingRules::shown(archive.archive)};
        // This row ends after two cells, while a full row has at least six. The width and output
        // loops below rely on that difference.
        if (!archive.readable) {
            row.push_back("cannot be read: " + KVFindingRules::shown(archive.reason));
            rows.push_back(row);
            continue;
        }
        row.push_back(archive.facts.host.empty() ? "-" : KVFindingRules::shown(archive.facts.host));
        row.push_back(gatheredText(archive.facts));
        for (Severity severity : {Severity::Error, Severity::Warning, Severity::Note}) {
            row.push_back(std::to_string(countOf(archive.findings, severity)));
        }
        // Follows the same columns vector as the heading, so the cells line up. One rule can yield
        // several findings for an archive, hence a count and not a mark.
        for (const auto& column : columns) {
            auto count = std::count_if(archive.findings.begin(), archive.findings.end(),
                                       [&](const KVFinding& f) { return f.rule == column; });
            row.push_back(count == 0 ? "-" : std::to_string(count));
        }
        rows.push_back(row);
    }
    std::vector<size_t> widths(heading.size(), 0);
    for (const auto& row : rows) {
        // An unreadable archive's reason spans the rest of its row.
        if (row.size() < heading.size()) {
            // Only the name takes part in the widths; a long reason would otherwise stretch the
            // host column for the other rows.
            widths[0] = std::max(widths[0], row[0].size());
            continue;
        }
        for (size_t i = 0; i < row.size(); ++i) {
            // Widths are taken in bytes, which is never less than the character count padded()
            // uses, so a cell always fits its column.
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            // The last cell of a row is not padded, so lines get no trailing fill and a reason can
            // run on freely.
            line += i + 1 == row.size() ? row[i] : padded(row[i], widths[i]) + "  ";
        }
        out += line + "\n";
    }
    return out;
}

std::string KVFindingsReport::json(const std::vector<Analysed>& archives)
{
    std::string out = "{\"archives\": [";
    for (size_t a = 0; a < archives.size(); ++a) {
        const Analysed& archive = archives[a];
        // The separator goes before an item, so the continue for an unreadable archive leaves no
        // stray comma. Findings, details and evidence below work the same way.
        out += a == 0 ? "\n" : ",\n";
        out += "  {\"archive\": " + jsonString(KVFindingRules::shown(archive.archive));
        if (!archive.readable) {
            out += ", \"readable\": false, \"reason\": " + jsonString(KVFindingRules::shown(archive.reason)) + "}";
            continue;
        }
        const KVArchiveFacts& facts = archive.facts;
        out += ", \"readable\": true, \"name\": " + jsonString(KVFindingRules::shown(facts.name));
        // A missing host or time becomes a bare null, which a program can tell from a host really
        // named "unknown".
        out += ", \"host\": " + (facts.host.empty() ? std::string("null") : jsonString(KVFindingRules::shown(facts.host)));
        out += ", \"gathered\": " + (facts.gatheredAt ? jsonString(KVFindingRules::timeText(*facts.gatheredAt))
                                                       : std::string("null"));
        out += ", \"counts\": {\"error\": " + std::to_string(countOf(archive.findings, Severity::Error)) +
               ", \"warning\": " + std::to_string(countOf(archive.findings, Severity::Warning)) +
               ", \"note\": " + std::to_string(countOf(archive.findings, Severity::Note)) + "}";
        out += ", \"findings\": [";
        for (size_t i = 0; i < archive.findings.size(); ++i) {
            const KVFinding& finding = archive.findings[i];
            out += i == 0 ? "\n" : ",\n";
            out += "    {\"rule\": " + jsonString(finding.rule) +
                   ", \"severity\": " + jsonString(KVFindingRules::severityText(finding.severity)) +
                   ", \"title\": " + jsonString(finding.title) + ", \"details\": [";
            for (size_t d = 0; d < finding.details.size(); ++d) {
                out += (d == 0 ? "" : ", ") + jsonString(finding.details[d]);
            }
            out += "], \"evidence\": [";
            for (size_t e = 0; e < finding.evidence.size(); ++e) {
                // The std::string is needed because the separator and the literal are both
                // character pointers, which cannot be added.
                out += (e == 0 ? "" : ", ") + std::string("{\"path\": ") + jsonString(finding.evidence[e].path) +
                       ", \"line\": " + std::to_string(finding.evidence[e].line) + "}";
            }
            out += "], \"advice\": " + jsonString(finding.advice) + "}";
        }
        // Closes the findings array and the archive's object; with no findings the brackets stay
        // together as "[]}".
        out += archive.findings.empty() ? "]}" : "\n  ]}";
    }
    out += archives.empty() ? "]}\n" : "\n]}\n";
    return out;
}

// Carries rule, severity, title and evidence, but not details or advice. Evidence is joined into
// one string here, where the JSON keeps path and line apart. No findings give an empty array.
GWPlist KVFindingsReport::plist(const std::vector<KVFinding>& findings)
{
    GWPlist list = GWPlist::array();
    for (const auto& finding : findings) {
        GWPlist item = GWPlist::dictionary();
        item.setObject("rule", GWPlist::string(finding.rule));
        item.setObject("severity", GWPlist::string(KVFindingRules::severityText(finding.severity)));
        item.setObject("title", GWPlist::string(finding.title));
        GWPlist evidence = GWPlist::array();
        for (const auto& at : finding.evidence) {
            evidence.append(GWPlist::string(KVFindingRules::evidenceText(at)));
        }
        // Moved in only once filled, as is the item below; neither is used after its move.
        item.setObject("evidence", std::move(evidence));
        list.append(std::move(item));
    }
    return list;
}

// Warnings and notes appear only in the counts; errors are also listed by title.
std::string KVFindingsReport::terminalSummary(const std::vector<KVFinding>& findings)
{
    std::string out = "findings: " + countsText(findings) + "\n";
    for (const auto& finding : findings) {
        if (finding.severity == Severity::Error) {
            out += "  error: " + finding.title + "\n";
        }
    }
    return out;
}
