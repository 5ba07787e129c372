#include "KVConfigurationMasking.h"

#include "KVIPPAttribute.h"

#include <optional>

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

// The offset of the at-sign that closes the URI's user information, the same
// one the masking takes: the last one before the path, query or fragment.
size_t userInfoEnd(std::string_view uri, size_t authorityStart)
{
    size_t authorityEnd = uri.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) {
        authorityEnd = uri.size();
    }
    size_t at = uri.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
    return at == std::string_view::npos ? std::string_view::npos : authorityStart + at;
}

struct MaskedPart {
    std::string text;
    size_t replacedLength;
};

// The URI's scheme and user information with the password masked, replacing
// the URI up to and including the at-sign that closes the user information;
// none when the URI holds no password. The masking gives a user without a
// password an empty one ("user:@host"); a file keeps such a URI as it was.
std::optional<MaskedPart> maskedUserInfo(std::string_view uri, size_t authorityStart)
{
    size_t at = userInfoEnd(uri, authorityStart);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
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

}  // namespace

std::string KVConfigurationMaskingPasswords(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    size_t copied = 0;
    size_t searchFrom = 0;
    for (;;) {
        size_t separator = text.find("://", searchFrom);
        if (separator == std::string_view::npos) {
            break;
        }
        searchFrom = separator + 3;
        size_t schemeStart = separator;
        while (schemeStart > copied && isSchemeCharacter(text[schemeStart - 1])) {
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
        size_t uriEnd = separator + 3;
        while (uriEnd < text.size() && !endsURI(text[uriEnd])) {
            ++uriEnd;
        }
        std::string_view uri = text.substr(schemeStart, uriEnd - schemeStart);
        size_t authorityStart = separator + 3 - schemeStart;
        auto masked = maskedUserInfo(uri, authorityStart);
        if (!masked) {
            continue;
        }
        result.append(text.substr(copied, schemeStart - copied));
        result.append(masked->text);
        // The host and what follows go on through the search, so that a URI
        // inside this one's path or query is masked too.
        copied = schemeStart + masked->replacedLength;
        searchFrom = copied;
    }
    result.append(text.substr(copied));
    return result;
}
