#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The KEY=value lines of an os-release file, the one place a Linux system
// states its name and version.
class GWOSRelease {
public:
    // Reads the system's file: /etc/os-release, else /usr/lib/os-release
    // (below the system root when one is set); none when neither can be read.
    static std::optional<GWOSRelease> systemRelease();
    static std::optional<GWOSRelease> fromFile(const std::string& path);
    static GWOSRelease fromString(std::string_view text);

    // The unquoted value of a key; none when the file does not set it.
    std::optional<std::string> value(std::string_view key) const;
    const std::vector<std::pair<std::string, std::string>>& values() const { return _values; }

private:
    std::vector<std::pair<std::string, std::string>> _values;
};
