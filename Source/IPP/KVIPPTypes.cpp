/*
 * Turns protocol numbers into display names, and converts between seconds since 1970 and UTC
 * calendar fields. A number without a name comes back as decimal text, in parentheses for tags and
 * groups, so it stays readable in output. The calendar functions work in whole days and count
 * years from 1 March, which puts the leap day at the end of the year, grouped in 400-year eras of
 * 146097 days. None of the functions keeps state between calls.
 */
#include "KVIPPTypes.h"

#include <string_view>

namespace {

std::string decimal(int32_t value)
{
    return std::to_string(value);
}

std::string parenthesised(int32_t value)
{
    return "(" + std::to_string(value) + ")";
}

}  // namespace

std::string KVIPPTagName(int32_t tag)
{
    std::string_view name;
    // The enum has a fixed 32-bit underlying type, so casting any number is well defined and
    // unlisted ones reach the default. EndCollection and MemberAttrName are among those, giving
    // "(55)" and "(74)".
    switch (static_cast<KVIPPValueTag>(tag)) {
    case KVIPPValueTag::Unsupported: name = "unsupported"; break;
    case KVIPPValueTag::Default: name = "default-value"; break;
    case KVIPPValueTag::Unknown: name = "unknown-value"; break;
    case KVIPPValueTag::NoValue: name = "no-value"; break;
    case KVIPPValueTag::NotSettable: name = "not-settable"; break;
    case KVIPPValueTag::DeleteAttribute: name = "delete-attr"; break;
    case KVIPPValueTag::AdminDefine: name = "admin-defined"; break;
    case KVIPPValueTag::Integer: name = "integer"; break;
    case KVIPPValueTag::Boolean: name = "boolean"; break;
    case KVIPPValueTag::Enum: name = "enum"; break;
    case KVIPPValueTag::OctetString: name = "octet-string"; break;
    case KVIPPValueTag::DateTime: name = "date"; break;
    case KVIPPValueTag::Resolution: name = "resolution"; break;
    case KVIPPValueTag::RangeOfInteger: name = "range"; break;
    case KVIPPValueTag::BeginCollection: name = "collection"; break;
    case KVIPPValueTag::TextWithLanguage: name = "text-lang"; break;
    case KVIPPValueTag::NameWithLanguage: name = "name-lang"; break;
    case KVIPPValueTag::TextWithoutLanguage: name = "text"; break;
    case KVIPPValueTag::NameWithoutLanguage: name = "name"; break;
    case KVIPPValueTag::Keyword: name = "keyword"; break;
    case KVIPPValueTag::URI: name = "uri"; break;
    case KVIPPValueTag::URIScheme: name = "urischeme"; break;
    case KVIPPValueTag::Charset: name = "charset"; break;
    case KVIPPValueTag::NaturalLanguage: name = "language"; break;
    case KVIPPValueTag::MimeMediaType: name = "mime-type"; break;
    default: return parenthesised(tag);
    }
    return std::string(name);
}

std::string KVIPPGroupName(int32_t group)
{
    switch (static_cast<KVIPPGroupTag>(group)) {
    case KVIPPGroupTag::None: return "none";
    case KVIPPGroupTag::Operation: return "operation";
    case KVIPPGroupTag::Job: return "job";
    case KVIPPGroupTag::Printer: return "printer";
    case KVIPPGroupTag::Unsupported: return "unsupported";
    case KVIPPGroupTag::Subscription: return "subscription";
    case KVIPPGroupTag::EventNotification: return "event";
    // EndOfAttributes opens no group and has no name here, so it gives "(3)".
    default: return parenthesised(group);
    }
}

std::string KVIPPOperationName(int32_t operation)
{
    switch (operation) {
    case 0x0002: return "Print-Job";
    case 0x0003: return "Print-Uri";
    case 0x0004: return "Validate-Job";
    case 0x0005: return "Create-Job";
    case 0x0006: return "Send-Document";
    case 0x0007: return "Send-Uri";
    case 0x0008: return "Cancel-Job";
    case 0x0009: return "Get-Job-Attributes";
    case 0x000A: return "Get-Jobs";
    case 0x000B: return "Get-Printer-Attributes";
    case 0x000C: return "Hold-Job";
    case 0x000D: return "Release-Job";
    case 0x000E: return "Restart-Job";
    case 0x0010: return "Pause-Printer";
    case 0x0011: return "Resume-Printer";
    case 0x0012: return "Purge-Jobs";
    case 0x4002: return "CUPS-Get-Printers";
    case 0x4004: return "CUPS-Delete-Printer";
    case 0x400E: return "CUPS-Authenticate-Job";
    case 0x400F: return "CUPS-Get-PPD";
    // The fallback is decimal although the cases are in hexadecimal: 0x4003 gives "16387".
    default: return decimal(operation);
    }
}

