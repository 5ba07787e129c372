#pragma once

// The process-wide logger and its C-style entry GWLog(level, module, format,
// args...). The format is printf-style with "%@" for any value's description
// (GWDescription.h); "${errno}" in a format stands for the error number and
// its message at the moment of the call.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "GWDescription.h"
#include "GWLogFile.h"
#include "GWOnce.h"

enum : uint32_t {
    kGWLogLevelOff = 0,
    kGWLogLevelError = 1,
    kGWLogLevelInfo = 2,
    kGWLogLevelDebug = 3,
    kGWLogLevelTrace = 4,
};

// The ceiling of the active level in this build. Statements above it compile
// to a call that evaluates its arguments and does nothing.
inline constexpr uint32_t kGWLogLevelCompiled = 2;

// A new log file starts once the lines written to the current one reach this.
inline constexpr uint32_t kGWLogFileSizeLimit = 8388608;
// The file system is consulted at most this often (seconds).
inline constexpr double kGWLogFileCheckInterval = 15.0;

class GWTimer;

// The words every message reads before anything else: the logger's once-guard
// predicate, the active level and the logging-enabled flag.
struct GWLogGate {
    gw_once_t once{0};
    std::atomic<uint32_t> activeLevel{0};
    std::atomic<bool> enabled{false};
};
inline GWLogGate gw_log_gate;

class GWLogger {
public:
    // Records the launch time; process entry calls it first thing.
    static void preinit();
    // The shared logger, created on first use.
    static GWLogger& instance();

    // --- level, trace modules, outputs ---------------------------------------
    // Re-reads "GWLogLevel" and "GWLogTraceModules" of the standard preferences.
    void refreshLogLevel();
    // Sets the active level (capped at kGWLogLevelCompiled) and re-arms the banner.
    void setLogLevel(uint32_t level);
    uint32_t logLevel() const;
    bool loggingEnabled() const;
    // Entries match a module label exactly, or by prefix when they end in "*";
    // an empty list lets every trace message pass.
    void setTraceModules(const std::vector<std::string>& modules);
    std::vector<std::string> traceModules() const;
    // Applied at once: opens or closes the log file.
    void setLogToFile(bool flag);
    // File logging stays off from the next file check on, whatever the
    // preferences say.
    void preventLogToFile();
    // At most two descriptors; a third is a programming error.
    void addOutputFileDescriptor(int fd);
    void removeOutputFileDescriptor(int fd);

    // --- log files (GWLogFile) -------------------------------------------------
    // root: /var/log/<suite>/<app>; others: $XDG_STATE_HOME/log/<suite>/<app>
    // (or that "log" folder unchanged in a Flatpak sandbox). Created when
    // missing; none without an application name or when it cannot be created.
    std::optional<std::string> logDirectory();
    std::optional<std::string> logPath() const;
    // A folder whose log files the next housekeeping moves into the log directory.
    void addPathToMigrate(const std::string& path);

    // The logger's own lock (recursive).
    std::recursive_mutex& lock() { return _lock; }

    // --- the rules, over given inputs --------------------------------------------
    // "GWLogTraceModules": split at ",", pieces trimmed, empty ones dropped.
    static std::vector<std::string> traceModulesFromPreference(std::string_view text);
    static bool traceModuleMatches(const std::vector<std::string>& modules, std::string_view label);
    // The last path component of a module text.
    static std::string_view moduleLabel(std::string_view module);
    // The file names and folders, by GWLogFile's rules.
    static std::string logFileName(const std::string& appName, double time, long pid)
    {
        return GWLogFile::logFileName(appName, time, pid);
    }
    static std::optional<double> dateOfLogFileName(std::string_view name, std::string_view appName)
    {
        return GWLogFile::dateOfLogFileName(name, appName);
    }
    static std::optional<std::string> logDirectoryFor(bool superuser, const std::string& systemLogRoot,
                                                      const std::string& userStateHome,
                                                      const std::optional<std::string>& suite,
                                                      const std::string& appName)
    {
        return GWLogFile::logDirectoryFor(superuser, systemLogRoot, userStateHome, suite, appName);
    }
    // "HH:mm:ss.SSS" in the local time zone.
    static std::string lineTimeText(double time);

