#pragma once

#include <optional>
#include <string>
#include <string_view>

// A file that is deleted when its owner is done with it.
class GWTempFile {
public:
    // deleteWhenDone: the file at path is removed with this object.
    GWTempFile(const std::string& path, bool deleteWhenDone);
    // Writes the bytes to a new file in the temporary directory; when that
    // fails the object exists without a path.
    explicit GWTempFile(std::string_view data);
    ~GWTempFile();
    GWTempFile(const GWTempFile&) = delete;
    GWTempFile& operator=(const GWTempFile&) = delete;

    const std::optional<std::string>& path() const { return _path; }

private:
    std::optional<std::string> _path;
    std::optional<std::string> _unlinkPath;
};
