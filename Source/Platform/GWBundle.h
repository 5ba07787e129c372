#pragma once

#include "GWPlist.h"

#include <memory>
#include <optional>
#include <string>

// The program's files: its executable and the folder of shipped resources
// (window layout, test page, policy file).
class GWBundle {
public:
    GWBundle(std::string executablePath, std::string resourcePath, std::optional<GWPlist> infoDictionary = std::nullopt);

    // The running executable, with the resource folder found beside it:
    // <prefix>/share/kestrova-diagnostic-utility next to <prefix>/bin, else the
    // build tree's Resources folder, else the configured install folder.
    static std::shared_ptr<GWBundle> mainBundle();
    // The resource folder rule for a given executable path, for tests.
    static std::string resourcePathForExecutable(const std::string& executablePath);

    const std::string& executablePath() const { return _executablePath; }
    const std::string& resourcePath() const { return _resourcePath; }
    // A dictionary the bundle carries apart from its executable; none for the
    // main bundle, whose dictionary is embedded in the executable itself.
    const std::optional<GWPlist>& infoDictionary() const { return _infoDictionary; }

    // <resource folder>/<name>[.<type>] when that file exists; none otherwise.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type = {}) const;

private:
    std::string _executablePath;
    std::string _resourcePath;
    std::optional<GWPlist> _infoDictionary;
};
