/*
 * Lists an archive's files without reading their contents, then serves bytes on request through
 * one metered call. The two factories, for a zip and for a folder, fill the same map of relative
 * path to size and attach a Source that knows how to fetch bytes for those paths. contentsOfFile
 * is where listing and source meet: it refuses paths the listing lacks, shrinks the caller's limit
 * to what is left of the shared budget, and charges what was read. The sources are private to this
 * code, so callers cannot tell a zip from a folder.
 */
#include "KVArchiveContents.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "GWPath.h"

namespace {

constexpr const char* kManifestName = ".manifest.plist";

// zip_discard frees the handle without writing anything back, which suits an archive opened
// read-only and has no failure to handle.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zipErrorText(int code)
{
    zip_error_t details;
    zip_error_init_with_code(&details, code);
    // The message belongs to `details`, so it is copied into a string before zip_error_fini
    // releases it.
    std::string text = zip_error_strerror(&details);
    zip_error_fini(&details);
    return text;
}

}  // namespace

class KVArchiveContents::Source {
public:
    virtual ~Source() = default;
    // Up to `limit` bytes, and whether there was more.
    virtual std::optional<std::string> read(const std::string& path, size_t limit, bool* truncated) = 0;
};

namespace {

class ZipSource final : public KVArchiveContents::Source {
public:
    // Takes over the handle: it is closed when the source is destroyed, so no other code may
    // discard it.
    explicit ZipSource(zip_t* archive) : _archive(archive) {}
    // Same keys as the listing's `_files`. When two entries share a path the later one replaces
    // the earlier in both maps, so size and index stay those of one entry.
    std::map<std::string, zip_uint64_t> indexes;

    std::optional<std::string> read(const std::string& path, size_t limit, bool* truncated) override
    {
        auto found = indexes.find(path);
        if (found == indexes.end()) {
            return std::nullopt;
        }
        std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(_archive.get(), found->second, 0));
        if (!file) {
            return std::nullopt;
        }
        // The header's size is the forger's word: read to the limit and one
        // byte more, whatever it says.
        std::string bytes;
        char buffer[64 * 1024];
        // With a limit of 10 the loop stops at 11 bytes at most; the eleventh only proves there
        // was more and is cut off below.
        while (bytes.size() <= limit) {
            size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
            zip_int64_t n = zip_fread(file.get(), buffer, want);
            // An entry that fails midway, such as one with damaged data, gives nothing rather than
            // its first part.
            if (n < 0) {
                return std::nullopt;
            }
            if (n == 0) {
                break;
            }
            bytes.append(buffer, static_cast<size_t>(n));
        }
        *truncated = bytes.size() > limit;
        if (*truncated) {
            bytes.resize(limit);
        }
        return bytes;
    }

private:
    std::unique_ptr<zip_t, ZipCloser> _archive;
};

class FolderSource final : public KVArchiveContents::Source {
public:
    explicit FolderSource(std::string folder) : _folder(std::move(folder)) {}

    std::optional<std::string> read(const std::string& path, size_t limit, bool* truncated) override
    {
        // O_NOFOLLOW makes the open fail if the last component is a symbolic link, even one put
        // there after the listing; O_NONBLOCK keeps a FIFO from blocking the open until a writer
        // comes.
        int fd = ::open((_folder + "/" + path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            return std::nullopt;
        }
        std::string bytes;
        char buffer[64 * 1024];
        bool failed = false;
        while (bytes.size() <= limit) {
            size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
            ssize_t n = ::read(fd, buffer, want);
            // A signal interrupted the read before any data came; trying again loses nothing.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) {
                break;
            }
            bytes.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        // Judged after the loop so that the descriptor is closed on the failing path too.
        if (failed) {
            return std::nullopt;
        }
        *truncated = bytes.size() > limit;
        if (*truncated) {
            bytes.resize(limit);
        }
        return bytes;
    }

private:
    std::string _folder;
};

}  // namespace

// Defined here and not in the header because destroying the unique_ptr needs Source to be a
// complete type, which it is only in this file.
KVArchiveContents::KVArchiveContents() = default;
KVArchiveContents::~KVArchiveContents() = default;
KVArchiveContents::KVArchiveContents(KVArchiveContents&&) noexcept = default;
KVArchiveContents& KVArchiveContents::operator=(KVArchiveContents&&) noexcept = default;

