/*
 * Gives fuzz targets a logger that runs without keeping output, and files on disk for code that
 * takes paths. The logging setup uses a short-lived folder that it removes before returning, while
 * the file helpers work on paths the caller names, usually below one folder kept until exit. A
 * file step that fails aborts through KVFuzzPropertyFailed, except an open for reading, which
 * gives no value.
 */
#include "KVFuzzSupport.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include "GWEnvironment.h"
#include "GWLogger.h"
#include "GWPlist.h"

void KVFuzzEnableLogging()
{
    char pattern[] = "/tmp/kvfuzz-XXXXXX";
    if (!mkdtemp(pattern))
        return;
    const std::string config = std::string(pattern) + "/config";
    mkdir(config.c_str(), 0700);
    GWPlist prefs = GWPlist::dictionary();
    prefs.setObject("GWLogLevel", GWPlist::integer(1));
    prefs.writeToFile(config + "/com.kestrova.fuzz.plist");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_STATE_HOME", (std::string(pattern) + "/state").c_str(), 1);
    GWEnvironment::setSuiteName(std::string("Kestrova"), std::string("com.kestrova.fuzz"));
    GWEnvironment::setAppName(std::string("Fuzz"), std::string("com.kestrova.fuzz.app"));
    GWLogger& logger = GWLogger::instance();
    logger.preventLogToFile();
    logger.setLogToFile(false);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null > 0)
        logger.addOutputFileDescriptor(null);
    // rmdir takes only empty folders, so the order is file, config, then parent.
    unlink((config + "/com.kestrova.fuzz.plist").c_str());
    rmdir(config.c_str());
    rmdir(pattern);
}

const std::string& KVFuzzTemporaryFolder()
{
    // The name stays readable while the process exits: a plain array is never
    // destroyed, unlike the string handed out.
    static char pattern[] = "/tmp/kvfuzz-XXXXXX";
    static const std::string folder = [] {
        // mkdtemp fills in the X's within the array itself, so the exit handler, which can capture
        // nothing, finds the real name there.
        if (!mkdtemp(pattern))
            KVFuzzPropertyFailed("a temporary folder can be made");
        // Runs on a normal exit only: abort skips it, so a failed property leaves the folder
        // behind.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(pattern, ignored);
        });
        return std::string(pattern);
    }();
    return folder;
}

std::optional<std::string> KVFuzzReadFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string contents;
    char buffer[65536];
    ssize_t n;
    // Ends with 0 at the end of the file and -1 on an error, told apart after the close.
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        contents.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (n < 0)
        KVFuzzPropertyFailed("a file in the temporary folder can be read");
    return contents;
}

void KVFuzzWriteFile(const std::string& path, std::string_view bytes, size_t offset)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        KVFuzzPropertyFailed("a file in the temporary folder can be written");
    // Sets the length even when there are no bytes: offset 4096 with none gives 4096 zeros, with
    // ten a file of 4106.
    bool written = ftruncate(fd, static_cast<off_t>(offset)) == 0;
    while (written && !bytes.empty()) {
        ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        // A write of 0 counts as failure, or the loop could go on forever; a short one continues
        // from where it stopped.
        written = n > 0;
        if (written) {
            bytes.remove_prefix(static_cast<size_t>(n));
            offset += static_cast<size_t>(n);
        }
    }
    if (close(fd) != 0 || !written)
        KVFuzzPropertyFailed("a file in the temporary folder can be written");
}
