/*
 * Turns os-release text into an ordered list of key and value pairs and answers lookups from it.
 * systemRelease tries the candidate paths in order through fromFile, which reads a whole file and
 * hands its text to fromString. fromString cuts the text into lines, skips those that are not
 * assignments and decodes the right-hand side with unquoted before storing it. An unreadable file
 * gives nullopt, while text without a usable line still gives an object, only an empty one.
 */
#include "GWOSRelease.h"

#include "GWFileSystem.h"
#include "GWPlatformPaths.h"

namespace {

std::string_view trimmed(std::string_view s)
{
    // The view only shrinks, so the result points into the caller's text. Dropping '\r' lets lines
    // that end in CRLF parse like those that end in LF.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool isKeyCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Values follow shell quoting: double quotes allow the escapes \" \\ \$ \`,
// single quotes take everything literally, unquoted text ends at white space.
std::string unquoted(std::string_view raw)
{
    std::string out;
    // Holds the open quote character, or 0 outside quotes. A quote switches the mode without
    // ending the value, so a"b c"d gives ab cd, and one left open runs to the end of the text.
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (quote == 0) {
            if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '\\' && i + 1 < raw.size()) {
                out += raw[++i];
            } else if (c == ' ' || c == '\t' || c == '#') {
                break;
            } else {
                out += c;
            }
        } else if (c == quote) {
            quote = 0;
        } else if (quote == '"' && c == '\\' && i + 1 < raw.size() &&
                   (raw[i + 1] == '"' || raw[i + 1] == '\\' || raw[i + 1] == '$' || raw[i + 1] == '`')) {
            out += raw[++i];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

GWOSRelease GWOSRelease::fromString(std::string_view text)
{
    GWOSRelease release;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // Without a newline end is npos, and end + 1 would wrap to 0 and yield the same text
        // forever; the empty view ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            continue;
        }
        std::string_view key = line.substr(0, equals);
        bool valid = true;
        for (char c : key) {
            valid = valid && isKeyCharacter(c);
        }
        if (!valid) {
            continue;
        }
        std::string value = unquoted(line.substr(equals + 1));
        bool replaced = false;
        // A repeated key keeps its first place: A=1, B=2, A=3 is stored as A=3, B=2. Keys stay
        // unique, so value can stop at its first match.
        for (auto& entry : release._values) {
            if (entry.first == key) {
                entry.second = value;  // the last assignment counts, as in a shell
                replaced = true;
            }
        }
        if (!replaced) {
            release._values.emplace_back(std::string(key), std::move(value));
        }
    }
    return release;
}

std::optional<GWOSRelease> GWOSRelease::fromFile(const std::string& path)
{
    // A file that opens but cannot be read (a folder in its place, an I/O
    // error) counts as missing, so that the next candidate is tried.
    std::optional<std::string> contents = GWReadFile(path);
    if (!contents) {
        return std::nullopt;
    }
    return fromString(*contents);
}

std::optional<GWOSRelease> GWOSRelease::systemRelease()
{
    for (const std::string& path : GWPlatformPaths::osReleasePaths()) {
        if (std::optional<GWOSRelease> release = fromFile(path)) {
            return release;
        }
    }
    return std::nullopt;
}

std::optional<std::string> GWOSRelease::value(std::string_view key) const
{
    for (const auto& entry : _values) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return std::nullopt;
}
