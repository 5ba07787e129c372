#include "GWLogger.h"
#include "GWLoggerState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "GWDescriptorIO.h"
#include "GWEnvironment.h"
#include "GWRunLoop.h"
#include "GWStrings.h"
#include "GWSystemVersion.h"
#include "GWUserDefaults.h"
#include "GWWorkQueue.h"

// Process-wide state shared with the log-file half (GWLoggerState.h).
namespace gw_logger_state {
std::atomic<bool> logToFile{false};
std::atomic<bool> fileLoggingPrevented{false};
std::atomic<bool> bannerPending{false};
std::atomic<bool> sizeLimitReached{false};
std::atomic<uint32_t> bytesWritten{0};
std::atomic<double> launchTime{0};
std::atomic<double> lastFileCheck{0};
std::atomic<int> outputSlot1{0};
std::atomic<int> outputSlot2{0};
std::atomic<double (*)()> logClock{&GWAbsoluteTimeGetCurrent};
bool queuedWriter = true;
std::atomic<bool> legacyWriterForced{false};
GWLogger* shared = nullptr;

double now()
{
    return logClock.load(std::memory_order_relaxed)();
}

}  // namespace gw_logger_state

namespace {

using namespace gw_logger_state;

thread_local bool creatingLogger = false;

// Thread numbers: "main" for the main thread, else the kernel's thread id.
// The id is cached per thread; a fork makes every cache stale.
std::atomic<unsigned> forkGeneration{1};
thread_local unsigned cachedGeneration = 0;
thread_local uint32_t cachedThread = 0;

void noteFork()
{
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

uint32_t currentThreadNumber()
{
    unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (cachedGeneration != generation) {
        long tid = syscall(SYS_gettid);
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
    size_t i = 0;
    const size_t size = text.size();
    for (; i + 8 <= size; i += 8) {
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
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length > 0 && i + length <= text.size() && GWIsValidUTF8(std::string_view(text).substr(i, length))) {
            out.append(text, i, length);
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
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
    thread_local char cachedText[9];
    double unix = time + kGWAbsoluteTimeIntervalSince1970;
    double whole = std::floor(unix);
    long long second = static_cast<long long>(whole);
    // The epsilon keeps .518 from reading as 517 through binary rounding.
    int millis = static_cast<int>(std::floor((unix - whole) * 1000.0 + 1e-3));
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
    int depth = 0;
};
thread_local LineBuffer lineBuffer;

}  // namespace

// RAII for GWLogger::_holdWriter.
struct GWLoggerWriterHold {
    GWLogger& logger;
    explicit GWLoggerWriterHold(GWLogger& owner) : logger(owner) { logger._holdWriter(); }
    ~GWLoggerWriterHold() { logger._releaseWriter(); }
    GWLoggerWriterHold(const GWLoggerWriterHold&) = delete;
    GWLoggerWriterHold& operator=(const GWLoggerWriterHold&) = delete;
};

// ---- entry points -------------------------------------------------------------------

void GWSyslogText(std::string_view text)
{
    if (!GWIsValidUTF8(text)) {
        return;
    }
    std::string copy(text);
    syslog(LOG_NOTICE, "%s", copy.c_str());
}

std::string GWErrnoDescription(int number)
{
    const char* message = strerrordesc_np(number);
    if (!message) {
        return "(" + std::to_string(number) + ")";
    }
    return "(" + std::to_string(number) + " \"" + message + "\")";
}

void GWLogger::preinit()
{
    launchTime.store(GWAbsoluteTimeGetCurrent());
}

bool GWLogger::_create()
{
    if (creatingLogger) {
        return false;  // a message from the logger's own creation: logging is not on yet
    }
    instance();
    return true;
}

GWLogger& GWLogger::instance()
{
    gw_once_f(&gw_log_gate.once, [] {
        creatingLogger = true;
        shared = new GWLogger();  // lives as long as the process
        creatingLogger = false;
    });
    return *shared;
}

GWLogger::GWLogger()
{
    double expected = 0;
    launchTime.compare_exchange_strong(expected, now());
    queuedWriter = GWLibDispatchUsable() && !legacyWriterForced.load();
    pthread_atfork(nullptr, nullptr, &noteFork);
    _file.start();
    refreshLogLevel();
    GWWorkQueue::mainQueue().enqueue([this] { _file.startLogRotateTimer(); });
    // The platform's own diagnostic-log function has no counterpart to
    // capture on Linux: nothing is installed.
}

void GWLogger::refreshLogLevel()
{
    std::shared_ptr<GWUserDefaults> defaults = GWUserDefaults::standardUserDefaults();
    defaults->synchronize();
    std::lock_guard<std::recursive_mutex> guard(_lock);
    int64_t level = std::clamp<int64_t>(defaults->integerForKey("GWLogLevel"), 0, 10);
    if (level > 0) {
        _setLogLevel(static_cast<uint32_t>(level));
        gw_log_gate.enabled.store(true);
        logToFile.store(true);
    } else {
        logToFile.store(false);
        gw_log_gate.activeLevel.store(0);
        gw_log_gate.enabled.store(false);
    }
    GWPlist modules = defaults->valueForKey("GWLogTraceModules");
    if (auto text = modules.stringValue()) {
        setTraceModules(traceModulesFromPreference(*text));
    } else if (modules.isArray()) {
        std::vector<std::string> list;
        for (const auto& item : modules.items()) {
            if (auto piece = item.stringValue()) {
                std::string trimmed = GWTrimWhitespaceAndNewlines(*piece);
                if (!trimmed.empty()) {
                    list.push_back(trimmed);
                }
            }
        }
        setTraceModules(list);
    }
    if (fileLoggingPrevented.load()) {
        logToFile.store(false);
    }
    bannerPending.store(true);
}

void GWLogger::setLogLevel(uint32_t level)
{
    _setLogLevel(level);
    bannerPending.store(true);
}

void GWLogger::_setLogLevel(uint32_t level)
{
    gw_log_gate.activeLevel.store(std::min(level, kGWLogLevelCompiled));
}

uint32_t GWLogger::logLevel() const
{
    return gw_log_gate.activeLevel.load();
}

bool GWLogger::loggingEnabled() const
{
    return gw_log_gate.enabled.load();
}

void GWLogger::setTraceModules(const std::vector<std::string>& modules)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    std::vector<std::string> set;
    for (const auto& module : modules) {
        if (std::find(set.begin(), set.end(), module) == set.end()) {
            set.push_back(module);
        }
    }
    std::lock_guard<std::mutex> traceGuard(_traceLock);
    _traceModules = std::move(set);
}

std::vector<std::string> GWLogger::traceModules() const
{
    std::lock_guard<std::mutex> traceGuard(_traceLock);
    return _traceModules.value_or(std::vector<std::string>());
}

void GWLogger::setLogToFile(bool flag)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    logToFile.store(flag);
    _file.checkFile();
}

void GWLogger::preventLogToFile()
{
    fileLoggingPrevented.store(true);
    logToFile.store(false);
}

void GWLogger::addOutputFileDescriptor(int fd)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (std::find(_fileDescriptors.begin(), _fileDescriptors.end(), fd) == _fileDescriptors.end()) {
        _fileDescriptors.push_back(fd);
    }
    _refreshFileDescriptors();
}

