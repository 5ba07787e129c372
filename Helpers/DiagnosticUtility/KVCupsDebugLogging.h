#pragma once

#include <string_view>

// Whether the text of cupsd.conf asks for debug logging. The first line that
// begins with "loglevel" (in any case, once blanks and line ends around it
// are trimmed) decides: it asks for debug logging when it holds "debug"
// anywhere, so the levels debug and debug2 both count. A commented-out line
// does not begin with "loglevel"; a text without such a line, or that is not
// UTF-8, asks for none.
bool KVCupsdConfAsksForDebugLogging(std::string_view text);
