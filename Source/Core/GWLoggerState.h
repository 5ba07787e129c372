#pragma once

// The process-wide state the logger's two halves share (GWLogger.cpp, which
// defines it, and GWLogFile.cpp). Private to the logger: nothing else
// includes this.

#include <atomic>
#include <cstdint>

class GWLogger;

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
}  // namespace gw_logger_state
