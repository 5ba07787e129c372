#include "KVConfigurationMasking.h"

#include "KVIPPAttribute.h"

#include <optional>
#include <utility>
#include <vector>

namespace {

bool isSchemeCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where a URI written into free text ends: at white space, a control
// character, or one of the delimiters that RFC 3986 (appendix C) suggests
// around URIs in text. None of them may stand unescaped in a URI.
bool endsURI(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '"' || c == '<' || c == '>';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Where a URI's authority ends: at its path, query or fragment, or where the
// URI ends. Each search stops at the next "://" (its slash), so that the
// searches over a line take time in proportion to the line.
size_t authorityEnd(std::string_view text, size_t authorityStart)
{
    size_t end = authorityStart;
    while (end < text.size() && !endsURI(text[end]) && text[end] != '/' && text[end] != '?' && text[end] != '#') {
        ++end;
    }
    return end;
}

// A password typed with a blank in it, or before the at-sign ("ipp://bob:pw
// @host"), ends a URI written into text early; a client given the whole
// string still takes it for the user information. The at-sign is looked for
// this far past the blank, over at most this many blanks.
constexpr size_t kBlankReach = 64;
constexpr size_t kBlanksInReach = 2;

struct MaskedPart {
    std::string text;
    size_t replacedLength;
};

// The URI's scheme and user information with the password masked, replacing
// the URI up to and including the at-sign that closes the user information;
// none when the URI holds no password. The masking gives a user without a
// password an empty one ("user:@host"); a file keeps such a URI as it was.
// `uri` ends where its authority does: the masking keeps the rest as it is.
std::optional<MaskedPart> maskedUserInfo(std::string_view uri, size_t authorityStart)
{
    size_t at = uri.substr(authorityStart).rfind('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    at += authorityStart;
    std::string masked = KVURLStringMaskingPassword(uri);
    std::string withEmptyPassword(uri.substr(0, at));
    withEmptyPassword += ':';
    withEmptyPassword += uri.substr(at);
    if (masked == uri || masked == withEmptyPassword) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(at + 1);
    if (masked.size() >= rest.size() && std::string_view(masked).substr(masked.size() - rest.size()) == rest) {
        masked.resize(masked.size() - rest.size());
        return MaskedPart{std::move(masked), at + 1};
    }
    // Should the masking ever take the URI apart differently, its whole
    // result stands: a password must not survive for the sake of a byte.
    return MaskedPart{std::move(masked), uri.size()};
}

// A password that stands outside the URI's authority, as a client still
// takes it: the user information of an SMB printer's first path segment
// ("smb://WORKGROUP/user:pass@server/queue"), or one that a blank cut off
// from its at-sign. The password's offset and end in the text; none when the
// URI holds no such password.
std::optional<std::pair<size_t, size_t>> passwordPastAuthority(std::string_view text, size_t authorityStart,
                                                               size_t authorityEnd)
{
    std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
    if (authority.find('@') != std::string_view::npos || authorityEnd >= text.size()) {
        return std::nullopt;
    }
    if (text[authorityEnd] == '/') {
        const size_t segmentStart = authorityEnd + 1;
        const size_t segmentEnd = ::authorityEnd(text, segmentStart);
        std::string_view segment = text.substr(segmentStart, segmentEnd - segmentStart);
        const size_t at = segment.rfind('@');
        const size_t colon = segment.find(':');
        if (at == std::string_view::npos || colon == std::string_view::npos || colon + 1 >= at) {
            return std::nullopt;
        }
        return std::make_pair(segmentStart + colon + 1, segmentStart + at);
    }
    const size_t colon = authority.find(':');
    if (!isBlank(text[authorityEnd]) || colon == std::string_view::npos) {
        return std::nullopt;
    }
    size_t blanks = 0;
    for (size_t i = authorityEnd; i < text.size() && i < authorityEnd + kBlankReach; ++i) {
        const char c = text[i];
        if (isBlank(c)) {
            if (++blanks > kBlanksInReach) {
                return std::nullopt;
            }
            continue;
        }
        if (endsURI(c) || c == '/' || c == '?' || c == '#') {
            return std::nullopt;
        }
        if (c == '@') {
            // The last at-sign of the run closes the user information, as
            // the masking takes it once the blank is gone.
            size_t at = i;
            for (size_t j = i + 1; j < text.size() && !endsURI(text[j]) && text[j] != '/' && text[j] != '?' &&
                                   text[j] != '#';
                 ++j) {
                if (text[j] == '@') {
                    at = j;
                }
            }
            // A host must follow, and the password must be more than blanks.
            if (at + 1 >= text.size() || endsURI(text[at + 1]) || authorityStart + colon + 1 >= authorityEnd) {
                return std::nullopt;
            }
            return std::make_pair(authorityStart + colon + 1, at);
        }
    }
    return std::nullopt;
}

// Where the password of a URI that the masking masks in its authority
// stands: after the first colon of the user information, or an escaped one
// before it, up to the at-sign.
std::pair<size_t, size_t> passwordInAuthority(std::string_view uri, size_t authorityStart, size_t replacedLength)
{
    const size_t at = replacedLength - 1;
    std::string_view userInfo = uri.substr(authorityStart, at - authorityStart);
    size_t colon = userInfo.find(':');
    size_t skip = 1;
    for (size_t i = 0; i + 2 < userInfo.size() && i < colon; ++i) {
        if (userInfo[i] == '%' && userInfo[i + 1] == '3' && (userInfo[i + 2] == 'A' || userInfo[i + 2] == 'a')) {
            colon = i;
            skip = 3;
            break;
        }
    }
    if (colon == std::string_view::npos) {
        return {at, at};
    }
    return {authorityStart + colon + skip, at};
}

// Visits every password of the text's URIs in order: `inAuthority(schemeStart,
// masked)` for one the masking masks in the URI's authority, `pastAuthority(
// start, end)` for one that stands past it.
template <typename InAuthority, typename PastAuthority>
void forEachPassword(std::string_view text, InAuthority inAuthority, PastAuthority pastAuthority)
{
    size_t searchFrom = 0;
    size_t consumed = 0;
    for (;;) {
        size_t separator = text.find("://", searchFrom);
        if (separator == std::string_view::npos) {
            break;
        }
        searchFrom = separator + 3;
        size_t schemeStart = separator;
        while (schemeStart > consumed && isSchemeCharacter(text[schemeStart - 1])) {
            --schemeStart;
        }
        // A scheme begins with a letter; digits, "+", "-" and "." in front of
        // it belong to the text before.
        while (schemeStart < separator && !isLetter(text[schemeStart])) {
            ++schemeStart;
        }
        if (schemeStart == separator) {
            continue;
        }
        const size_t authorityStart = separator + 3;
        const size_t authorityStop = authorityEnd(text, authorityStart);
        std::string_view uri = text.substr(schemeStart, authorityStop - schemeStart);
        if (auto masked = maskedUserInfo(uri, authorityStart - schemeStart)) {
            inAuthority(schemeStart, *masked);
            // The host and what follows go on through the search, so that a
            // URI inside this one's path or query is masked too.
            consumed = schemeStart + masked->replacedLength;
            searchFrom = consumed;
        } else if (auto password = passwordPastAuthority(text, authorityStart, authorityStop)) {
            pastAuthority(password->first, password->second);
            consumed = password->second;
            searchFrom = consumed;
        }
    }
}

}  // namespace

std::string KVConfigurationMaskingPasswords(std::string_view text)
{
    std::string result;
    size_t copied = 0;
    forEachPassword(
        text,
        [&](size_t schemeStart, const MaskedPart& masked) {
            result.append(text.substr(copied, schemeStart - copied));
            result.append(masked.text);
            copied = schemeStart + masked.replacedLength;
        },
        [&](size_t start, size_t end) {
            result.append(text.substr(copied, start - copied));
            result.append(KVMaskedString(text.substr(start, end - start)));
            copied = end;
        });
    if (copied == 0) {
        return std::string(text);
    }
    result.append(text.substr(copied));
    return result;
}

std::vector<std::pair<size_t, size_t>> KVConfigurationPasswordRanges(std::string_view text)
{
    std::vector<std::pair<size_t, size_t>> ranges;
    auto add = [&](size_t start, size_t end) {
        if (end > start) {
            ranges.emplace_back(start, end - start);
        }
    };
    forEachPassword(
        text,
        [&](size_t schemeStart, const MaskedPart& masked) {
            if (masked.replacedLength == 0 || text[schemeStart + masked.replacedLength - 1] != '@') {
                // Taken apart otherwise: all of it counts.
                add(schemeStart, schemeStart + masked.replacedLength);
                return;
            }
            const size_t separator = text.find("://", schemeStart);
            auto [start, end] = passwordInAuthority(text.substr(schemeStart), separator + 3 - schemeStart,
                                                    masked.replacedLength);
            add(schemeStart + start, schemeStart + end);
        },
        add);
    return ranges;
}
