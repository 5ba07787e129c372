// The file manager's zip archives of a folder.

#include "GWFileManager.h"
#include "GWFileManagerSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GWDestinationFolder.h"
#include "GWPath.h"
#include "GWPlatformPaths.h"
#include "GWStrings.h"
#include "GWTask.h"

using namespace gw_file_manager;

bool GWFileManager::archiveContentsOfPath(const std::string& path, const std::string& toFile, GWError* error)
{
    return archiveContentsOfPath(path, toFile, GWFileAttributes{}, error);
}

bool GWFileManager::archiveContentsOfPath(const std::string& path, const std::string& toFile,
                                          const GWFileAttributes& attributes, GWError* error)
{
    auto archive = _normalizePath(toFile);
    if (!archive || !_checkPathWritable(*archive, true)) {
        return false;
    }
    auto folder = GWDestinationFolder::folderAtPath(GWPath::stringByDeletingLastPathComponent(*archive), error);
    if (!folder) {
        return false;
    }
    return archiveContentsOfPath(path, *folder, GWPath::lastPathComponent(*archive), attributes, error);
}

bool GWFileManager::archiveContentsOfPath(const std::string& path, const GWDestinationFolder& inFolder,
                                          const std::string& toFileNamed, const GWFileAttributes& attributes,
                                          GWError* error)
{
    auto folder = _normalizePath(path);
    if (!folder) {
        return false;
    }
    // Every step below is taken inside the folder already opened, so a link
    // swapped in for it (or for a folder above it) cannot carry the archive,
    // its owner or its rename anywhere else.
    if (auto existing = inFolder.statusOfItemNamed(toFileNamed)) {
        // An archive path is a file: a folder found there is somebody's data.
        if (S_ISDIR(existing->st_mode)) {
            storeError(error, GWError::posix(EISDIR));
            return false;
        }
        // Removed before zip runs, so that a failed run leaves nothing at the
        // path that could pass for this archive.
        if (!inFolder.removeFileNamed(toFileNamed, error)) {
            return false;
        }
    }
    // zip reads an operand that begins with "-" as options ("-rm" would even
    // delete what it packs); "./" keeps it a name and zip stores it without.
    std::string name = GWPath::lastPathComponent(*folder);
    if (GWHasPrefix(name, "-")) {
        name = "./" + name;
    }

    // A new file that only this call can have made (O_EXCL, mode 0600), so a
    // link planted in the destination folder is never followed; its mode and
    // owner are settled on the descriptor.
    std::string temporary;
    // Its name says which process made it, so that a later gathering can
    // remove one whose maker was killed (see GWProcessOwnerTag).
    std::optional<int> created =
        inFolder.createUniqueFile("." + toFileNamed + "." + GWProcessOwnerTag() + ".", &temporary, error);
    if (!created) {
        if (error) {
            error->message = "cannot create a file beside the archive";
        }
        return false;
    }
    int fd = *created;
    auto fail = [&](int err, std::string reason) {
        ::close(fd);
        inFolder.removeFileNamed(temporary);
        storeError(error, GWError::posix(err, std::move(reason)));
        return false;
    };
    if (attributes.posixPermissions && ::fchmod(fd, *attributes.posixPermissions) != 0) {
        return fail(errno, "cannot set the archive's permissions");
    }
    if ((attributes.ownerAccountID || attributes.groupOwnerAccountID) &&
        ::fchown(fd, attributes.ownerAccountID.value_or(static_cast<uid_t>(-1)),
                 attributes.groupOwnerAccountID.value_or(static_cast<gid_t>(-1))) != 0) {
        return fail(errno, "cannot set the archive's owner");
    }

    int status = -1;
    {
        GWTask task(GWPlatformPaths::launchPath(GWPlatformPaths::Tool::Zip),
                    {"-6", "-r", "-q", "-", name});
        task.setCurrentDirectoryPath(GWPath::stringByDeletingLastPathComponent(*folder));
        task.setStandardOutputDescriptor(fd);
        task.setStandardError(GWTask::Output::Null);
        // A stop ends zip, and zip ends with the gathering even when that is killed.
        task.setOwnProcessGroup(true);
        task.setEndsWithParent(true);
        try {
            task.launch();
        } catch (const GWTaskLaunchError&) {
            ::close(fd);
            inFolder.removeFileNamed(temporary);
            throw;
        }
        auto exited = task.waitUntilExit([this] { return _stop && _stop(); });
        if (!exited) {
            return fail(EINTR, "zip was stopped");
        }
        status = *exited;
    }
    if (status != 0) {
        return fail(EIO, "zip ended with status " + std::to_string(status));
    }
    if (::fsync(fd) != 0) {
        return fail(errno, "cannot write the archive");
    }
    if (::close(fd) != 0) {
        int err = errno;
        inFolder.removeFileNamed(temporary);
        storeError(error, GWError::posix(err, "cannot write the archive"));
        return false;
    }
    if (!inFolder.moveItemNamed(temporary, toFileNamed, error)) {
        inFolder.removeFileNamed(temporary);
        if (error) {
            error->message = "cannot move the archive into place";
        }
        return false;
    }
    return true;
}
