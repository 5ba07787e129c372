#pragma once

#include <string>
#include <string_view>
#include <vector>

// Path texts, handled textually: nothing here touches the file system except
// tilde expansion, which reads the account database.
class GWPath {
public:
    // Repeated "/" collapsed, "." components removed, ".." resolved against
    // the component before it (at the root it is dropped; at the start of a
    // relative path it stays), trailing "/" dropped. "" stays "", "/" stays
    // "/", and a relative path that resolves to nothing gives ".".
    // No tilde expansion and no symbolic links.
    static std::string stringByStandardizingPath(std::string_view path);

    // "~" and "~/x": the home folder of the user the process runs as
    // ($HOME when it is an absolute path, else the account database).
    // "~name" and "~name/x": that account's home folder. A path that does not
    // begin with "~", or names an unknown account, is returned unchanged.
    static std::string stringByExpandingTildeInPath(std::string_view path);
    // The home folder that "~" stands for; empty when it cannot be found.
    static std::string homeDirectory();

    // "/a/b/" -> "b", "/" -> "/", "" -> "".
    static std::string lastPathComponent(std::string_view path);
    // "/a/b" -> "/a", "/a" -> "/", "a" -> "", "/" -> "/".
    static std::string stringByDeletingLastPathComponent(std::string_view path);
    // Text after the last "." of the last component; empty when that
    // component has no "." or only a leading one (".profile").
    static std::string pathExtension(std::string_view path);
    // "x.tar.gz" -> "x.tar", "/a.b/c" -> "/a.b/c", ".profile" -> ".profile".
    static std::string stringByDeletingPathExtension(std::string_view path);
    // Inserts the dot: "diag" + "zip" -> "diag.zip", "x.ZIP" + "zip" ->
    // "x.ZIP.zip"; a trailing "/" is dropped first. A path with no last
    // component ("", "/") or an extension holding "/" gives the path unchanged.
    static std::string stringByAppendingPathExtension(std::string_view path, std::string_view extension);
    // Joins with exactly one "/" between the two; an empty side gives the other.
    static std::string stringByAppendingPathComponent(std::string_view path, std::string_view component);

    // "/a/b" -> {"/", "a", "b"}; "a//b/" -> {"a", "b"}.
    static std::vector<std::string> pathComponents(std::string_view path);
    static std::string pathWithComponents(const std::vector<std::string>& components);
    static bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }
};
