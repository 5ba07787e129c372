// The file manager's copies: of whole items, and of one opened file's
// contents, holes kept.

#include "GWFileManager.h"
#include "GWFileManagerSupport.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "GWDescriptorIO.h"
#include "GWPath.h"

using namespace gw_file_manager;

// Copies a file or a whole tree as it stands, links included: copy_symlinks recreates each
// symbolic link inside it instead of copying what the link leads to. A path that does not
// normalise or is not writable gives false with `error` left untouched.
bool GWFileManager::copyItemAtPath(const std::string& path, const std::string& toPath, GWError* error)
{
    auto source = _normalizePath(path);
    auto destination = _normalizePath(toPath);
    if (!source || !destination || !_checkPathWritable(*destination, true)) {
        return false;
    }
    // lstat sees the link itself, so even a dangling link at the destination counts as an existing
    // item and gives EEXIST.
    struct stat st {};
    if (::lstat(destination->c_str(), &st) == 0) {
        storeError(error, GWError::posix(EEXIST));
        return false;
    }
    std::error_code ec;
    std::filesystem::copy(*source, *destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) {
        storeError(error, GWError::posix(ec.value()));
        return false;
    }
    return true;
}

// Opened with no folder to stay inside, so a symbolic link at the source is followed and the data
// of the file it leads to is copied.
bool GWFileManager::copyContentsOfFileAtPath(const std::string& path, const std::string& toPath, GWError* error)
{
    auto file = openFileAtPath(path, std::nullopt, error);
    return file && copyContentsOfFile(*file, toPath, error);
}

// Works in a fixed order: check the space, create the file, copy each data range at its own
// offset, set the length, then the date. From the moment the file is created, every failure also
// unlinks it.
bool GWFileManager::copyContentsOfFile(const ReadableFile& file, const std::string& toPath, GWError* error)
{
    auto normalized = _normalizePath(toPath);
    if (!normalized || !_checkPathWritable(*normalized, true)) {
        return false;
    }
    // Only the data is written (holes stay holes), so that is what must fit.
    struct statvfs space {};
    std::string parent = GWPath::stringByDeletingLastPathComponent(*normalized);
    // When statvfs fails the check is skipped and the copy itself meets any shortage. With 1000
    // blocks of 4096 bytes available, 4096000 bytes are free, and a file with 4100096 allocated
    // bytes is refused.
    if (::statvfs(parent.c_str(), &space) == 0 &&
        file.allocatedBytes() > static_cast<uint64_t>(space.f_bavail) * space.f_frsize) {
        storeError(error, GWError::posix(ENOSPC, std::to_string(file.allocatedBytes()) + " bytes do not fit in the " +
                                                     std::to_string(static_cast<uint64_t>(space.f_bavail) * space.f_frsize) +
                                                     " bytes free"));
        return false;
    }
    // O_TRUNC empties an existing file, so ranges that are never written read as zeros and not as
    // old data. O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    int out = ::open(normalized->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        storeError(error, GWError::posix(errno));
        return false;
    }
    // Callers pass errno as the argument, so it is read before close and unlink can overwrite it.
    auto fail = [&](int err) {
        ::close(out);
        ::unlink(normalized->c_str());
        storeError(error, GWError::posix(err));
        return false;
    };

    // The size read when the file was opened bounds the copy: a log that grows
    // meanwhile is taken as it was.
    const off_t size = static_cast<off_t>(file.attributes().size.value_or(0));
    const int in = file.descriptor();
    std::vector<char> buffer;
    // Copies the bytes from `from` up to `to` at the same offsets in both files, and returns 0 or
    // an errno value. It starts with copy_file_range, which advances both offsets itself, and
    // falls back to reading and writing through the buffer.
    auto copyRange = [&](off_t from, off_t to) -> int {
        off_t inOffset = from;
        off_t outOffset = from;
        bool plain = false;
        while (inOffset < to) {
            if (_stop && _stop()) {
                return EINTR;
            }
            // Pieces of at most 16 MiB let the stop condition be asked in between: a 40 MiB range
            // goes as 16, 16 and 8.
            size_t wanted = static_cast<size_t>(std::min<off_t>(to - inOffset, off_t(1) << 24));
            ssize_t n;
            if (!plain) {
                n = ::copy_file_range(in, &inOffset, out, &outOffset, wanted, 0);
                if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                              errno == EPERM)) {
                    // These codes mean that the kernel or the file systems cannot do this copy
                    // directly. Nothing was copied by the failed call, so the same offset is tried
                    // again through the buffer.
                    plain = true;
                    continue;
                }
            } else {
                if (buffer.empty()) {
                    buffer.resize(1 << 16);
                }
                n = ::pread(in, buffer.data(), std::min(wanted, buffer.size()), inOffset);
                if (n > 0) {
                    if (!GWWriteAllAtOffset(out, buffer.data(), static_cast<size_t>(n), outOffset)) {
                        return errno;
                    }
                    inOffset += n;
                    outOffset += n;
                }
            }
            // An interrupted call is tried again after the stop condition has been asked; only a
            // true answer there ends the copy with EINTR.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return errno;
            }
            if (n == 0) {
                break;  // the file shrank meanwhile
            }
        }
        return 0;
    };
    // Walks from one data range to the next. With a size of 10 MiB and data only in the first 64
    // KiB and the last 1 MiB, it copies 0 to 64 KiB, then 9 to 10 MiB.
    for (off_t at = 0; at < size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break;  // only a hole is left
        }
        off_t hole = data < 0 ? size : ::lseek(in, data, SEEK_HOLE);
        if (data < 0) {
            data = at;  // a file system that cannot tell holes: all of it is data
        }
        // The file may have grown since it was opened, so a range that now ends later is cut at
        // the recorded size.
        if (hole < 0 || hole > size) {
            hole = size;
        }
        if (data >= size) {
            break;
        }
        if (int err = copyRange(data, hole)) {
            return fail(err);
        }
        at = hole;
    }
    // A hole at the end was never written, so the length is set here; without this the copy would
    // stop after its last data byte.
    if (::ftruncate(out, size) != 0) {
        return fail(errno);
    }
    // Done after the last write and the truncation, since both would move the modification date
    // again. UTIME_OMIT leaves the access time alone.
    if (file.attributes().modificationDate) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = timespecFromDate(*file.attributes().modificationDate);
        if (::futimens(out, times) != 0) {
            return fail(errno);
        }
    }
    // close can be the first call to report a failed write. `fail` is not used here because it
    // would close the descriptor a second time.
    if (::close(out) != 0) {
        int err = errno;
        ::unlink(normalized->c_str());
        storeError(error, GWError::posix(err));
        return false;
    }
    return true;
}
