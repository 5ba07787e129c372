#include "KVIPPAttribute.h"

#include "GWDescription.h"
#include "KVIPPPacket.h"
#include "KVIPPTypes.h"
#include "KVIPPWriteStream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

std::optional<KVIPPValue> KVIPPAttribute::singleValue() const
{
    if (_values.empty())
        return std::nullopt;
    return _values.front();
}

void KVIPPAttribute::_checkEncodable()
{
    bool ok = !_key || KVIPPIsEncodableString(*_key);
    for (size_t i = 0; ok && i < _values.size(); ++i) {
        const KVIPPValue& v = _values[i];
        if (v.isText())
            ok = KVIPPIsEncodableString(v.textValue());
        else if (v.isNameWithLanguage()) {
            const auto& n = v.nameWithLanguageValue();
            ok = n.name() && n.language() && KVIPPIsEncodableString(*n.name()) && KVIPPIsEncodableString(*n.language());
        }
    }
    _knownEncodable = ok;
}

bool KVIPPAttribute::operator==(const KVIPPAttribute& other) const
{
    return _tag == other._tag && _group == other._group && _key == other._key && _values == other._values;
}

std::string KVIPPOctetsDescription(const uint8_t* bytes, size_t length)
{
    return GWDescriptionOfBytes(bytes, length);
}

std::string KVMaskedString(std::string_view text)
{
    // As many asterisks as UTF-16 code units: one per character, two for the
    // characters beyond the basic plane (four-octet UTF-8 sequences).
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            units += (c >= 0xF0) ? 2 : 1;
    }
    return std::string(units, '*');
}

KVIPPValue KVMaskedString(const KVIPPValue& value)
{
    if (value.isText())
        return KVIPPValue::text(KVMaskedString(value.textValue()));
    if (value.isOctets())
        return KVIPPValue::text(std::string(value.octetsValue().size(), '*'));
    return KVIPPValue::text(std::string());
}

std::string KVURLStringMaskingPassword(std::string_view text)
{
    size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::string(text);
    size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos)
        authorityEnd = text.size();
    std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
    // The last at-sign closes the user information: an unescaped one inside
    // a password then still counts as part of the password.
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(text);
    std::string_view userInfo = authority.substr(0, at);
    if (userInfo.empty())
        return std::string(text);  // neither a user nor a password

    // The password starts after the first colon, also an escaped one
    // ("%3A"), which clients take apart the same way once they unescape.
    size_t colon = userInfo.find(':');
    for (size_t i = 0; i + 2 < userInfo.size() && i < colon; ++i) {
        if (userInfo[i] == '%' && userInfo[i + 1] == '3' && (userInfo[i + 2] == 'A' || userInfo[i + 2] == 'a')) {
            colon = i;
            break;
        }
    }
    std::string_view user = userInfo.substr(0, colon);
    std::string_view password;
    if (colon != std::string_view::npos)
        password = userInfo.substr(colon + (userInfo[colon] == ':' ? 1 : 3));

    std::string result;
    result.reserve(text.size());
    result.append(text.substr(0, schemeEnd));
    result.append("://");
    result.append(user);
    result.push_back(':');
    result.append(KVMaskedString(password));
    result.push_back('@');
    result.append(text.substr(authorityStart + at + 1));
    return result;
}

namespace {

std::string formatTime(time_t seconds, bool localTime)
{
    struct tm fields {};
    if (localTime)
        localtime_r(&seconds, &fields);
    else
        gmtime_r(&seconds, &fields);
    // The year has at least four digits (strftime's %Y does not pad).
    char buffer[64];
    int n = std::snprintf(buffer, sizeof(buffer), "%04lld-%02d-%02d %02d:%02d:%02d ",
                          static_cast<long long>(fields.tm_year) + 1900, fields.tm_mon + 1, fields.tm_mday,
                          fields.tm_hour, fields.tm_min, fields.tm_sec);
    std::string text(buffer, static_cast<size_t>(std::max(n, 0)));
    if (!localTime)
        return text + "+0000";
    size_t zone = strftime(buffer, sizeof(buffer), "%z", &fields);
    return text + std::string(buffer, zone);
}

std::string quoted(std::string_view text)
{
    std::string result;
    result.reserve(text.size() + 2);
    result.push_back('"');
    result.append(text);
    result.push_back('"');
    return result;
}

bool isPasswordKey(const std::string& key)
{
    return key == "job-password" || key == "document-password";
}

bool isMediaDimensionKey(const std::string& key)
{
    return key == "x-dimension" || key == "y-dimension" || key == "media-bottom-margin" || key == "media-left-margin"
        || key == "media-top-margin" || key == "media-right-margin";
}

}  // namespace

