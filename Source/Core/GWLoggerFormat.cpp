// The logger's lines: the prefix of level, time and thread, the rules for
// trace modules, the "${errno}" token and the repair of text that is not UTF-8.

#include "GWLogger.h"
#include "GWLoggerState.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "GWRunLoop.h"
#include "GWStrings.h"

namespace {

using namespace gw_logger_state;

// Thread numbers: "main" for the main thread, else the kernel's thread id.
// The id is cached per thread; a fork makes every cache stale.
std::atomic<unsigned> forkGeneration{1};
// Starts at 0 while forkGeneration starts at 1, so a thread's first line looks up its id.
thread_local unsigned cachedGeneration = 0;
thread_local uint32_t cachedThread = 0;

uint32_t currentThreadNumber()
{
    unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (cachedGeneration != generation) {
        long tid = syscall(SYS_gettid);
        // On Linux the main thread's id equals the process id, and 0 stands for it from here on.
        // After a fork the calling thread is the child's main thread, so a former worker is shown
        // as "main" there.
        cachedThread = tid == static_cast<long>(getpid()) ? 0 : static_cast<uint32_t>(tid);
        cachedGeneration = generation;
    }
    return cachedThread;
}

const char* levelName(uint32_t level)
{
    switch (level) {
    case kGWLogLevelError:
        return "\xE2\x9A\xA0\xEF\xB8\x8F ERROR";
    case kGWLogLevelInfo:
        return "INFO";
    case kGWLogLevelDebug:
        return "DEBUG";
    case kGWLogLevelTrace:
        return "TRACE";
    default:
        return "LOG";
    }
}

// Replaces every byte sequence that is not UTF-8 by U+FFFD, so a line is
// always written, never refused.
void makeValidUTF8(std::string& text)
{
    // Eight bytes at a time: almost every line is plain ASCII.
    uint64_t high = 0;
    // All bytes are combined with OR, so one test of the top bits tells whether any byte is 0x80
    // or above. Only then is the slower validation run.
    size_t i = 0;
    const size_t size = text.size();
    for (; i + 8 <= size; i += 8) {
        // Copied with memcpy because the text at this offset need not be aligned for a 64-bit
        // read.
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        high |= word;
    }
    for (; i < size; ++i) {
        high |= static_cast<unsigned char>(text[i]);
    }
    if ((high & 0x8080808080808080ULL) == 0 || GWIsValidUTF8(text)) {
        return;
    }
    std::string out;
    out.reserve(text.size() + 8);
    i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte only proposes a length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0
        // gives 4, and a stray continuation byte such as 0x80 gives 0. The sequence is copied only
        // if it fits in the text and validates as a whole.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length > 0 && i + length <= text.size() && GWIsValidUTF8(std::string_view(text).substr(i, length))) {
            out.append(text, i, length);
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            // Moves on by one byte, not by the proposed length, so valid text after a broken
            // sequence survives: 0xC3 followed by "b" becomes U+FFFD and "b".
            ++i;
        }
    }
    text.swap(out);
}

void appendLineTime(std::string& out, double time)
{
    // The hour, minute and second are the same for every line of one second,
    // so each thread keeps the last one it formatted.
    thread_local long long cachedSecond = LLONG_MIN;
    // Holds "HH:mm:ss" in eight bytes; the copy below takes exactly those, so no terminator is
    // stored.
    thread_local char cachedText[9];
    double unix = time + kGWAbsoluteTimeIntervalSince1970;
    // Floor rather than truncation keeps the fraction non-negative before 1970: -0.25 gives second
    // -1 and 750 ms.
    double whole = std::floor(unix);
    long long second = static_cast<long long>(whole);
    // The epsilon keeps .518 from reading as 517 through binary rounding.
    int millis = static_cast<int>(std::floor((unix - whole) * 1000.0 + 1e-3));
    // The epsilon can push the value to 1000: a fraction of .9999995 gives 1000.0005. It is held
    // at 999, since the second has already been fixed.
    millis = std::clamp(millis, 0, 999);
    if (second != cachedSecond) {
        time_t t = static_cast<time_t>(second);
        struct tm local;
        localtime_r(&t, &local);
        auto two = [](char* at, int value) {
            value = value < 0 ? 0 : value % 100;
            at[0] = static_cast<char>('0' + value / 10);
            at[1] = static_cast<char>('0' + value % 10);
        };
        two(cachedText, local.tm_hour);
        cachedText[2] = ':';
        two(cachedText + 3, local.tm_min);
        cachedText[5] = ':';
        two(cachedText + 6, local.tm_sec);
        cachedSecond = second;
    }
    char text[13];
    std::memcpy(text, cachedText, 8);
    text[8] = '.';
    text[9] = static_cast<char>('0' + millis / 100);
    text[10] = static_cast<char>('0' + (millis / 10) % 10);
    text[11] = static_cast<char>('0' + millis % 10);
    out.append(text, 12);
}

