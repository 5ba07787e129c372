/*
 * Walks the text line by line until one line decides; the loop's `<=` lets a start equal to the
 * size through as an empty line, which never matches, and the next start ends it.
 */
#include "KVCupsDebugLogging.h"

#include <string>

#include "GWStrings.h"

bool KVCupsdConfAsksForDebugLogging(std::string_view text)
{
    if (!GWIsValidUTF8(text)) {
        return false;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string line = GWASCIILowercase(GWTrimWhitespaceAndNewlines(text.substr(start, end - start)));
        if (line.starts_with("loglevel")) {
            return line.find("debug") != std::string::npos;
        }
        start = end + 1;
    }
    return false;
}
