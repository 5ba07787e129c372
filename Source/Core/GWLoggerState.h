#pragma once

// The process-wide state and the writer hold that the logger's parts share
// (GWLogger.cpp, which defines the state, GWLoggerFormat.cpp,
// GWLoggerOutput.cpp and GWLogFile.cpp). Private to the logger: nothing else
// includes this.

#include <atomic>
#include <cstdint>

#include "GWLogger.h"

namespace gw_logger_state {
extern std::atomic<bool> logToFile;
extern std::atomic<bool> fileLoggingPrevented;
extern std::atomic<bool> bannerPending;
extern std::atomic<bool> sizeLimitReached;
extern std::atomic<uint32_t> bytesWritten;
extern std::atomic<double> launchTime;
extern std::atomic<double> lastFileCheck;
extern std::atomic<int> outputSlot1;
extern std::atomic<int> outputSlot2;
extern std::atomic<double (*)()> logClock;
extern bool queuedWriter;
extern std::atomic<bool> legacyWriterForced;
extern GWLogger* shared;

// The logger's clock (seconds since 2001-01-01 UTC).
double now();
// Makes every thread's cached thread number stale (in a forked child).
void noteFork();
}  // namespace gw_logger_state

// RAII for GWLogger::_holdWriter.
struct GWLoggerWriterHold {
    GWLogger& logger;
    explicit GWLoggerWriterHold(GWLogger& owner) : logger(owner) { logger._holdWriter(); }
    ~GWLoggerWriterHold() { logger._releaseWriter(); }
    GWLoggerWriterHold(const GWLoggerWriterHold&) = delete;
    GWLoggerWriterHold& operator=(const GWLoggerWriterHold&) = delete;
};
