#include "KVControlFileMasking.h"

#include <algorithm>
#include <string_view>

#include "KVIPPAttribute.h"
#include "KVIPPPacketDecoding.h"
#include "KVLeakCheck.h"

namespace {

bool isNamed(std::string_view key, std::string_view name)
{
    // ASCII case folding: the names are ASCII, and the C library's tolower
    // costs a call per byte.
    return key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

void note(std::vector<std::string>& findings, const std::string& finding)
{
    if (std::find(findings.begin(), findings.end(), finding) == findings.end()) {
        findings.push_back(finding);
    }
}

// The value's text replaced by its masking: octet for octet where the
// masking kept its length, else all of it masked.
void overwrite(std::string& message, const KVIPPValueSpan& span, const std::string& masked)
{
    auto text = message.begin() + static_cast<std::ptrdiff_t>(span.textOffset);
    if (masked.size() == span.textLength) {
        std::copy(masked.begin(), masked.end(), text);
    } else {
        std::fill_n(text, span.textLength, '*');
    }
}

// Whether the two decodings found the same values in the same places.
bool sameFraming(const KVIPPValueSpans& a, const KVIPPValueSpans& b)
{
    return a.decodedLength == b.decodedLength && a.values.size() == b.values.size() &&
           std::equal(a.values.begin(), a.values.end(), b.values.begin(), [](const auto& x, const auto& y) {
               return x.key == y.key && x.tag == y.tag && x.attribute == y.attribute && x.offset == y.offset &&
                      x.length == y.length && x.textOffset == y.textOffset && x.textLength == y.textLength;
           });
}

}  // namespace

KVControlFileMasking::Masking KVControlFileMasking::maskSecrets(std::string& message)
{
    Masking result;
    KVIPPValueSpans spans;
    KVIPPError error = kIPPErrorNone;
    KVIPPPacketDecoding::packetWithDataRepresentation(message, true, spans, &error);
    result.decodedLength = spans.decodedLength;

    bool changed = false;
    for (const auto& span : spans.values) {
        if (span.textLength == 0) {
            continue;
        }
        result.texts.emplace_back(span.textOffset, span.textLength);
        const std::string_view text(message.data() + span.textOffset, span.textLength);
        const char* const password = isNamed(span.key, "job-password")        ? "job-password value"
                                     : isNamed(span.key, "document-password") ? "document-password value"
                                                                              : nullptr;
        // Of several auth-info values the last is the password; the others
        // (a user name, a domain) stay, as the description keeps them.
        const bool authInfo = isNamed(span.key, "auth-info") && span.index + 1 == span.valueCount;
        if ((password || authInfo) && text.find_first_not_of('*') != std::string_view::npos) {
            overwrite(message, span, std::string());
            note(result.findings, password ? password : "auth-info value");
            changed = true;
            continue;
        }
        if (span.tag == kIPPTagURI) {
            if (std::string masked = KVURLStringMaskingPassword(text); masked != text) {
                overwrite(message, span, masked);
                note(result.findings, "password URI");
                changed = true;
            }
        }
        std::vector<std::string> found;
        std::string masked = KVLeakCheck::maskedText(text, &found);
        if (!found.empty()) {
            // A key block keeps its BEGIN line in a text's masking, which
            // would be found again: in a value the whole of it goes.
            if (std::find(found.begin(), found.end(), "private key") != found.end()) {
                masked.clear();
            }
            overwrite(message, span, masked);
            for (const auto& finding : found) {
                note(result.findings, finding);
            }
            changed = true;
        }
    }
    if (changed) {
        KVIPPValueSpans after;
        KVIPPError afterError = kIPPErrorNone;
        KVIPPPacketDecoding::packetWithDataRepresentation(message, true, after, &afterError);
        result.intact = afterError == error && sameFraming(spans, after);
    }
    return result;
}