std::string KVIPPValueDescription(int32_t tag, const KVIPPValue& value)
{
    switch (value.kind()) {
    case KVIPPValue::Kind::Text:
        if (tag == kIPPTagURI)
            return quoted(KVURLStringMaskingPassword(value.textValue()));
        return quoted(value.textValue());
    case KVIPPValue::Kind::Boolean: return value.booleanValue() ? "YES" : "NO";
    case KVIPPValue::Kind::Integer: return std::to_string(value.integerValue());
    case KVIPPValue::Kind::Octets: return KVIPPOctetsDescription(value.octetsValue().data(), value.octetsValue().size());
    case KVIPPValue::Kind::Date:
        return formatTime(static_cast<time_t>(value.dateValue()), false);
    case KVIPPValue::Kind::Null: return "<null>";
    case KVIPPValue::Kind::Range: return value.rangeValue().description();
    case KVIPPValue::Kind::Resolution: return value.resolutionValue().description();
    case KVIPPValue::Kind::NameWithLanguage: return value.nameWithLanguageValue().description();
    case KVIPPValue::Kind::Collection:
        return value.collectionValue() ? value.collectionValue()->description() : std::string("(null)");
    }
    return std::string();
}

std::string KVIPPAttribute::description() const
{
    if (_tag == 0)
        return "--------- " + KVIPPGroupName(_group) + " ---------";

    const std::string key = _key.value_or("(null)");
    const std::string head = "    " + quoted(key) + " (" + KVIPPTagName(_tag) + "):  ";

    if (_values.size() == 1) {
        const KVIPPValue& v = _values.front();
        if (isPasswordKey(key) || key == "auth-info")
            return head + KVIPPValueDescription(_tag, KVMaskedString(v));
        if (v.isInteger()) {
            int64_t n = v.integerValue();
            if (key == "job-state" && _tag == kIPPTagEnum)
                return head + std::to_string(n) + " [" + KVIPPJobStateName(static_cast<int32_t>(n)) + "]";
            if (key == "printer-state" && _tag == kIPPTagEnum)
                return head + std::to_string(n) + " [" + KVIPPPrinterStateName(static_cast<int32_t>(n)) + "]";
            if (key.compare(0, 5, "time-") == 0 && _tag == kIPPTagInteger)
                return head + std::to_string(n) + " [" + formatTime(static_cast<time_t>(n), true) + "]";
            if (isMediaDimensionKey(key) && _tag == kIPPTagInteger) {
                char buffer[96];
                std::snprintf(buffer, sizeof(buffer), " [%0.2lf mm; %0.2lf inches]", static_cast<double>(n) / 100.0,
                              static_cast<double>(n) * 0.0003937007874015748);
                return head + std::to_string(n) + buffer;
            }
        }
        return head + KVIPPValueDescription(_tag, v);
    }

    std::string items;
    for (size_t i = 0; i < _values.size(); ++i) {
        if (i > 0)
            items += ", ";
        const KVIPPValue& v = _values[i];
        if (isPasswordKey(key))
            items += KVIPPValueDescription(_tag, KVMaskedString(v));
        else if (key == "auth-info" && _values.size() >= 2 && i == _values.size() - 1)
            items += KVMaskedString(v).textValue();
        else
            items += KVIPPValueDescription(_tag, v);
    }
    return head + "[ " + items + " ]";
}
