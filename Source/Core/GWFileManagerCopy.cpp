// The file manager's copies: of whole items, and of one opened file's
// contents, holes kept, and of a gzip file's text.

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
#include <zlib.h>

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

bool GWFileManager::copyContentsOfFile(const ReadableFile& file, const std::string& toPath, GWError* error,
                                       std::optional<uint64_t>* shrankTo)
{
    if (shrankTo) {
        shrankTo->reset();
    }
    auto normalized = _normalizePath(toPath);
    if (!normalized || !_checkPathWritable(*normalized, true)) {
        return false;
    }
    // Only the data is written (holes stay holes), so that is what must fit.
    struct statvfs space {};
    std::string parent = GWPath::stringByDeletingLastPathComponent(*normalized);
    if (::statvfs(parent.c_str(), &space) == 0 &&
        file.allocatedBytes() > static_cast<uint64_t>(space.f_bavail) * space.f_frsize) {
        storeError(error, GWError::posix(ENOSPC, std::to_string(file.allocatedBytes()) + " bytes do not fit in the " +
                                                     std::to_string(static_cast<uint64_t>(space.f_bavail) * space.f_frsize) +
                                                     " bytes free"));
        return false;
    }
    int out = ::open(normalized->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        storeError(error, GWError::posix(errno));
        return false;
    }
    auto fail = [&](int err) {
        ::close(out);
        ::unlink(normalized->c_str());
        storeError(error, GWError::posix(err));
        return false;
    };

    // The size read when the file was opened bounds the copy: a log that grows
    // meanwhile is taken as it was. One truncated meanwhile ends where its
    // data ends: the copy holds what was read, never zeros in place of what
    // went away.
    const off_t size = static_cast<off_t>(file.attributes().size.value_or(0));
    const int in = file.descriptor();
    std::vector<char> buffer;
    off_t copiedTo = 0;    // the end of the data written so far
    bool endedEarly = false;
    auto copyRange = [&](off_t from, off_t to) -> int {
        off_t inOffset = from;
        off_t outOffset = from;
        bool plain = false;
        while (inOffset < to) {
            if (_stop && _stop()) {
                return EINTR;
            }
            size_t wanted = static_cast<size_t>(std::min<off_t>(to - inOffset, off_t(1) << 24));
            ssize_t n;
            if (!plain) {
                n = ::copy_file_range(in, &inOffset, out, &outOffset, wanted, 0);
                if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                              errno == EPERM)) {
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
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return errno;
            }
            if (n == 0) {
                endedEarly = true;
                break;
            }
            copiedTo = inOffset;
        }
        return 0;
    };
    for (off_t at = 0; at < size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break;  // only a hole is left
        }
        off_t hole = data < 0 ? size : ::lseek(in, data, SEEK_HOLE);
        if (data < 0) {
            data = at;  // a file system that cannot tell holes: all of it is data
        }
        if (hole < 0 || hole > size) {
            hole = size;
        }
        if (data >= size) {
            break;
        }
        if (int err = copyRange(data, hole)) {
            return fail(err);
        }
        if (endedEarly) {
            break;
        }
        at = hole;
    }
    // A read that found the end stops the copy where the data stopped (what
    // the file may have gained since was not read). Otherwise the end of the
    // data may be a trailing hole, which the size the file has now tells from
    // a file cut short.
    off_t end = size;
    struct stat now {};
    if (endedEarly) {
        end = copiedTo;
    } else if (::fstat(in, &now) != 0) {
        return fail(errno);
    } else if (now.st_size < size) {
        end = std::max(copiedTo, now.st_size);
    }
    if (::ftruncate(out, end) != 0) {
        return fail(errno);
    }
    if (file.attributes().modificationDate) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = timespecFromDate(*file.attributes().modificationDate);
        if (::futimens(out, times) != 0) {
            return fail(errno);
        }
    }
    if (::close(out) != 0) {
        int err = errno;
        ::unlink(normalized->c_str());
        storeError(error, GWError::posix(err));
        return false;
    }
    if (end < size && shrankTo) {
        *shrankTo = static_cast<uint64_t>(end);
    }
    return true;
}

