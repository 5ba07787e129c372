// The file manager's zip archives of a folder.

#include "GWFileManager.h"
#include "GWFileManagerSupport.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    auto folder = _normalizePath(path);
    auto archive = _normalizePath(toFile);
    if (!folder || !archive || !_checkPathWritable(*archive, true)) {
        return false;
    }
    struct stat st {};
    if (::lstat(archive->c_str(), &st) == 0) {
        // An archive path is a file: a folder found there is somebody's data.
        if (S_ISDIR(st.st_mode)) {
            storeError(error, GWError::posix(EISDIR));
            return false;
        }
        // Removed before zip runs, so that a failed run leaves nothing at the
        // path that could pass for this archive.
        if (::unlink(archive->c_str()) != 0 && errno != ENOENT) {
            storeError(error, GWError::posix(errno));
            return false;
        }
    }
    // zip reads an operand that begins with "-" as options ("-rm" would even
    // delete what it packs); "./" keeps it a name and zip stores it without.
    std::string name = GWPath::lastPathComponent(*folder);
    if (GWHasPrefix(name, "-")) {
        name = "./" + name;
    }

    // A new file that only this call can have made (O_EXCL through mkstemp,
    // mode 0600), so a link planted in the destination folder is never
    // followed; its mode and owner are settled on the descriptor.
    std::string temporary = GWPath::stringByAppendingPathComponent(
        GWPath::stringByDeletingLastPathComponent(*archive), "." + GWPath::lastPathComponent(*archive) + ".XXXXXX");
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        storeError(error, GWError::posix(errno, "cannot create a file beside the archive"));
        return false;
    }
    auto fail = [&](int err, std::string reason) {
        ::close(fd);
        ::unlink(temporary.c_str());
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
                    {"-9", "-r", "-q", "-", name});
        task.setCurrentDirectoryPath(GWPath::stringByDeletingLastPathComponent(*folder));
        task.setStandardOutputDescriptor(fd);
        task.setStandardError(GWTask::Output::Null);
        try {
            task.launch();
        } catch (const GWTaskLaunchError&) {
            ::close(fd);
            ::unlink(temporary.c_str());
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
        ::unlink(temporary.c_str());
        storeError(error, GWError::posix(errno, "cannot write the archive"));
        return false;
    }
    if (::rename(temporary.c_str(), archive->c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        storeError(error, GWError::posix(err, "cannot move the archive into place"));
        return false;
    }
    return true;
}