std::string KVIPPStatusName(int32_t status)
{
    switch (status) {
    case -1: return "kIPPStatusInvalid";
    case 0x0000: return "kIPPStatusOkay";
    case 0x0001: return "kIPPStatusIgnoredOrSubstituted";
    case 0x0002: return "kIPPStatusOkayConflicting";
    case 0x0400: return "kIPPStatusErrorBadRequest";
    case 0x0401: return "kIPPStatusErrorForbidden";
    case 0x0402: return "kIPPStatusErrorNotAuthenticated";
    case 0x0403: return "kIPPStatusErrorNotAuthorized";
    case 0x0404: return "kIPPStatusErrorNotPossible";
    case 0x0405: return "kIPPStatusErrorTimeout";
    case 0x0406: return "kIPPStatusErrorNotFound";
    case 0x0407: return "kIPPStatusErrorGone";
    case 0x0408: return "kIPPStatusErrorRequestEntity";
    case 0x0409: return "kIPPStatusErrorRequestValue";
    case 0x040A: return "kIPPStatusErrorDocumentFormatNotSupported";
    case 0x040B: return "kIPPStatusErrorAttributesOrValues";
    case 0x040C: return "kIPPStatusErrorUriScheme";
    case 0x040D: return "kIPPStatusErrorCharset";
    case 0x040E: return "kIPPStatusErrorConflicting";
    case 0x040F: return "kIPPStatusErrorCompressionNotSupported";
    case 0x0410: return "kIPPStatusErrorCompressionError";
    case 0x0411: return "kIPPStatusErrorDocumentFormatError";
    case 0x0412: return "kIPPStatusErrorDocumentAccess";
    case 0x0500: return "kIPPStatusErrorInternal";
    case 0x0501: return "kIPPStatusErrorOperationNotSupported";
    case 0x0502: return "kIPPStatusErrorServiceUnavailable";
    case 0x0503: return "kIPPStatusErrorVersionNotSupported";
    case 0x0504: return "kIPPStatusErrorDevice";
    case 0x0505: return "kIPPStatusErrorTemporary";
    case 0x0506: return "kIPPStatusErrorNotAcceptingJobs";
    case 0x0507: return "kIPPStatusErrorBusy";
    case 0x0508: return "kIPPStatusErrorJobCanceled";
    default: return decimal(status);
    }
}

std::string KVIPPJobStateName(int32_t state)
{
    switch (state) {
    case 3: return "pending";
    case 4: return "held";
    case 5: return "processing";
    case 6: return "stopped";
    case 7: return "canceled";
    case 8: return "aborted";
    case 9: return "completed";
    default: return decimal(state);
    }
}

// Printer and job states share numbers with different meanings: 5 is "stopped" here but
// "processing" for a job, so the caller must pick the matching function.
std::string KVIPPPrinterStateName(int32_t state)
{
    switch (state) {
    case 3: return "idle";
    case 4: return "processing";
    case 5: return "stopped";
    default: return decimal(state);
    }
}

std::string KVIPPErrorName(KVIPPError code)
{
    switch (code) {
    case kIPPErrorNone: return "kIPPErrorNone";
    case kIPPErrorVersionNotSupported: return "kIPPErrorVersionNotSupported";
    case kIPPErrorNonCompliantPacket: return "kIPPErrorNonCompliantPacket";
    case kIPPErrorInvalidPacket: return "kIPPErrorInvalidPacket";
    case kIPPErrorCharacterSetNotSupported: return "kIPPErrorCharacterSetNotSupported";
    case kIPPErrorInvalidArgument: return "kIPPErrorInvalidArgument";
    case kIPPErrorConnectionFailed: return "kIPPErrorConnectionFailed";
    case kIPPErrorNoResponse: return "kIPPErrorNoResponse";
    case kIPPErrorNonZeroStatus: return "kIPPErrorNonZeroStatus";
    // Reachable because KVIPPError is a plain integer that can hold any number.
    default: return decimal(code);
    }
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // January and February count as the last months of the previous year.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down: year -1
    // falls in era -1 as its year 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Months are renumbered from March as 0 to February as 11, and the fraction gives the days
    // before each: 31 for April (155 / 5), 61 for May (308 / 5).
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant is the number of days from 1 March of year 0 to 1970-01-01, which makes the
    // latter day 0.
    return era * 146097 + doe - 719468;
}

int64_t floorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    // Steps the truncated quotient down when the signs differ and something remains: -1 over 86400
    // gives -1, not 0.
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

KVIPPCivilTime KVIPPCivilTimeFromSeconds(int64_t seconds)
{
    int64_t days = floorDiv(seconds, 86400);
    // Rounding the days down keeps the rest within 0 to 86399 even before 1970: second -1 is day
    // -1 with 86399 left, 23:59:59 on 1969-12-31.
    int64_t rest = seconds - days * 86400;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    // Takes out the leap days passed so far so that dividing by 365 gives the year of the era. On
    // the last day, 146096, this is 146096 - 100 + 4 - 1 = 145999, hence year 399 and not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of daysFromCivil: day 30 of the March-based year is still month 0,
    // day 31 is month 1, April.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    KVIPPCivilTime t;
    // January and February go back to the calendar year they belong to.
    t.year = yoe + era * 400 + (m <= 2);
    t.month = static_cast<int>(m);
    t.day = static_cast<int>(d);
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest % 3600 / 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

int64_t KVIPPSecondsFromCivilTime(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                  int64_t second)
{
    int64_t monthIndex = month - 1;
    // The year must take its carry before monthIndex is reduced to 0 to 11. Month 0 has index -1,
    // which takes one year off and becomes index 11, December.
    year += floorDiv(monthIndex, 12);
    monthIndex -= floorDiv(monthIndex, 12) * 12;
    // Only the first of the month goes through the calendar formula; the day is a plain offset
    // from it, which lets it run past either end of the month.
    int64_t days = daysFromCivil(year, monthIndex + 1, 1) + (day - 1);
    // Time fields are summed unchecked, so hour 24 is midnight of the next day.
    return days * 86400 + hour * 3600 + minute * 60 + second;
}
