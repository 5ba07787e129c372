#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "GWPlist.h"

// A text with display attributes, as a text-field formatter hands it out.
struct GWAttributedString {
    std::string string;
    GWPlist attributes;
};

// Byte counts as short texts ("1.5 MB", "2 KB", "1024 bytes") and back.
class GWByteCountFormatter {
public:
    // Units of 1024, as the log header shows them.
    static std::string stringFromByteCount(uint64_t count);
    // Units of 1000 when decimalFormat is set, else of 1024. A count equal to
    // the base stays in the smaller unit; from MB on one decimal is shown.
    static std::string stringFromByteCount(uint64_t count, bool decimalFormat);

    // A number (integer, real or boolean) in units of 1000; none otherwise.
    std::optional<std::string> stringForObjectValue(const GWPlist& object) const;
    std::optional<GWAttributedString> attributedStringForObjectValue(const GWPlist& object,
                                                                     const GWPlist& defaultAttributes) const;

    // Reads "10 KB" as 10000, "5 mb" as 5000000, "10 bytes" as 10: the leading
    // digits (no blanks skipped) times the power of 1000 that the largest
    // unit letter present names. False, and nothing stored, without digits.
    // Never supplies an error description.
    bool getObjectValue(uint64_t* object, const std::string& string, std::string* errorDescription = nullptr) const;
};