bool KVArchiveContents::isAcceptableEntryName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '/' ||
        name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) {
        return false;
    }
    size_t depth = 0;
    size_t start = 0;
    // `<=` allows one more pass after a final slash: "a/b/" gives "a", "b" and an empty part
    // ending at the name's size, which is accepted. In "a//b" the empty part ends earlier, so the
    // name is refused.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        std::string_view part(name.data() + start, end - start);
        // A folder's own entry ends in "/": its last part is empty.
        if ((part.empty() && end != name.size()) || part == "." || part == "..") {
            return false;
        }
        // The file's own name counts as a part as well, so 64 parts pass and the 65th refuses the
        // name.
        if (++depth > kMaxNameDepth) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::optional<KVArchiveContents> KVArchiveContents::contentsOfArchive(const std::string& path, std::string* reason)
{
    int error = 0;
    zip_t* opened = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!opened) {
        *reason = "it cannot be read as a zip archive: " + zipErrorText(error);
        return std::nullopt;
    }
    // From here the source owns the handle, and each early return closes it. `opened` stays usable
    // below because `source` lives until it is moved into the contents.
    auto source = std::make_unique<ZipSource>(opened);
    zip_int64_t count = zip_get_num_entries(opened, 0);
    // The sign is tested first: a negative count cast to unsigned would be huge.
    if (count < 0 || static_cast<uint64_t>(count) > kMaxEntries) {
        *reason = "it holds more entries than any diagnostic archive (" + std::to_string(count) + ")";
        return std::nullopt;
    }
    KVArchiveContents contents;
    std::optional<std::string> top;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t info;
        if (zip_stat_index(opened, static_cast<zip_uint64_t>(i), 0, &info) != 0 || !(info.valid & ZIP_STAT_NAME)) {
            continue;
        }
        std::string name = info.name;
        // One odd name costs that entry alone, not the archive. Entries for folders are dropped
        // since the listing holds files.
        if (!isAcceptableEntryName(name) || name.back() == '/') {
            continue;
        }
        size_t slash = name.find('/');
        if (slash == std::string::npos) {
            // A file beside the top folder belongs to no gathering of ours.
            *reason = "it is not a diagnostic archive: " + name + " lies outside its top folder";
            return std::nullopt;
        }
        // "top/Logs/CUPS/error_log" splits into the top folder "top" and the relative path
        // "Logs/CUPS/error_log".
        std::string first = name.substr(0, slash);
        if (!top) {
            top = first;
        } else if (*top != first) {
            *reason = "it is not a diagnostic archive: it has more than one top folder";
            return std::nullopt;
        }
        std::string relative = name.substr(slash + 1);
        // This size is for listing and adding up; reading does not rely on it, so an unknown one
        // may stand as 0.
        contents._files[relative] = (info.valid & ZIP_STAT_SIZE) ? info.size : 0;
        source->indexes[relative] = static_cast<zip_uint64_t>(i);
    }
    // `top` is still unset when the zip is empty or all its entries were passed over.
    if (!top || contents._files.count(kManifestName) == 0) {
        *reason = "it is not a diagnostic archive: it holds no " + std::string(kManifestName);
        return std::nullopt;
    }
    contents._name = *top;
    contents._source = std::move(source);
    return contents;
}

std::optional<KVArchiveContents> KVArchiveContents::contentsOfFolder(const std::string& folder, std::string* reason)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    KVArchiveContents contents;
    // With no options set, linked directories are not entered. A folder that cannot be opened sets
    // `ec`, and the loop does not run.
    auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Direct children have depth 0, so what is listed has at most 64 components. Turning off
        // the recursion keeps the walk from going deeper.
        if (static_cast<size_t>(it.depth()) >= kMaxNameDepth) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code typeError;
        // The link test comes first because is_regular_file follows links and would accept a link
        // to a file elsewhere.
        if (it->is_symlink(typeError) || !it->is_regular_file(typeError)) {
            continue;
        }
        std::string relative = it->path().lexically_relative(folder).string();
        if (relative.size() > kMaxNameLength) {
            continue;
        }
        // Tested before the insertion, so exactly kMaxEntries files are still accepted.
        if (contents._files.size() >= kMaxEntries) {
            *reason = "it holds more files than any diagnostic archive";
            return std::nullopt;
        }
        uint64_t size = it->file_size(typeError);
        contents._files[relative] = typeError ? 0 : size;
    }
    // An error partway through the walk also lands here: a partial listing is refused, not
    // returned.
    if (ec) {
        *reason = "the folder cannot be listed: " + ec.message();
        return std::nullopt;
    }
    contents._name = GWPath::lastPathComponent(folder);
    contents._source = std::make_unique<FolderSource>(folder);
    return contents;
}

std::vector<std::string> KVArchiveContents::filesBelow(const std::string& folder) const
{
    std::vector<std::string> paths;
    const std::string prefix = folder + "/";
    // The map is sorted by bytes, so all paths with the prefix stand side by side. The slash in
    // the prefix keeps "Logs/Kestrova Pro/x.log" out of "Logs/Kestrova".
    for (auto it = _files.lower_bound(prefix); it != _files.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        paths.push_back(it->first);
    }
    return paths;
}

std::optional<std::string> KVArchiveContents::contentsOfFile(const std::string& path, size_t limit, bool* truncated)
{
    // The source writes its flag here without a check, so the caller may pass null for
    // `truncated`.
    bool cut = false;
    if (!_source || !hasFile(path) || _bytesRead >= kMaxBytesRead) {
        return std::nullopt;
    }
    // With 250 MiB already read and a limit of 16 MiB, the budget is 6 MiB. The test above ensures
    // the subtraction cannot wrap.
    size_t budget = static_cast<size_t>(std::min<uint64_t>(limit, kMaxBytesRead - _bytesRead));
    auto bytes = _source->read(path, budget, &cut);
    // A failed read is not charged to the budget.
    if (bytes) {
        _bytesRead += bytes->size();
    }
    if (truncated) {
        *truncated = cut || (bytes && budget < limit && bytes->size() == budget);
    }
    return bytes;
}
