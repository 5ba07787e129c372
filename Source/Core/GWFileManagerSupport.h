#pragma once

// Helpers that the parts of the file manager share (GWFileManager.cpp,
// GWFileManagerQueries.cpp, GWFileManagerCopy.cpp, GWFileManagerArchive.cpp).
// Private to the file manager: nothing else includes this.

#include <chrono>
#include <ctime>
#include <utility>

#include "GWError.h"
#include "GWFileManager.h"

namespace gw_file_manager {

inline struct timespec timespecFromDate(GWFileAttributes::Date date)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

inline void storeError(GWError* error, GWError value)
{
    if (error) {
        *error = std::move(value);
    }
}

}  // namespace gw_file_manager