void appendThread(std::string& out, uint32_t thread)
{
    if (thread == 0) {
        out.append("main");
        return;
    }
    char text[16];
    // Lower-case hexadecimal without a prefix: thread 4660 appears as "1234".
    int n = std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(thread));
    out.append(text, static_cast<size_t>(n));
}

// The error number's text with every "%" doubled, so that it stays text when
// the rewritten format is applied.
std::string formatSafe(std::string text)
{
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '%') {
            out.push_back('%');
        }
    }
    return out;
}

// A line buffer per thread; a message whose description logs in turn gets a
// buffer of its own.
struct LineBuffer {
    std::string text;
    // Counts the _log calls in progress on this thread; text is free for use only at 0.
    int depth = 0;
};
thread_local LineBuffer lineBuffer;

}  // namespace

void gw_logger_state::noteFork()
{
    // Runs in the child right after the fork, where other threads' locks may be stuck, so it does
    // no more than an atomic add. Each cache refreshes itself at its next use.
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

std::string GWErrnoDescription(int number)
{
    // Returns null for an unknown number, which then appears alone: 99999 gives "(99999)".
    const char* message = strerrordesc_np(number);
    if (!message) {
        return "(" + std::to_string(number) + ")";
    }
    return "(" + std::to_string(number) + " \"" + message + "\")";
}

// ---- rules --------------------------------------------------------------------------

std::vector<std::string> GWLogger::traceModulesFromPreference(std::string_view text)
{
    std::vector<std::string> modules;
    size_t start = 0;
    for (;;) {
        // The piece after the last comma is handled before the loop returns, so "net*, ,ui," gives
        // "net*" and "ui". After a trailing comma, start equals the text's size, which substr
        // still accepts.
        size_t comma = text.find(',', start);
        std::string piece = GWTrimWhitespaceAndNewlines(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) {
            modules.push_back(std::move(piece));
        }
        if (comma == std::string_view::npos) {
            return modules;
        }
        start = comma + 1;
    }
}

bool GWLogger::traceModuleMatches(const std::vector<std::string>& modules, std::string_view label)
{
    if (modules.empty()) {
        return true;
    }
    for (const auto& entry : modules) {
        if (!entry.empty() && entry.back() == '*') {
            // Compares without the star: "net*" matches "network" but not "ne", whose shorter
            // prefix differs. A lone "*" has an empty prefix and matches every label.
            if (label.substr(0, entry.size() - 1) == std::string_view(entry).substr(0, entry.size() - 1)) {
                return true;
            }
        } else if (label == entry) {
            return true;
        }
    }
    return false;
}

std::string_view GWLogger::moduleLabel(std::string_view module)
{
    // Trailing slashes go first, so "Core/Net/" gives "Net" rather than an empty label. A text of
    // slashes alone ends as "/", which the size test below returns whole.
    while (module.size() > 1 && module.back() == '/') {
        module.remove_suffix(1);
    }
    size_t slash = module.rfind('/');
    return slash == std::string_view::npos || module.size() == 1 ? module : module.substr(slash + 1);
}

std::string GWLogger::lineTimeText(double time)
{
    std::string out;
    appendLineTime(out, time);
    return out;
}

// ---- the entry --------------------------------------------------------------------------

void GWLogger::_log(uint32_t level, const char* module, const char* format, int savedErrno, const GWFormatArg* args,
                    size_t count)
{
    std::string_view pattern = format ? format : "";
    // Declared outside the block because pattern may point into it until the line is formatted.
    std::string rewritten;
    static constexpr std::string_view kErrnoToken = "${errno}";
    if (pattern.find(kErrnoToken) != std::string_view::npos) {
        // Uses the errno that GWLog saved on entry, since creating the logger or checking files
        // may have changed it by now.
        std::string replacement = formatSafe(GWErrnoDescription(savedErrno));
        rewritten.assign(pattern);
        // The search resumes behind the inserted text, so the replacement is never scanned for the
        // token.
        for (size_t at = rewritten.find(kErrnoToken); at != std::string::npos;
             at = rewritten.find(kErrnoToken, at + replacement.size())) {
            rewritten.replace(at, kErrnoToken.size(), replacement);
        }
        pattern = rewritten;
    }

    // Needs _wants to have returned true first: that call runs the once-guard, after which shared
    // is set.
    GWLogger& logger = *shared;
    double time = now();
    // Tested first without the lock to keep ordinary messages cheap, then again under it, so
    // threads that pass the interval together do not each repeat the check.
    if (time - lastFileCheck.load(std::memory_order_relaxed) > kGWLogFileCheckInterval) {
        std::lock_guard<std::recursive_mutex> guard(logger._lock);
        if (time - lastFileCheck.load() > kGWLogFileCheckInterval) {
            logger._file.checkFile();
            lastFileCheck.store(time);
        }
    }

    std::string_view label;
    const bool trace = level == kGWLogLevelTrace;
    if (trace && gw_log_gate.activeLevel.load() >= kGWLogLevelTrace && module) {
        label = moduleLabel(module);
        std::lock_guard<std::mutex> traceGuard(logger._traceLock);
        // Modules that were never set let everything pass, as an empty list does. A rejected
        // message returns before any formatting, and _traceLock is released before an argument's
        // description can run.
        if (logger._traceModules && !traceModuleMatches(*logger._traceModules, label)) {
            return;
        }
    }

    LineBuffer& buffer = lineBuffer;
    std::string nested;
    std::string& line = buffer.depth == 0 ? buffer.text : nested;
    // Raised before formatting, so a description that logs on this thread sees a depth above 0 and
    // uses its own string instead of overwriting this half-built line.
    ++buffer.depth;
    line.clear();
    // The finished prefix reads like "INFO - 14:03:07.518 [main]: "; trace lines carry their label
    // in braces before the colon.
    line.append(levelName(level));
    line.append(" - ");
    appendLineTime(line, time);
    line.append(" [");
    appendThread(line, currentThreadNumber());
    line.push_back(']');
    if (trace) {
        line.append(" {");
        line.append(label);
        line.push_back('}');
    }
    line.append(": ");
    GWFormatAppend(line, pattern, args, count);
    line.push_back('\n');
    // Comes after formatting because arguments can bring in invalid bytes as well as the format.
    makeValidUTF8(line);
    // Returns once the line has been handed to the outputs, so the buffer can be reused by the
    // next message.
    logger._writeRecord(line);
    if (&line == &buffer.text && line.capacity() > 65536) {
        std::string().swap(line);  // one huge message does not pin its buffer for good
    }
    --buffer.depth;

    // The writer only raises this flag; the file check waits until the writer is released. Taking
    // _lock while holding the writer would reverse the order used by _refreshFileDescriptors and
    // could deadlock. The second test skips the check if another thread cleared the flag while
    // this one waited.
    if (sizeLimitReached.load()) {
        std::lock_guard<std::recursive_mutex> guard(logger._lock);
        if (sizeLimitReached.load()) {
            logger._file.checkFile();
        }
    }
}

std::string GWLogger::_bannerText() const
{
    uint32_t level = gw_log_gate.activeLevel.load();
    std::string text = GWStringWithFormat("Log Level: %d (compiled for %d)\n", level, kGWLogLevelCompiled);
    if (level >= kGWLogLevelTrace) {
        // The caller holds the writer here, so the modules are read through _traceLock alone;
        // waiting for _lock could deadlock with a thread that holds it and wants the writer.
        std::vector<std::string> modules = traceModules();
        if (modules.empty()) {
            text += "Trace: enabled for ALL modules \n";
        } else {
            std::string joined;
            for (const auto& module : modules) {
                if (!joined.empty()) {
                    joined.push_back(',');
                }
                joined.append(module);
            }
            text += GWStringWithFormat("Trace: enabled for: %@\n", joined);
        }
    }
    text += "\n";
    makeValidUTF8(text);
    return text;
}

void GWLogger::_writeLine(const char* format, const GWFormatArg* args, size_t count)
{
    std::string text;
    GWFormatAppend(text, format ? format : "", args, count);
    text.push_back('\n');
    makeValidUTF8(text);
    // This path does not pass through _wants, so it may be the first to need the logger, and it
    // writes whatever the active level is.
    GWLogger& logger = shared ? *shared : instance();
    // Taken after the text is built, so descriptions run without this hold on the outputs. A
    // thread that already holds them only goes one level deeper.
    GWLoggerWriterHold hold(logger);
    // Bypasses _writeCounted, so a due banner stays pending and the size count does not move.
    logger._writeBytes(text);
}
