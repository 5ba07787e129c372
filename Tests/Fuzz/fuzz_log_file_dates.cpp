// The dates in the logger's file names, in time zones with and without
// summer time. A name made for a moment (of a year with four digits) reads
// back as that moment's second, or, in the hour that summer time's end
// repeats, as a moment that makes the same name; with ".gz" after it, the
// same. Any other name, whatever the application's name, gives a date or
// none, and a date it gives makes a name that reads back the same way.

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "GWLogger.h"
#include "GWRunLoop.h"
#include "KVFuzzSupport.h"

namespace {

const char* const kZones[] = {
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "AEST-10AEDT,M10.1.0,M4.1.0/3",
    "NST3:30NDT,M3.2.0,M11.1.0",
    "<+1345>-13:45<+1245>-12:45,M9.5.0/2:45,M4.1.0/3:45",
};
// 1000-01-01 and 9999-12-31 23:59:59 UTC, as Unix times.
constexpr long long kEarliest = -30610224000LL;
constexpr long long kLatest = 253402300799LL;

void useZone(size_t zone)
{
    static size_t current = std::size(kZones);
    if (zone != current) {
        setenv("TZ", kZones[zone], 1);
        tzset();
        current = zone;
    }
}

double unixTime(double absoluteTime)
{
    return absoluteTime + kGWAbsoluteTimeIntervalSince1970;
}

bool isOfAFourDigitYear(double absoluteTime)
{
    const time_t t = static_cast<time_t>(unixTime(absoluteTime));
    struct tm local {};
    return localtime_r(&t, &local) && local.tm_year + 1900 >= 1000 && local.tm_year + 1900 <= 9999;
}

// The name's date reads back as a moment with the same name.
void checkNameOfDate(const std::string& appName, double absoluteTime, long pid)
{
    const std::string name = GWLogger::logFileName(appName, absoluteTime, pid);
    const std::optional<double> date = GWLogger::dateOfLogFileName(name, appName);
    KV_FUZZ_REQUIRE(date.has_value());
    KV_FUZZ_REQUIRE(*date == std::floor(unixTime(absoluteTime)) - kGWAbsoluteTimeIntervalSince1970 ||
                    GWLogger::logFileName(appName, *date, pid) == name);
    KV_FUZZ_REQUIRE(GWLogger::dateOfLogFileName(name + ".gz", appName) == date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    useZone(KVFuzzChoice(data, size, 0, std::size(kZones) - 1));

    // The application's name ends where a name's date begins, else where the
    // fuzzer chooses.
    size_t appLength = KVFuzzChoice(data, size, 1, size);
    for (size_t i = 0; i + 1 < size; ++i) {
        if (text[i] == ' ' && text[i + 1] >= '0' && text[i + 1] <= '9') {
            appLength = i;
            break;
        }
    }
    const std::string appName(text.substr(0, appLength));
    const long long seconds = static_cast<long long>(KVFuzzChoice(data, size, 2, 65535) << 32 |
                                                     KVFuzzChoice(data, size, 3, 65535) << 16 |
                                                     KVFuzzChoice(data, size, 4, 65535));
    const double moment = static_cast<double>(kEarliest + seconds % (kLatest - kEarliest + 1)) +
                          static_cast<double>(KVFuzzChoice(data, size, 5, 1023)) / 1024.0 -
                          kGWAbsoluteTimeIntervalSince1970;
    if (isOfAFourDigitYear(moment))
        checkNameOfDate(appName, moment, static_cast<long>(KVFuzzChoice(data, size, 6, 65535)));

    const std::optional<double> date = GWLogger::dateOfLogFileName(text, appName);
    if (date && isOfAFourDigitYear(*date))
        checkNameOfDate(appName, *date, 1);
    return 0;
}
