/*
 * Takes path texts apart and joins them again without checking that they exist. The helper pieces
 * supplies the non-empty components for standardizing and for listing, while extensionDot makes
 * the functions that read or delete an extension agree on where it starts. Only homeDirectory and
 * tilde expansion look outside the text, at HOME and the account lookups.
 */
#include "GWPath.h"

#include "GWUsers.h"

#include <cstdlib>
#include <unistd.h>

namespace {

std::string_view withoutTrailingSlashes(std::string_view path)
{
    // Stopping at one character keeps the root: "/" and "//" both give "/".
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

// Splits at "/" and drops empty pieces.
std::vector<std::string_view> pieces(std::string_view path)
{
    // The views point into path, so its text must outlive the result.
    std::vector<std::string_view> result;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            result.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return result;
}

// Position of the extension's dot in the last component, or npos.
size_t extensionDot(std::string_view path)
{
    path = withoutTrailingSlashes(path);
    size_t slash = path.rfind('/');
    size_t componentStart = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // The second test rejects a dot in an earlier folder as well as a leading one: in "/a.b/c" the
    // dot is at 2 and the component starts at 5. The third rejects a dot at the very end, as in
    // "a.".
    if (dot == std::string_view::npos || dot <= componentStart || dot + 1 >= path.size()) {
        return std::string_view::npos;
    }
    return dot;
}

}  // namespace

std::string GWPath::stringByStandardizingPath(std::string_view path)
{
    if (path.empty()) {
        return {};
    }
    bool absolute = isAbsolutePath(path);
    std::vector<std::string_view> kept;
    for (std::string_view piece : pieces(path)) {
        if (piece == ".") {
            continue;
        }
        if (piece == "..") {
            // A kept ".." must not be cancelled by the next one. For "a/../../b" the first ".."
            // removes "a", the second finds nothing left and is kept, and the result is "../b".
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(piece);
            }
            continue;
        }
        kept.push_back(piece);
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            result += '/';
        }
        result += kept[i];
    }
    if (result.empty()) {
        return ".";
    }
    return result;
}

std::string GWPath::homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    // Goes by the effective user ID, so a process acting as another user gets that user's home,
    // unless HOME is absolute and wins above.
    return GWHomeDirectoryForUserID(::geteuid()).value_or("");
}

std::string GWPath::stringByExpandingTildeInPath(std::string_view path)
{
    if (path.empty() || path.front() != '~') {
        return std::string(path);
    }
    size_t slash = path.find('/');
    // The path starts with "~", so slash is at least 1 here and slash - 1 cannot wrap. "~name/x"
    // has its slash at 5, which gives the user "name" and the rest "/x".
    std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    std::string home;
    if (user.empty()) {
        home = homeDirectory();
    } else {
        home = GWHomeDirectoryForUserName(std::string(user)).value_or("");
    }
    if (home.empty()) {
        return std::string(path);
    }
    std::string expanded = std::string(withoutTrailingSlashes(home));
    // With "/" as home, "~/x" would become "//x". A bare "~" has no rest and still gives "/".
    if (expanded == "/" && !rest.empty()) {
        expanded.clear();
    }
    return expanded + std::string(rest);
}

std::string GWPath::lastPathComponent(std::string_view path)
{
    path = withoutTrailingSlashes(path);
    if (path == "/") {
        return "/";
    }
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string GWPath::stringByDeletingLastPathComponent(std::string_view path)
{
    path = withoutTrailingSlashes(path);
    if (path == "/") {
        return "/";
    }
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    std::string_view parent = path.substr(0, slash);
    // Doubled separators leave slashes behind: "/a//b" is cut to "/a/" and then becomes "/a". For
    // "/a" the parent is empty, which stands for the root.
    while (parent.size() > 1 && parent.back() == '/') {
        parent.remove_suffix(1);
    }
    return parent.empty() ? "/" : std::string(parent);
}

std::string GWPath::pathExtension(std::string_view path)
{
    size_t dot = extensionDot(path);
    if (dot == std::string_view::npos) {
        return {};
    }
    // extensionDot measured the trimmed path, so the same trimming is needed here: "a.txt/" gives
    // "txt", not "txt/". The index holds because only the end is cut.
    return std::string(withoutTrailingSlashes(path).substr(dot + 1));
}

std::string GWPath::stringByDeletingPathExtension(std::string_view path)
{
    std::string_view trimmed = withoutTrailingSlashes(path);
    size_t dot = extensionDot(trimmed);
    if (dot == std::string_view::npos) {
        return std::string(trimmed);
    }
    return std::string(trimmed.substr(0, dot));
}

std::string GWPath::stringByAppendingPathExtension(std::string_view path, std::string_view extension)
{
    std::string_view trimmed = withoutTrailingSlashes(path);
    if (trimmed.empty() || trimmed == "/" || extension.find('/') != std::string_view::npos) {
        return std::string(path);
    }
    if (extension.empty()) {
        return std::string(trimmed);
    }
    return std::string(trimmed) + "." + std::string(extension);
}

std::string GWPath::stringByAppendingPathComponent(std::string_view path, std::string_view component)
{
    if (component.empty()) {
        return std::string(path);
    }
    if (path.empty()) {
        return std::string(component);
    }
    // A leading "/" does not make the component replace the path: "/a" and "/b" give "/a/b". A
    // component of slashes alone adds nothing, so "a/" and "/" give "a".
    while (!component.empty() && component.front() == '/') {
        component.remove_prefix(1);
    }
    std::string result(path);
    if (component.empty()) {
        return std::string(withoutTrailingSlashes(result));
    }
    while (result.size() > 1 && result.back() == '/') {
        result.pop_back();
    }
    // After the loop only the root can still end in "/", so "/" and "b" join to "/b" and not
    // "//b".
    if (result.back() != '/') {
        result += '/';
    }
    return result + std::string(component);
}

std::vector<std::string> GWPath::pathComponents(std::string_view path)
{
    std::vector<std::string> result;
    if (isAbsolutePath(path)) {
        result.emplace_back("/");
    }
    for (std::string_view piece : pieces(path)) {
        result.emplace_back(piece);
    }
    return result;
}

std::string GWPath::pathWithComponents(const std::vector<std::string>& components)
{
    std::string result;
    for (const auto& component : components) {
        // The first component meets an empty result and is taken as it stands, which preserves a
        // leading "/": {"/", "a", "b"} grows from "/" to "/a" to "/a/b".
        result = stringByAppendingPathComponent(result, component);
    }
    return result;
}
