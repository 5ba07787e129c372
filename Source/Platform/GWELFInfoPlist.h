#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reads one section of an ELF file (32- or 64-bit, either byte order) by its
// section headers. Every offset and size is checked against the file before
// it is used, so a truncated or hostile file gives none, never a bad read.
class GWELFInfoPlist {
public:
    // The name of the section the build embeds the info dictionary in.
    static constexpr std::string_view kSectionName = ".info_plist";

    // The bytes of the ".info_plist" section of the file at path; none when
    // the file cannot be mapped, is not ELF, or has no such section.
    static std::optional<std::string> infoPlistData(const std::string& path);

    // The bytes of a named section of the file at path (mapped read-only).
    static std::optional<std::string> sectionContents(const std::string& path, std::string_view sectionName);
    // Same over an ELF image already in memory.
    static std::optional<std::string> sectionContentsOfImage(std::string_view image, std::string_view sectionName);
};
