#pragma once

// The logger's files: the folder they live in, their names, the header each
// one opens with, the check that starts a new file (a new day, the size
// limit, file logging switched on or off), and the housekeeping that
// migrates, deletes and compresses old ones. GWLogger owns the one instance;
// every operation takes the logger's lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class GWLogger;
class GWTimer;

class GWLogFile {
public:
    explicit GWLogFile(GWLogger& logger);
    GWLogFile(const GWLogFile&) = delete;
    GWLogFile& operator=(const GWLogFile&) = delete;

    // --- the rules, over given inputs --------------------------------------------
    // "<app> yyyy-MM-dd 'at' HH.mm.ss (<pid>).log" in the local time zone.
    static std::string logFileName(const std::string& appName, double time, long pid);
    // The date a log file's name carries, by the naming scheme above.
    static std::optional<double> dateOfLogFileName(std::string_view name, std::string_view appName);
    static std::optional<std::string> logDirectoryFor(bool superuser, const std::string& systemLogRoot,
                                                      const std::string& userStateHome,
                                                      const std::optional<std::string>& suite,
                                                      const std::string& appName);
    // Replaces /var/log, or the user's state "log" folder, as the base of the log directory.
    static void setLogRootForTesting(const std::optional<std::string>& root);

    // Reads the application's names and group membership, and tidies the folder once.
    void start();
    // The log directory, created when missing; none without an application
    // name or when it cannot be created.
    std::optional<std::string> logDirectory() { return directory(true); }
    const std::optional<std::string>& logPath() const { return _logPath; }
    // Gives the current file up and opens a new one when one is due.
    void checkFile();
    void addPathToMigrate(const std::string& path);
    // Schedules the day timer on the main run loop; run on the main thread.
    void startLogRotateTimer();

private:
    friend struct GWLoggerTesting;

    static bool exists(const std::string& path);
    std::optional<std::string> directory(bool create);
    void writeLogHeader();
    void checkGroupMembership();
    // Housekeeping: migration, then deletion by age (30 days) and count (30
    // files), then compression of the kept ".log" files in the background.
    void rotateLogs(const std::optional<std::string>& fileToKeep);
    void migrate(const std::string& directory);
    void logRotateTimerFired();
    void threadCompressLogs(const std::vector<std::string>& paths);
    void compressFile(const std::string& path);
    void deleteFile(const std::string& path);

    GWLogger& _logger;
    int _logFd = 0;
    std::optional<std::string> _logPath;
    std::string _appName;
    std::optional<std::string> _suiteName;
    std::vector<std::string> _migratePaths;
    std::shared_ptr<GWTimer> _logRotateTimer;
    int _mday = 0;
    std::optional<std::vector<std::string>> _groups;
    bool _inFileCheck = false;
};
