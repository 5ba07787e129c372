// Whether a cupsd.conf asks for debug logging. Over any text: a yes needs
// UTF-8 and a line that names "loglevel" and then "debug". Over the text
// with every "loglevel" (in any case) spelt otherwise: no. With a LogLevel
// line of a level cupsd knows (in a case, with blanks and line end the
// fuzzer chooses) put in at a line the fuzzer chooses, after lines spelt
// otherwise and before the input's own: yes exactly for debug and debug2.

#include <cctype>
#include <string>

#include "GWStrings.h"
#include "KVCupsDebugLogging.h"
#include "KVFuzzSupport.h"

namespace {

const char* const kLevels[] = {"none", "emerg", "alert", "crit", "error", "warn",
                               "notice", "info", "debug", "debug2"};

std::string lowercase(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool namesDebugAfterLogLevelOnALine(std::string_view text)
{
    const std::string lower = lowercase(text);
    for (size_t at = lower.find("loglevel"); at != std::string::npos; at = lower.find("loglevel", at + 1)) {
        const size_t debug = lower.find("debug", at + 8);
        if (debug != std::string::npos && lower.find('\n', at) > debug)
            return true;
    }
    return false;
}

// The text with every "loglevel", in any case, spelt "log-level".
std::string withoutLogLevel(std::string_view text)
{
    const std::string lower = lowercase(text);
    std::string out;
    size_t copied = 0;
    for (size_t at = lower.find("loglevel"); at != std::string::npos; at = lower.find("loglevel", at + 8)) {
        out.append(text.substr(copied, at + 3 - copied));
        out += '-';
        copied = at + 3;
    }
    out.append(text.substr(copied));
    return out;
}

std::string logLevelLine(size_t choice)
{
    const std::string level = kLevels[choice % std::size(kLevels)];
    choice /= std::size(kLevels);
    std::string line = choice & 1 ? "\t" : "";
    line += choice & 2 ? "  " : "";
    line += choice & 4 ? "LOGLEVEL " : "LogLevel ";
    line += choice & 8 ? "\t" : "";
    for (char c : level)
        line += choice & 16 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    line += choice & 32 ? " \r" : "";
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    const bool utf8 = GWIsValidUTF8(text);
    if (KVCupsdConfAsksForDebugLogging(text))
        KV_FUZZ_REQUIRE(utf8 && namesDebugAfterLogLevelOnALine(text));
    KV_FUZZ_REQUIRE(!KVCupsdConfAsksForDebugLogging(withoutLogLevel(text)));

    // The plant goes in at the start of a line of the input.
    size_t at = KVFuzzChoice(data, size, 0, size);
    while (at > 0 && text[at - 1] != '\n')
        --at;
    const size_t choice = KVFuzzChoice(data, size, 1, std::size(kLevels) * 64 - 1);
    const std::string planted =
        withoutLogLevel(text.substr(0, at)) + logLevelLine(choice) + "\n" + std::string(text.substr(at));
    const bool debug = std::string_view(kLevels[choice % std::size(kLevels)]).starts_with("debug");
    KV_FUZZ_REQUIRE(KVCupsdConfAsksForDebugLogging(planted) == (utf8 && debug));
    return 0;
}