    // --- test seams (to be set before the logger is first used) -----------------
    // Replaces /var/log, or the user's state "log" folder, as the base of the log directory.
    static void _setLogRootForTesting(const std::optional<std::string>& root)
    {
        GWLogFile::setLogRootForTesting(root);
    }
    // The clock of records, file names, file checks and housekeeping
    // (seconds since 2001-01-01 UTC).
    static void _setClockForTesting(double (*clock)());
    // Lines written by the calling thread under the logger's lock, as where the
    // platform's queues may not be used; read when the logger is created.
    static void _forceLegacyWriterForTesting(bool flag);

private:
    // The tests' way to the housekeeping (Tests/Core/GWLogFileTests.cpp) and
    // the logger benchmark's way to the level alone (Benchmarks/logger).
    friend struct GWLoggerTesting;
    // The files hold the writer while they switch and take the logger's lock.
    friend class GWLogFile;
    // GWLog and its companions below this class call the entry's two halves.
    template <class... Args>
    friend void GWLog(uint32_t level, const char* module, const char* format, const Args&... args);
    friend bool GWLogWillWrite(uint32_t level);
    template <class... Args>
    friend void GWLogWriteLine(const char* format, const Args&... args);

    // --- the entry's two halves ------------------------------------------------------
    // Whether a message of that level is written; creates the logger first.
    static bool _wants(uint32_t level)
    {
        if (gw_log_gate.once.load(std::memory_order_acquire) != kGWOnceDone && !_create()) {
            return false;
        }
        return gw_log_gate.enabled.load(std::memory_order_relaxed) &&
               level <= gw_log_gate.activeLevel.load(std::memory_order_relaxed);
    }
    static void _log(uint32_t level, const char* module, const char* format, int savedErrno,
                     const GWFormatArg* args, size_t count);
    static void _writeLine(const char* format, const GWFormatArg* args, size_t count);

    GWLogger();

    // Sets the active level (capped at kGWLogLevelCompiled); the banner stays as it was.
    void _setLogLevel(uint32_t level);
    void _refreshFileDescriptors();

    // False while the logger is being created on this very thread.
    static bool _create();
    void _writeRecord(std::string_view line);
    void _writeCounted(std::string_view lines);
    void _writeBytes(std::string_view bytes);
    std::string _bannerText() const;
    // Exclusive use of the outputs (recursive per thread): the header, the
    // banner's own lines and descriptor changes wait for a write in progress.
    void _holdWriter();
    void _releaseWriter();
    friend struct GWLoggerWriterHold;

    std::vector<int> _fileDescriptors;  // in registration order
    GWLogFile _file{*this};

    mutable std::recursive_mutex _lock;
    // The logger's serial queue, run on the callers' threads as synchronous
    // submissions are: each caller returns once its line is written. Lines
    // gather in order while one caller writes; whoever writes next writes
    // all that gathered at once, so callers queued behind find theirs done.
    struct WriterQueue {
        std::mutex writing;              // held by the one caller that writes
        std::mutex gathering;            // guards batch and enqueued
        std::string batch;
        std::string spare;
        uint64_t enqueued = 0;
        std::atomic<uint64_t> written{0};
        std::atomic<std::thread::id> holder{};
        int holdDepth = 0;               // of the holder's _holdWriter calls
    } _queue;
    mutable std::mutex _traceLock;  // a leaf lock: the writer reads the modules for the banner
    std::optional<std::vector<std::string>> _traceModules;
};

// The twin that statements above the compiled level are bound to.
template <class... Args>
inline void GWLogCompiledOut(uint32_t, const char*, const char*, const Args&...)
{
}

template <class... Args>
inline void GWLog(uint32_t level, const char* module, const char* format, const Args&... args)
{
    if (level > kGWLogLevelCompiled) {
        GWLogCompiledOut(level, module, format, args...);
        return;
    }
    const int savedErrno = errno;
    if (!GWLogger::_wants(level)) {
        return;
    }
    if constexpr (sizeof...(Args) == 0) {
        GWLogger::_log(level, module, format, savedErrno, nullptr, 0);
    } else {
        const GWFormatArg packed[] = {GWFormatArg::make(args)...};
        GWLogger::_log(level, module, format, savedErrno, packed, sizeof...(Args));
    }
    errno = savedErrno;
}

// Whether a message of this level would be written now: for the few callers
// whose arguments cost more to build than a dropped message is worth.
inline bool GWLogWillWrite(uint32_t level)
{
    return level <= kGWLogLevelCompiled && GWLogger::_wants(level);
}

// Formats the text, adds a line feed and writes it to the logger's outputs,
// outside the size count (the banner and the file header use it).
template <class... Args>
inline void GWLogWriteLine(const char* format, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        GWLogger::_writeLine(format, nullptr, 0);
    } else {
        const GWFormatArg packed[] = {GWFormatArg::make(args)...};
        GWLogger::_writeLine(format, packed, sizeof...(Args));
    }
}

void GWSyslogText(std::string_view text);

// A notice to the system log, for failures before or outside the log file.
template <class... Args>
inline void GWSyslog(const char* format, const Args&... args)
{
    GWSyslogText(GWStringWithFormat(format ? format : "", args...));
}

// "(2 \"No such file or directory\")", or "(%d)" when the number has no message.
std::string GWErrnoDescription(int number);