void GWLogger::removeOutputFileDescriptor(int fd)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _fileDescriptors.erase(std::remove(_fileDescriptors.begin(), _fileDescriptors.end(), fd), _fileDescriptors.end());
    _refreshFileDescriptors();
}

void GWLogger::_refreshFileDescriptors()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (_fileDescriptors.size() > 2) {
        std::fprintf(stderr, "Assertion failed: (at most two output descriptors), Source/Core/GWLogger\n");
        std::abort();
    }
    // Waiting for the writer means that once this returns no line is still
    // being written to a descriptor that left the list, so its owner may
    // close it.
    GWLoggerWriterHold hold(*this);
    outputSlot1.store(0);
    outputSlot2.store(0);
    if (!_fileDescriptors.empty()) {
        outputSlot1.store(_fileDescriptors[0]);
    }
    if (_fileDescriptors.size() > 1) {
        outputSlot2.store(_fileDescriptors[1]);
    }
}

std::optional<std::string> GWLogger::logPath() const
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _file.logPath();
}

std::optional<std::string> GWLogger::logDirectory()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _file.logDirectory();
}

void GWLogger::addPathToMigrate(const std::string& path)
{
    _file.addPathToMigrate(path);
}

std::optional<std::vector<std::string>> GWLogger::groupMembership() const
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _file.groupMembership();
}

void GWLogger::_forceLegacyWriterForTesting(bool flag)
{
    legacyWriterForced.store(flag);
}

void GWLogger::_setClockForTesting(double (*clockFunction)())
{
    logClock.store(clockFunction ? clockFunction : &GWAbsoluteTimeGetCurrent);
}

// ---- rules --------------------------------------------------------------------------

