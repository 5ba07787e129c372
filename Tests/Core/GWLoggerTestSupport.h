#pragma once

// The logger in a process of its own, for the tests of its lines and of its
// files. Every scenario runs in a child process: the logger is created once
// per process from the preferences it finds then. Its files go below a fresh
// folder; its preferences come from a fresh XDG_CONFIG_HOME.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "GWEnvironment.h"
#include "GWLogger.h"
#include "GWPlist.h"
#include "GWRunLoop.h"
#include "KVTestFiles.h"

inline std::atomic<double> fakeNow{0};
inline double fakeClock()
{
    return fakeNow.load();
}

// 2026-05-06 14:03:27.518 UTC
inline constexpr double kNoon = 1778076207.518 - kGWAbsoluteTimeIntervalSince1970;

struct LogFile {
    std::string name;
    std::string text;
};

// Waits (bounded) until no ".log" but the given one is left.
inline bool waitForCompression(const std::string& directory, const std::string& except)
{
    for (int i = 0; i < 300; ++i) {
        bool pending = false;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (entry.path().extension() == ".log" && entry.path().string() != except &&
                entry.path().filename().string().rfind("Reporter", 0) == 0) {
                pending = true;
            }
        }
        if (!pending) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class GWLoggerTest : public ::testing::Test {
protected:
    void setLogLevelPreference(const GWPlist& value)
    {
        std::filesystem::create_directories(_root + "/config");
        GWPlist prefs = GWPlist::dictionary();
        if (!value.isNone()) {
            prefs.setObject("GWLogLevel", value);
        }
        ASSERT_TRUE(prefs.writeToFile(_root + "/config/com.holvek.kestrova.plist"));
    }

    // Runs body in a child whose logger uses this test's folders; the exit
    // status of the child is returned (body's result, or 128+signal).
    int inLoggerProcess(const std::function<int()>& body, bool fakeTime = true, double start = kNoon)
    {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("XDG_CONFIG_HOME", (_root + "/config").c_str(), 1);
            setenv("TZ", "UTC", 1);
            tzset();
            GWEnvironment::setSuiteName(std::string("Kestrova"), std::string("com.holvek.kestrova"));
            GWEnvironment::setAppName(std::string("Reporter"), std::string("com.holvek.kestrova.reporter"));
            GWLogger::_setLogRootForTesting(_root + "/logs");
            if (fakeTime) {
                fakeNow.store(start);
                GWLogger::_setClockForTesting(&fakeClock);
            }
            _exit(body());
        }
        _child = pid;
        // Bounded: a child that hangs is killed after a minute.
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    // The log files, oldest name first; housekeeping may have compressed
    // the older ones meanwhile, so ".gz" files are read uncompressed.
    std::vector<LogFile> logFiles() const
    {
        std::vector<LogFile> files;
        if (!std::filesystem::exists(_logDirectory)) {
            return files;
        }
        for (const auto& entry : std::filesystem::directory_iterator(_logDirectory)) {
            std::string text;
            if (gzFile in = gzopen(entry.path().c_str(), "rb")) {
                char buffer[65536];
                for (int got; (got = gzread(in, buffer, sizeof buffer)) > 0;) {
                    text.append(buffer, static_cast<size_t>(got));
                }
                gzclose(in);
            }
            files.push_back(LogFile{entry.path().filename().string(), text});
        }
        std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
        return files;
    }

    // What follows the header: the banner and the lines.
    static std::string body(const std::string& text)
    {
        static const std::string end = std::string(109, '-') + "\n\n";
        size_t at = text.find(end);
        return at == std::string::npos ? text : text.substr(at + end.size());
    }

    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> result;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

    KVTemporaryFolder _folder{"gwlogger-"};
    const std::string _root = _folder.path();
    const std::string _logDirectory = _root + "/logs/Kestrova/Reporter";
    pid_t _child = 0;
};
