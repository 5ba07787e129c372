/*
 * Locates the program's resource folder from the path of its executable and looks up single files
 * in it. mainBundle asks for the executable's path, has resourcePathForExecutable choose the
 * folder and stores both in a new object. pathForResource then checks the disk on each call, so
 * nothing found earlier is remembered.
 */
#include "GWBundle.h"

#include "GWPath.h"
#include "GWSystemFacts.h"

#include <sys/stat.h>

#ifndef KESTROVA_RESOURCE_DIR
#define KESTROVA_RESOURCE_DIR ""
#endif
#ifndef KESTROVA_INSTALL_RESOURCE_DIR
#define KESTROVA_INSTALL_RESOURCE_DIR "/usr/local/share/kestrova-diagnostic-utility"
#endif

namespace {

constexpr const char* kResourceFolderName = "kestrova-diagnostic-utility";

bool isDirectory(const std::string& path)
{
    // stat() follows symbolic links, so a link to a folder counts as a folder.
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

GWBundle::GWBundle(std::string executablePath, std::string resourcePath, std::optional<GWPlist> infoDictionary)
    : _executablePath(std::move(executablePath)),
      _resourcePath(std::move(resourcePath)),
      _infoDictionary(std::move(infoDictionary))
{
}

std::string GWBundle::resourcePathForExecutable(const std::string& executablePath)
{
    // An installed tree is relocatable: bin/ and share/ sit side by side.
    std::string binFolder = GWPath::stringByDeletingLastPathComponent(executablePath);
    // For /opt/kit/bin/tool the bin folder is /opt/kit/bin, the prefix /opt/kit and the candidate
    // /opt/kit/share/kestrova-diagnostic-utility.
    std::string prefix = GWPath::stringByDeletingLastPathComponent(binFolder);
    std::string besideExecutable =
        GWPath::pathWithComponents({prefix, "share", kResourceFolderName});
    if (GWPath::lastPathComponent(binFolder) == "bin" && isDirectory(besideExecutable)) {
        return besideExecutable;
    }
    if (isDirectory(KESTROVA_RESOURCE_DIR)) {
        return KESTROVA_RESOURCE_DIR;
    }
    // The last resort is returned without a look at the disk; if the folder is absent,
    // pathForResource finds nothing in it.
    return KESTROVA_INSTALL_RESOURCE_DIR;
}

std::shared_ptr<GWBundle> GWBundle::mainBundle()
{
    std::string executable = GWSystemFacts::executablePath().value_or("");
    return std::make_shared<GWBundle>(executable, resourcePathForExecutable(executable));
}

std::optional<std::string> GWBundle::pathForResource(const std::string& name, const std::string& type) const
{
    // A name is a single path component: one with a slash gives none before the disk is touched.
    if (name.empty() || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::string file = type.empty() ? name : GWPath::stringByAppendingPathExtension(name, type);
    std::string path = GWPath::stringByAppendingPathComponent(_resourcePath, file);
    // A folder of that name gives none too, as only a regular file counts.
    if (!isFile(path)) {
        return std::nullopt;
    }
    return path;
}
