/*
 * Formats byte counts as short texts with a unit and reads such texts back. Formatting divides the
 * count by 1000 or 1024 until it no longer exceeds that base, and the object methods end in the
 * same formatter with base 1000. Reading multiplies the leading digits by a power of 1000 chosen
 * from a unit letter in the text.
 */
#include "GWByteCountFormatter.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "GWStrings.h"

namespace {

constexpr std::array<const char*, 9> kUnitNames = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};

}  // namespace

std::string GWByteCountFormatter::stringFromByteCount(uint64_t count)
{
    return stringFromByteCount(count, false);
}

std::string GWByteCountFormatter::stringFromByteCount(uint64_t count, bool decimalFormat)
{
    const long double base = decimalFormat ? 1000.0L : 1024.0L;
    long double x = static_cast<long double>(count);
    long double scale = 1;
    size_t unit = 0;
    const auto& names = kUnitNames;
    // The comparison is strict, so 1024 stays "1024 bytes" in units of 1024. The second condition
    // keeps unit inside the name table.
    while (x > base && unit + 1 < names.size()) {
        x /= base;
        scale *= base;
        ++unit;
    }
    char buffer[64];
    // Bytes and KB have a scale of at most 1024 and print without decimals: 1536 gives "2 KB" and
    // 1572864 gives "1.5 MB" in units of 1024.
    int n = scale > 1024 ? std::snprintf(buffer, sizeof buffer, "%0.1lf %s", static_cast<double>(x), names[unit])
                         : std::snprintf(buffer, sizeof buffer, "%0.0lf %s", static_cast<double>(x), names[unit]);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::optional<std::string> GWByteCountFormatter::stringForObjectValue(const GWPlist& object) const
{
    if (auto integer = object.integerValue()) {
        return stringFromByteCount(static_cast<uint64_t>(*integer), true);
    }
    if (auto real = object.realValue()) {
        double value = *real;
        // Converting a double outside the range of uint64_t is undefined, so the limits are tested
        // before the cast.
        uint64_t count = value <= 0 ? 0 : (value >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(value));
        return stringFromByteCount(count, true);
    }
    if (auto flag = object.booleanValue()) {
        return stringFromByteCount(*flag ? 1 : 0, true);
    }
    return std::nullopt;
}

std::optional<GWAttributedString> GWByteCountFormatter::attributedStringForObjectValue(
    const GWPlist& object, const GWPlist& defaultAttributes) const
{
    auto text = stringForObjectValue(object);
    if (!text) {
        return std::nullopt;
    }
    return GWAttributedString{*text, defaultAttributes};
}

bool GWByteCountFormatter::getObjectValue(uint64_t* object, const std::string& string, std::string* errorDescription) const
{
    (void)errorDescription;
    std::string lower = GWASCIILowercase(string);
    // The formatter writes small counts with the word "bytes"; its letters e
    // and t must not be taken for exa or tera, so the word is set aside before
    // the unit letters are looked for.
    std::string letters;
    letters.reserve(lower.size());
    for (size_t i = 0; i < lower.size();) {
        if (lower.compare(i, 4, "byte") == 0) {
            // The plural is tested first so that its s goes with the word.
            i += lower.compare(i, 5, "bytes") == 0 ? 5 : 4;
            letters.push_back(' ');
        } else {
            letters.push_back(lower[i++]);
        }
    }
    uint64_t multiplier = 1;
    const struct {
        char letter;
        uint64_t multiplier;
    } units[] = {{'e', 1000000000000000000ULL}, {'p', 1000000000000000ULL}, {'t', 1000000000000ULL},
                 {'g', 1000000000ULL},          {'m', 1000000ULL},          {'k', 1000ULL}};
    // The units run from largest to smallest and the first letter found wins.
    for (const auto& unit : units) {
        if (letters.find(unit.letter) != std::string::npos) {
            multiplier = unit.multiplier;
            break;
        }
    }
    size_t digits = 0;
    uint64_t value = 0;
    // Digits are taken from the lower-cased text itself, not from the copy in which the word was
    // replaced.
    while (digits < lower.size() && lower[digits] >= '0' && lower[digits] <= '9') {
        value = value * 10 + static_cast<uint64_t>(lower[digits] - '0');
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    // A null object lets a caller ask just whether the text can be read.
    if (object) {
        *object = value * multiplier;
    }
    return true;
}
