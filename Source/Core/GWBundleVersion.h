#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An application version: major, minor, bugfix and a build number that
// encodes the release stage (0-249 development "d", 250-499 alpha "a",
// 500-749 beta "b", 750 final, 751-999 final with a fourth number).
// Readable form: 1.2.3b4. Numeric form: 01020.35.04 (five digits, a point, two
// digits, a point, two digits). Parsers never fail loudly: a text they cannot
// read leaves the version zero and not valid.
class GWBundleVersion {
public:
    GWBundleVersion() = default;

    static GWBundleVersion initWithReadableString(const std::optional<std::string>& text);
    static GWBundleVersion initWithLaunchServicesString(const std::optional<std::string>& text);
    // The numeric form in the first sparkle:version="…" attribute of an update
    // feed; zero and not valid when the bytes are not UTF-8 or hold none.
    static GWBundleVersion initWithAppcast(std::string_view bytes);

    std::string readableString() const;
    void setReadableString(const std::optional<std::string>& text);
    std::string launchServicesString() const;
    void setLaunchServicesString(const std::optional<std::string>& text);

    bool isValid() const { return _valid; }
    uint8_t major() const { return _major; }
    uint8_t minor() const { return _minor; }
    uint8_t bugfix() const { return _bugfix; }
    uint16_t build() const { return _build; }
    // Major in bits 56-63, minor 48-55, bugfix 40-47, build 0-15.
    uint64_t packedValue() const;

    // -1, 0 or 1 by the packed values.
    int compare(const GWBundleVersion& other) const;
    bool isEqual(const GWBundleVersion& other) const { return compare(other) == 0; }
    bool isLessThan(const GWBundleVersion& other) const { return compare(other) < 0; }
    bool isGreaterThan(const GWBundleVersion& other) const { return compare(other) > 0; }
    bool isGreaterThanOrEqualTo(const GWBundleVersion& other) const { return compare(other) >= 0; }
    bool operator==(const GWBundleVersion& other) const { return compare(other) == 0; }
    std::strong_ordering operator<=>(const GWBundleVersion& other) const { return packedValue() <=> other.packedValue(); }

    // major + minor + bugfix; the build takes no part.
    size_t hash() const { return size_t(_major) + _minor + _bugfix; }
    // "1.2.3 (01020.37.50)"
    std::string description() const;

private:
    uint8_t _major = 0;
    uint8_t _minor = 0;
    uint8_t _bugfix = 0;
    uint16_t _build = 0;
    bool _valid = false;
};
