// The logger's creation, its settings and its log files; the lines' format is
// in GWLoggerFormat.cpp, the writing to the outputs in GWLoggerOutput.cpp.

#include "GWLogger.h"
#include "GWLoggerState.h"

#include <algorithm>
#include <pthread.h>

#include "GWRunLoop.h"
#include "GWStrings.h"
#include "GWSystemVersion.h"
#include "GWUserDefaults.h"
#include "GWWorkQueue.h"

// Process-wide state shared with the other parts (GWLoggerState.h).
namespace gw_logger_state {
std::atomic<bool> logToFile{false};
// Read last in refreshLogLevel, so a positive level in the preferences cannot switch the file back
// on.
std::atomic<bool> fileLoggingPrevented{false};
// Taken with an exchange by the next counted write, so several level changes before a line give
// one banner.
std::atomic<bool> bannerPending{false};
std::atomic<bool> sizeLimitReached{false};
std::atomic<uint32_t> bytesWritten{0};
std::atomic<double> launchTime{0};
std::atomic<double> lastFileCheck{0};
// Zero marks a slot as empty, and _writeBytes skips it.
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

// Per thread, so only the creating thread is turned away in _create; other threads go on to the
// once-guard and wait there for the finished logger.
thread_local bool creatingLogger = false;

}  // namespace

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
    // Succeeds only while the launch time is still 0, so a value that preinit stored earlier is
    // kept.
    launchTime.compare_exchange_strong(expected, now());
    queuedWriter = GWLibDispatchUsable() && !legacyWriterForced.load();
    // Only the child handler is given: the thread that survives in the child has a new kernel id,
    // and its cached number must be dropped.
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
    // Clamped while still 64 bits wide, so 4294967296 becomes 10 rather than wrapping to 0 in the
    // cast. A stored 7 passes here and is then capped to 2 by _setLogLevel; a negative value means
    // off.
    int64_t level = std::clamp<int64_t>(defaults->integerForKey("GWLogLevel"), 0, 10);
    if (level > 0) {
        _setLogLevel(static_cast<uint32_t>(level));
        // setLogLevel leaves this flag alone: while it is false, raising the level alone writes
        // nothing.
        gw_log_gate.enabled.store(true);
        logToFile.store(true);
    } else {
        logToFile.store(false);
        gw_log_gate.activeLevel.store(0);
        gw_log_gate.enabled.store(false);
    }
    // Text and arrays are accepted; any other value, or none, leaves the current modules as they
    // were. The calls to setTraceModules take _lock a second time, which works because it is
    // recursive.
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
    // Keeps the first of equal entries in their given order: a, b, a becomes a, b. Built before
    // _traceLock is taken, so a banner being written waits only for the move.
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
    // Set before logToFile is cleared, because no lock is taken here. A concurrent refreshLogLevel
    // either sees this flag and clears logToFile itself, or tested it earlier and has its value
    // overwritten by the next line.
    fileLoggingPrevented.store(true);
    logToFile.store(false);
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

void GWLogger::_forceLegacyWriterForTesting(bool flag)
{
    legacyWriterForced.store(flag);
}

void GWLogger::_setClockForTesting(double (*clockFunction)())
{
    // Null restores the real clock, so now() can call the pointer without testing it.
    logClock.store(clockFunction ? clockFunction : &GWAbsoluteTimeGetCurrent);
}
