#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "GWError.h"

// A folder opened once, by its path, so that every later look and change in
// it means that one folder even when its path is made to lead elsewhere
// meanwhile. Root writing on a user's behalf checks the user's rights on this
// folder and then creates, hands over and renames inside it, never by path.
//
// The folder's own last component is never followed as a symbolic link;
// earlier components resolve as usual, since whatever folder they lead to is
// the one whose owner and mode are then checked.
class GWDestinationFolder {
public:
    // None (with the reason in `error`) when the path does not name a folder
    // or names a symbolic link.
    static std::optional<GWDestinationFolder> folderAtPath(const std::string& path, GWError* error = nullptr);

    ~GWDestinationFolder();
    GWDestinationFolder(GWDestinationFolder&& other) noexcept;
    GWDestinationFolder& operator=(GWDestinationFolder&& other) noexcept;
    GWDestinationFolder(const GWDestinationFolder&) = delete;
    GWDestinationFolder& operator=(const GWDestinationFolder&) = delete;

    const std::string& path() const { return _path; }

    // The folder's own status, read from its descriptor.
    struct stat status() const;
    // The item of that name in it, not what a link there leads to; none when
    // there is none (or it cannot be looked at: `error` says which).
    std::optional<struct stat> statusOfItemNamed(const std::string& name, GWError* error = nullptr) const;
    // Whether the path, resolved afresh, still leads to this folder.
    bool isStillAtPath() const;

    // A new file of mode 0600 named `prefix` and six random characters, that
    // only this call can have made (a link or file in the way is never
    // used); its descriptor, and its name in `name`.
    std::optional<int> createUniqueFile(const std::string& prefix, std::string* name, GWError* error = nullptr) const;
    // The names of the items in it ("." and ".." left out).
    std::optional<std::vector<std::string>> namesOfItems(GWError* error = nullptr) const;
    // Removes a file (not a folder) of that name; one already gone counts.
    bool removeFileNamed(const std::string& name, GWError* error = nullptr) const;
    // Renames one item in the folder over another.
    bool moveItemNamed(const std::string& name, const std::string& toName, GWError* error = nullptr) const;

private:
    GWDestinationFolder(int fd, std::string path, struct stat status);

    int _fd = -1;
    std::string _path;
    struct stat _status {};
};
