#pragma once

// Provisional logging entry points: the call shapes below are final, the
// bodies are filled in with the logger itself.

#include <cstdint>

enum : uint32_t {
    kGWLogLevelOff = 0,
    kGWLogLevelError = 1,
    kGWLogLevelInfo = 2,
    kGWLogLevelDebug = 3,
    kGWLogLevelTrace = 4,
};

inline constexpr uint32_t kGWLogLevelCompiled = 2;

template <class... Args>
inline void GWLog(uint32_t level, const char* module, const char* format, const Args&... args)
{
    (void)level;
    (void)module;
    (void)format;
    ((void)args, ...);
}

template <class... Args>
inline void GWSyslog(const char* format, const Args&... args)
{
    (void)format;
    ((void)args, ...);
}
