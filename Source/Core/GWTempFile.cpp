/*
 * Ties a file's lifetime to an object: the destructor unlinks the path recorded for removal,
 * either a caller's file or one created here from bytes.
 */
#include "GWTempFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "GWDescriptorIO.h"
#include "GWFileManager.h"
#include "GWPath.h"

GWTempFile::GWTempFile(const std::string& path, bool deleteWhenDone)
    : _path(path)
{
    if (deleteWhenDone) {
        _unlinkPath = path;
    }
}

GWTempFile::GWTempFile(std::string_view data)
{
    uuid_t uuid;
    uuid_generate(uuid);
    char name[37];
    uuid_unparse_upper(uuid, name);
    std::string path = GWPath::stringByAppendingPathComponent(GWFileManager::temporaryDirectory(), name);

    // O_EXCL makes the call fail when the name already exists, so an existing file is never
    // overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    if (!GWWriteAll(fd, data.data(), data.size())) {
        ::close(fd);
        ::unlink(path.c_str());
        return;
    }
    // close can report a late write error, so the paths are recorded only after it succeeds.
    if (::close(fd) != 0) {
        ::unlink(path.c_str());
        return;
    }
    _path = path;
    _unlinkPath = path;
}

GWTempFile::~GWTempFile()
{
    if (_unlinkPath) {
        ::unlink(_unlinkPath->c_str());
    }
}
