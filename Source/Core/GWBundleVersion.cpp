/*
 * Converts an application version between a readable text, a fixed-width digit text and one 64-bit
 * integer used for ordering. Both setters first reset the object to its default, then assign the
 * fields and raise the valid flag as the last step, so an early return leaves a zero version that
 * is not valid. The factories start from a default object and fill it through those setters; the
 * appcast one first cuts an attribute value out of the feed. Comparisons use the packed fields
 * alone, so the valid flag takes no part in them.
 */
#include "GWBundleVersion.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "GWStrings.h"

namespace {

// Builds per stage. kFinalBuild is three of these, and both the readable setter and getter depend
// on that relation.
constexpr uint16_t kStageSize = 250;
constexpr uint16_t kFinalBuild = 750;

// The value of the leading decimal digits; 0 when the text does not start
// with one. Saturates instead of wrapping, the callers only keep low bits.
unsigned long long leadingNumber(std::string_view text)
{
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        // Past 100000000000 the value is kept and further digits are dropped, so it cannot exceed
        // 1000000000009 and stays far inside 64 bits.
        value = value > 100000000000ULL ? value : value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// The letter must be passed in lower case, since the upper-case form is computed from it.
size_t findCaseInsensitive(std::string_view text, char letter)
{
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == letter || c == letter - 'a' + 'A') {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

GWBundleVersion GWBundleVersion::initWithReadableString(const std::optional<std::string>& text)
{
    GWBundleVersion version;
    version.setReadableString(text);
    return version;
}

GWBundleVersion GWBundleVersion::initWithLaunchServicesString(const std::optional<std::string>& text)
{
    GWBundleVersion version;
    version.setLaunchServicesString(text);
    return version;
}

GWBundleVersion GWBundleVersion::initWithAppcast(std::string_view bytes)
{
    GWBundleVersion version;
    if (!GWIsValidUTF8(bytes)) {
        return version;
    }
    static constexpr std::string_view attribute = "sparkle:version=\"";
    size_t start = bytes.find(attribute);
    if (start == std::string_view::npos) {
        return version;
    }
    start += attribute.size();
    size_t end = bytes.find('"', start);
    if (end == std::string_view::npos) {
        return version;
    }
    // The attribute must hold the digit form: a value such as 1.2.3 is refused by the setter and
    // the result stays not valid.
    version.setLaunchServicesString(std::string(bytes.substr(start, end - start)));
    return version;
}

uint64_t GWBundleVersion::packedValue() const
{
    // The major number sits highest, so comparing two integers orders by major, minor, bugfix and
    // then build. For 1.2.3b4 the build is 504 and the result 0x01020300000001F8.
    return (uint64_t(_major) << 56) | (uint64_t(_minor) << 48) | (uint64_t(_bugfix) << 40) | uint64_t(_build);
}

int GWBundleVersion::compare(const GWBundleVersion& other) const
{
    uint64_t a = packedValue();
    uint64_t b = other.packedValue();
    return a < b ? -1 : (a > b ? 1 : 0);
}

std::string GWBundleVersion::readableString() const
{
    char buffer[64];
    unsigned major = std::min<unsigned>(_major, 99);
    unsigned minor = std::min<unsigned>(_minor, 99);
    unsigned bugfix = std::min<unsigned>(_bugfix, 99);
    int n = bugfix != 0 ? std::snprintf(buffer, sizeof buffer, "%u.%u.%u", major, minor, bugfix)
                        : std::snprintf(buffer, sizeof buffer, "%u.%u", major, minor);
    std::string text(buffer, static_cast<size_t>(n));
    if (_build >= kFinalBuild && _build % kStageSize == 0) {
        return text;
    }
    const char* letter = "";
    // The remainder is the number within the stage: build 504 gives 4 and the letter b, build 753
    // gives 3 after a point.
    unsigned number = _build % kStageSize;
    if (_build < kStageSize) {
        letter = "d";
    } else if (_build < 2 * kStageSize) {
        letter = "a";
    } else if (_build < kFinalBuild) {
        letter = "b";
    } else if (_build < 4 * kStageSize) {
        letter = ".";
    }
    n = std::snprintf(buffer, sizeof buffer, "%s%u", letter, number);
    text.append(buffer, static_cast<size_t>(n));
    return text;
}

void GWBundleVersion::setReadableString(const std::optional<std::string>& text)
{
    *this = GWBundleVersion();
    if (!text) {
        return;
    }
    std::string_view input = *text;
    std::string_view numbers = input;
    std::optional<std::string_view> stageText;
    unsigned stageBase = kFinalBuild;
    const struct {
        char letter;
        unsigned base;
    } stages[] = {{'d', 0}, {'a', kStageSize}, {'b', 2 * kStageSize}};
    // The loop has no break, so a later stage overrides an earlier one: a text with both an a and
    // a b is read as beta and cut at its first b.
    for (const auto& stage : stages) {
        size_t at = findCaseInsensitive(input, stage.letter);
        if (at != std::string_view::npos) {
            numbers = input.substr(0, at);
            stageText = input.substr(at + 1);
            stageBase = stage.base;
        }
    }
    unsigned long long components[4] = {0, 0, 0, 0};
    size_t index = 0;
    size_t start = 0;
    while (index < 4) {
        size_t dot = numbers.find('.', start);
        // Without a further point, npos is passed as the count and substr takes the rest of the
        // text.
        components[index++] = leadingNumber(numbers.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    _major = static_cast<uint8_t>(components[0] & 0xFF);
    _minor = static_cast<uint8_t>(components[1] & 0xFF);
    _bugfix = static_cast<uint8_t>(components[2] & 0xFF);
    unsigned long long n = stageText ? leadingNumber(*stageText) : 0;
    if (n == 0) {
        n = components[3];
    }
    // The limit of 249 keeps the number from spilling into the next stage: b300 becomes build 749,
    // not 800.
    n = std::min<unsigned long long>(n, kStageSize - 1);
    _build = static_cast<uint16_t>(stageBase + n);
    _valid = true;
}

std::string GWBundleVersion::launchServicesString() const
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%02u%02u%02u%03u", std::min<unsigned>(_major, 99),
                  std::min<unsigned>(_minor, 99), std::min<unsigned>(_bugfix, 99), unsigned(_build));
    std::string text(digits);
    // The second position already counts the first point: 010203504 becomes 01020.3504 and then
    // 01020.35.04.
    text.insert(5, ".");
    text.insert(8, ".");
    return text;
}

void GWBundleVersion::setLaunchServicesString(const std::optional<std::string>& text)
{
    *this = GWBundleVersion();
    if (!text) {
        return;
    }
    std::string trimmed = GWTrimWhitespaceAndNewlines(*text);
    if (trimmed.size() != 11) {
        return;
    }
    std::string digits;
    for (size_t i = 0; i < trimmed.size(); ++i) {
        char c = trimmed[i];
        if (c >= '0' && c <= '9') {
            // Points are accepted at positions 5 and 8 alone, so at least nine digits remain for
            // the fixed offsets read below.
            digits.push_back(c);
        } else if (!(c == '.' && (i == 5 || i == 8))) {
            return;
        }
    }
    auto number = [&](size_t from, size_t count) {
        unsigned value = 0;
        for (size_t i = from; i < from + count; ++i) {
            value = value * 10 + static_cast<unsigned>(digits[i] - '0');
        }
        return value;
    };
    _major = static_cast<uint8_t>(number(0, 2));
    _minor = static_cast<uint8_t>(number(2, 2));
    _bugfix = static_cast<uint8_t>(number(4, 2));
    _build = static_cast<uint16_t>(number(6, 3));
    _valid = true;
}

std::string GWBundleVersion::description() const
{
    return readableString() + " (" + launchServicesString() + ")";
}