std::vector<std::string> GWLogger::traceModulesFromPreference(std::string_view text)
{
    std::vector<std::string> modules;
    size_t start = 0;
    for (;;) {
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
    std::string rewritten;
    static constexpr std::string_view kErrnoToken = "${errno}";
    if (pattern.find(kErrnoToken) != std::string_view::npos) {
        std::string replacement = formatSafe(GWErrnoDescription(savedErrno));
        rewritten.assign(pattern);
        for (size_t at = rewritten.find(kErrnoToken); at != std::string::npos;
             at = rewritten.find(kErrnoToken, at + replacement.size())) {
            rewritten.replace(at, kErrnoToken.size(), replacement);
        }
        pattern = rewritten;
    }

    GWLogger& logger = *shared;
    double time = now();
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
        if (logger._traceModules && !traceModuleMatches(*logger._traceModules, label)) {
            return;
        }
    }

    LineBuffer& buffer = lineBuffer;
    std::string nested;
    std::string& line = buffer.depth == 0 ? buffer.text : nested;
    ++buffer.depth;
    line.clear();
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
    makeValidUTF8(line);
    logger._writeRecord(line);
    if (&line == &buffer.text && line.capacity() > 65536) {
        std::string().swap(line);  // one huge message does not pin its buffer for good
    }
    --buffer.depth;

    if (sizeLimitReached.load()) {
        std::lock_guard<std::recursive_mutex> guard(logger._lock);
        if (sizeLimitReached.load()) {
            logger._file.checkFile();
        }
    }
}

void GWLogger::_holdWriter()
{
    const std::thread::id me = std::this_thread::get_id();
    if (_queue.holder.load() == me) {
        ++_queue.holdDepth;
        return;
    }
    _queue.writing.lock();
    _queue.holder.store(me);
    _queue.holdDepth = 1;
}

void GWLogger::_releaseWriter()
{
    if (--_queue.holdDepth > 0) {
        return;
    }
    _queue.holder.store(std::thread::id());
    _queue.writing.unlock();
}

// Lines only: the banner goes first when one is due, and the lines count
// toward the size limit.
void GWLogger::_writeCounted(std::string_view lines)
{
    if (bannerPending.exchange(false)) {
        _writeBytes(_bannerText());
    }
    uint32_t total = bytesWritten.load(std::memory_order_relaxed);
    total = lines.size() >= UINT32_MAX - total ? UINT32_MAX : total + static_cast<uint32_t>(lines.size());
    bytesWritten.store(total, std::memory_order_relaxed);
    if (total >= kGWLogFileSizeLimit) {
        sizeLimitReached.store(true);
    }
    _writeBytes(lines);
}

void GWLogger::_writeRecord(std::string_view line)
{
    if (!queuedWriter) {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        GWLoggerWriterHold hold(*this);
        _writeCounted(line);
        return;
    }
    if (_queue.holder.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        // A line logged while this thread holds the outputs (from inside the
        // header, say) cannot wait for itself.
        _writeCounted(line);
        return;
    }
    uint64_t ticket;
    if (_queue.writing.try_lock()) {
        bool direct = false;
        {
            std::lock_guard<std::mutex> gather(_queue.gathering);
            ticket = ++_queue.enqueued;
            if (_queue.batch.empty()) {
                direct = true;
            } else {
                _queue.batch.append(line);
            }
        }
        if (direct) {
            // Nothing gathered: the line goes out straight from the caller's buffer.
            _writeCounted(line);
            _queue.written.store(ticket, std::memory_order_release);
            _queue.writing.unlock();
            return;
        }
    } else {
        {
            std::lock_guard<std::mutex> gather(_queue.gathering);
            _queue.batch.append(line);
            ticket = ++_queue.enqueued;
        }
        _queue.writing.lock();
    }
    if (_queue.written.load(std::memory_order_acquire) < ticket) {
        std::string lines;
        uint64_t upTo;
        {
            std::lock_guard<std::mutex> gather(_queue.gathering);
            lines.swap(_queue.batch);
            _queue.batch.swap(_queue.spare);  // the other buffer keeps its capacity in use
            upTo = _queue.enqueued;
        }
        _writeCounted(lines);
        _queue.written.store(upTo, std::memory_order_release);
        lines.clear();
        if (lines.capacity() <= 1048576) {
            std::lock_guard<std::mutex> gather(_queue.gathering);
            _queue.spare.swap(lines);
        }
    }
    _queue.writing.unlock();
}

void GWLogger::_writeBytes(std::string_view bytes)
{
    int slot1 = outputSlot1.load(std::memory_order_relaxed);
    int slot2 = outputSlot2.load(std::memory_order_relaxed);
    if (slot1 != 0) {
        GWWriteAll(slot1, bytes.data(), bytes.size());
    }
    if (slot2 != 0) {
        GWWriteAll(slot2, bytes.data(), bytes.size());
    }
}

std::string GWLogger::_bannerText() const
{
    uint32_t level = gw_log_gate.activeLevel.load();
    std::string text = GWStringWithFormat("Log Level: %d (compiled for %d)\n", level, kGWLogLevelCompiled);
    if (level >= kGWLogLevelTrace) {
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
    GWLogger& logger = shared ? *shared : instance();
    GWLoggerWriterHold hold(logger);
    logger._writeBytes(text);
}
