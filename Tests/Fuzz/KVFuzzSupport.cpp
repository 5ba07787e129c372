#include "KVFuzzSupport.h"

#include <fcntl.h>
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
    unlink((config + "/com.kestrova.fuzz.plist").c_str());
    rmdir(config.c_str());
    rmdir(pattern);
}