namespace {

constexpr size_t kInflatePiece = 1 << 16;

// What gunzip accepts after a member: another member, or zero bytes that pad
// the file (tape archives do that).
enum class AfterMember { Member, Padding, Other };

AfterMember classifyAfterMember(const unsigned char* bytes, size_t length)
{
    if (length >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        return AfterMember::Member;
    }
    if (length == 1 && bytes[0] == 0x1f) {
        return AfterMember::Member;  // the rest of its magic is in the next piece
    }
    return std::all_of(bytes, bytes + length, [](unsigned char byte) { return byte == 0; }) ? AfterMember::Padding
                                                                                             : AfterMember::Other;
}

}  // namespace

bool GWFileManager::decompressContentsOfFileAtPath(const std::string& path, const std::string& toPath, GWError* error)
{
    auto file = openFileAtPath(path, std::nullopt, error);
    if (!file) {
        return false;
    }
    auto normalized = _normalizePath(toPath);
    if (!normalized || !_checkPathWritable(*normalized, true)) {
        return false;
    }
    struct stat source {};
    if (::fstat(file->descriptor(), &source) != 0) {
        storeError(error, GWError::posix(errno));
        return false;
    }
    int out = ::open(normalized->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        storeError(error, GWError::posix(errno));
        return false;
    }
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        ::close(out);
        ::unlink(normalized->c_str());
        storeError(error, GWError::posix(ENOMEM, "zlib could not start"));
        return false;
    }
    auto fail = [&](GWError reason) {
        inflateEnd(&stream);
        ::close(out);
        ::unlink(normalized->c_str());
        storeError(error, std::move(reason));
        return false;
    };

    std::vector<unsigned char> input(kInflatePiece);
    std::vector<unsigned char> output(kInflatePiece);
    off_t offset = 0;
    bool inMember = false;    // a member begun and not yet ended
    bool anyMember = false;
    bool padding = false;     // only zero bytes may follow
    for (;;) {
        if (_stop && _stop()) {
            return fail(GWError::posix(EINTR));
        }
        ssize_t got = GWReadUpToAtOffset(file->descriptor(), input.data(), input.size(), offset);
        if (got < 0) {
            return fail(GWError::posix(errno));
        }
        if (got == 0) {
            break;
        }
        offset += got;
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(got);
        while (stream.avail_in > 0) {
            if (padding || !inMember) {
                AfterMember next = anyMember ? classifyAfterMember(stream.next_in, stream.avail_in) : AfterMember::Member;
                if (next == AfterMember::Other || (padding && next != AfterMember::Padding)) {
                    return fail(GWError::posix(EILSEQ, "it holds more than gzip members after its first"));
                }
                if (next == AfterMember::Padding) {
                    padding = true;
                    stream.avail_in = 0;
                    break;
                }
                if (anyMember && inflateReset(&stream) != Z_OK) {
                    return fail(GWError::posix(EILSEQ, "zlib could not read the next member"));
                }
                inMember = true;
            }
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            // With input and room for output, no progress (Z_BUF_ERROR) is
            // as much a fault as a damaged block.
            int status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) {
                return fail(GWError::posix(EILSEQ, std::string("it is not a whole gzip stream: ") +
                                                       (stream.msg ? stream.msg : "damaged data")));
            }
            size_t produced = output.size() - stream.avail_out;
            if (produced > 0 && !GWWriteAll(out, output.data(), produced)) {
                return fail(GWError::posix(errno));
            }
            if (status == Z_STREAM_END) {
                inMember = false;
                anyMember = true;
            }
        }
    }
    if (inMember || !anyMember) {
        return fail(GWError::posix(EILSEQ, anyMember || offset > 0 ? "it is not a whole gzip stream: it ends early"
                                                                   : "it is empty, not a gzip stream"));
    }
    inflateEnd(&stream);
    // As gunzip leaves it: the compressed file's permissions and date.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = source.st_mtim;
    if (::fchmod(out, source.st_mode & 07777) != 0 || ::futimens(out, times) != 0) {
        int err = errno;
        ::close(out);
        ::unlink(normalized->c_str());
        storeError(error, GWError::posix(err));
        return false;
    }
    if (::close(out) != 0) {
        int err = errno;
        ::unlink(normalized->c_str());
        storeError(error, GWError::posix(err));
        return false;
    }
    return true;
}
