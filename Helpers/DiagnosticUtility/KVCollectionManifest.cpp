#include "KVCollectionManifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GWDataEncoding.h"
#include "GWDescriptorIO.h"
#include "GWError.h"
#include "GWFileManager.h"
#include "GWPlist.h"
#include "GWStrings.h"
#include "KVStopRequest.h"

namespace {

constexpr const char* kManifestFile = ".manifest.plist";
// The XML goes out, and a list's items go to their temporary file, in pieces
// of this size.
constexpr size_t kPiece = 64 << 10;

// The framing around the lists is the property-list writer's own, taken
// from what it makes of a dictionary at the top of a list; each item's XML
// comes from that writer too (itemXML), so the streamed manifest is byte for
// byte the one the writer would make of the whole tree.
struct Framing {
    std::string head;  // up to and with the top dictionary's opening line
    std::string tail;  // from its closing line on
};

const Framing& framing()
{
    static const Framing made = [] {
        GWPlist top = GWPlist::dictionary();
        top.setObject("complete", GWPlist::boolean(true));
        const std::string xml = top.xmlData();
        const std::string open = "<dict>\n";
        const std::string close = "</dict>\n";
        size_t begin = xml.find(open);
        size_t end = xml.rfind(close);
        if (begin == std::string::npos || end == std::string::npos || end < begin) {
            return Framing{};
        }
        return Framing{xml.substr(0, begin + open.size()), xml.substr(end)};
    }();
    return made;
}

constexpr std::string_view kListOpen = "\t<array>\n";
constexpr std::string_view kListClose = "\t</array>\n";
constexpr std::string_view kEmptyList = "\t<array/>\n";

// A property-list string must be UTF-8, a Linux path need not be: a byte
// that is not is written as "\xNN", and the exact bytes go beside it as data.
void setText(GWPlist& dictionary, const std::string& key, const std::string& text)
{
    if (GWIsValidUTF8(text)) {
        dictionary.setObject(key, GWPlist::string(text));
        return;
    }
    // Once the text is invalid, every byte from 0x80 up is escaped, even those forming valid
    // characters. The bytes 61 ff 62 under "path" are shown as a\xffb, with the three original
    // bytes under "pathBytes". A backslash is not escaped, so only the presence of the second key
    // tells an escape from literal text.
    std::string shown;
    // The unsigned type matters: a negative char would pass the 0x80 test and be copied unescaped.
    for (unsigned char c : text) {
        if (c < 0x80) {
            shown += static_cast<char>(c);
        } else {
            // Backslash, x, two hex digits and the NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown += escaped;
        }
    }
    dictionary.setObject(key, GWPlist::string(shown));
    dictionary.setObject(key + "Bytes", GWPlist::data(GWPlist::Bytes(text.begin(), text.end())));
}

// The item's XML as it stands in the manifest's list under the key: the
// writer's own output for a dictionary holding a list of just that item, cut
// to the item's lines, so that its indentation, escapes and the wrapping of
// data are those of the item at its depth in the whole manifest.
std::string itemXML(const char* key, GWPlist item)
{
    GWPlist list = GWPlist::array();
    list.append(std::move(item));
    GWPlist wrapper = GWPlist::dictionary();
    wrapper.setObject(key, std::move(list));
    const std::string xml = wrapper.xmlData();
    const std::string open = "\n" + std::string(kListOpen);
    const std::string close = "\n" + std::string(kListClose);
    size_t begin = xml.find(open);
    size_t end = xml.rfind(close);
    if (begin == std::string::npos || end == std::string::npos || end < begin + open.size() - 1) {
        return {};
    }
    begin += open.size();
    return xml.substr(begin, end + 1 - begin);
}

std::string keyXML(const char* key) { return std::string("\t<key>") + key + "</key>\n"; }

// A folder's names in the order their paths sort as whole byte strings: a
// subfolder's name sorts as though followed by "/", so that "a.txt" comes
// before "a/b" as it does among whole paths, and each folder's files can be
// taken one folder at a time.
struct ListedItem {
    std::string sortKey;
    bool folder;
    std::string_view name() const
    {
        return folder ? std::string_view(sortKey).substr(0, sortKey.size() - 1) : std::string_view(sortKey);
    }
    bool operator<(const ListedItem& other) const { return sortKey < other.sortKey; }
};

// How many of a folder's names are held at a time. A folder with more (a
// spool of a hundred thousand jobs is staged into one) is read again for
// each further batch, in batches of an eighth of its names, so that the walk
// reads it at most nine times in all and holds a few bytes a name.
constexpr size_t kNamesHeld = 4096;
constexpr size_t kMostBatches = 8;

// The regular files and folders of an open folder in sorted order, links
// and other kinds left out, read in batches of the smallest names after the
// last one handed out.
class FolderInOrder {
public:
    // The next item; none at the end or when the folder cannot be read, with
    // `code` then set to the errno-style code of the failure.
    std::optional<ListedItem> next(int descriptor, int* code)
    {
        if (_next == _batch.size()) {
            if (_complete) {
                return std::nullopt;
            }
            if ((*code = _readBatch(descriptor)) != 0 || _batch.empty()) {
                return std::nullopt;
            }
        }
        return std::move(_batch[_next++]);
    }

private:
    int _readBatch(int descriptor)
    {
        _batch.clear();
        _next = 0;
        _complete = true;
        int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            return errno;
        }
        DIR* folder = ::fdopendir(copy);
        if (folder == nullptr) {
            int code = errno;
            ::close(copy);
            return code;
        }
        ::rewinddir(folder);
        // A max-heap of the smallest names past the last one handed out.
        std::vector<ListedItem> smallest;
        size_t eligible = 0;
        int code = 0;
        for (;;) {
            errno = 0;
            struct dirent* entry = ::readdir(folder);
            if (entry == nullptr) {
                code = errno;
                break;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(descriptor, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    continue;
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type != DT_DIR && type != DT_REG) {
                continue;
            }
            ListedItem item{std::string(name) + (type == DT_DIR ? "/" : ""), type == DT_DIR};
            if (_last && !(*_last < item.sortKey)) {
                continue;
            }
            ++eligible;
            if (smallest.size() < _held) {
                smallest.push_back(std::move(item));
                std::push_heap(smallest.begin(), smallest.end());
            } else if (item < smallest.front()) {
                _complete = false;
                std::pop_heap(smallest.begin(), smallest.end());
                smallest.back() = std::move(item);
                std::push_heap(smallest.begin(), smallest.end());
            } else {
                _complete = false;
            }
        }
        ::closedir(folder);
        if (!_last) {
            _held = std::max(_held, (eligible + kMostBatches - 1) / kMostBatches);
        }
        std::sort_heap(smallest.begin(), smallest.end());
        _batch = std::move(smallest);
        if (!_batch.empty()) {
            _last = _batch.back().sortKey;
        }
        return code;
    }

    std::vector<ListedItem> _batch;
    size_t _next = 0;
    std::optional<std::string> _last;
    bool _complete = false;
    size_t _held = kNamesHeld;
};

}  // namespace

// ---------------------------------------------------------------------------
// Output and lists

class KVCollectionManifest::Output {
public:
    // To the descriptor, or, with none, into the string.
    explicit Output(int descriptor) : _descriptor(descriptor) { _buffer.reserve(kPiece); }
    Output() = default;

    void write(std::string_view text)
    {
        if (_error != 0) {
            return;
        }
        _buffer.append(text);
        if (_descriptor >= 0 && _buffer.size() >= kPiece) {
            flush();
        }
    }
    void flush()
    {
        if (_descriptor >= 0 && _error == 0 && !_buffer.empty()) {
            if (!GWWriteAll(_descriptor, _buffer.data(), _buffer.size())) {
                fail(errno != 0 ? errno : EIO);
            }
            _buffer.clear();
        }
    }
    void fail(int code)
    {
        if (_error == 0) {
            _error = code;
        }
    }
    int error() const { return _error; }
    std::string& text() { return _buffer; }

private:
    int _descriptor = -1;
    std::string _buffer;
    int _error = 0;
};

KVCollectionManifest::Section::~Section()
{
    if (_spool >= 0) {
        ::close(_spool);
    }
}

void KVCollectionManifest::Section::append(std::string_view xml)
{
    _pending.append(xml);
    ++_count;
    if (_pending.size() >= kPiece) {
        _spill();
    }
}

// The first full buffer makes the list's temporary file: unnamed from the
// start where the file system allows, else unlinked at once, so that nothing
// is left behind whatever ends the process. Where none can be made or written
// (a full temporary folder), the items stay in memory.
void KVCollectionManifest::Section::_spill()
{
    if (_spoolFailed) {
        return;
    }
    if (_spool < 0) {
        const std::string folder = GWFileManager::temporaryDirectory();
        _spool = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (_spool < 0) {
            std::string name = folder + "/.kestrova-manifest.XXXXXX";
            _spool = ::mkostemp(name.data(), O_CLOEXEC);
            if (_spool >= 0) {
                ::unlink(name.c_str());
            }
        }
        if (_spool < 0) {
            _spoolFailed = true;
            return;
        }
    }
    if (!GWWriteAllAtOffset(_spool, _pending.data(), _pending.size(), static_cast<off_t>(_spooled))) {
        // What reached the file stays valid up to _spooled; the rest stays here.
        _spoolFailed = true;
        return;
    }
    _spooled += _pending.size();
    _pending.clear();
}

bool KVCollectionManifest::Section::copyTo(Output& output) const
{
    if (_spooled > 0) {
        std::string piece(kPiece, '\0');
        for (size_t offset = 0; offset < _spooled;) {
            ssize_t n = GWReadUpToAtOffset(_spool, piece.data(), std::min(piece.size(), _spooled - offset),
                                           static_cast<off_t>(offset));
            if (n <= 0) {
                output.fail(n < 0 ? errno : EIO);
                return false;
            }
            output.write(std::string_view(piece.data(), static_cast<size_t>(n)));
            offset += static_cast<size_t>(n);
        }
    }
    output.write(_pending);
    return true;
}

// ---------------------------------------------------------------------------
// Reasons and recording

KVCollectionManifest::KVCollectionManifest() = default;
KVCollectionManifest::~KVCollectionManifest() = default;

const char* KVCollectionManifest::reasonText(Reason reason)
{
    switch (reason) {
    case Reason::Missing: return "missing";
    case Reason::NotPermitted: return "not permitted";
    case Reason::LinkOutOfTree: return "link out of the tree";
    case Reason::NotRegularFile: return "not a regular file";
    case Reason::CrashReportRule: return "crash-report rule";
    case Reason::JobDataOff: return "job data off";
    case Reason::NotUTF8: return "not UTF-8";
    case Reason::TooLarge: return "too large";
    case Reason::NoSpace: return "no space";
    case Reason::Deadline: return "deadline";
    case Reason::ChangedWhileRead: return "changed while read";
    case Reason::Failed: return "failed";
    case Reason::NotInstalled: return "not installed";
    }
    return "failed";
}

bool KVCollectionManifest::isWanted(Reason reason)
{
    switch (reason) {
    case Reason::Missing:
    case Reason::LinkOutOfTree:
    case Reason::NotRegularFile:
    case Reason::CrashReportRule:
    case Reason::JobDataOff:
    case Reason::NotUTF8:
        return false;
    case Reason::NotPermitted:
    case Reason::TooLarge:
    case Reason::NoSpace:
    case Reason::Deadline:
    case Reason::ChangedWhileRead:
    case Reason::Failed:
    case Reason::NotInstalled:
        return true;
    }
    return true;
}

// Maps an errno value to a reason and thereby also decides, through isWanted, whether the failure
// affects completeness: ENOENT does not, EACCES does. Codes not listed become Failed, which does.
KVCollectionManifest::Reason KVCollectionManifest::reasonForError(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return Reason::Missing;
    case EACCES:
    case EPERM:
        return Reason::NotPermitted;
    // ELOOP is also what open reports for a symbolic link when O_NOFOLLOW is set.
    case EXDEV:
    case ELOOP:
        return Reason::LinkOutOfTree;
    case EINVAL:
    case EISDIR:
        return Reason::NotRegularFile;
    case ENOSPC:
    case EDQUOT:
        return Reason::NoSpace;
    case EFBIG:
        return Reason::TooLarge;
    default:
        return Reason::Failed;
    }
}


void KVCollectionManifest::recordToolRun(const std::string& command, const std::vector<std::string>& arguments,
                                         const std::string& destination, std::optional<int> exitStatus, double seconds)
{
    GWPlist item = GWPlist::dictionary();
    setText(item, "command", command);
    GWPlist listed = GWPlist::array();
    for (const auto& argument : arguments) {
        if (GWIsValidUTF8(argument)) {
            listed.append(GWPlist::string(argument));
        } else {
            GWPlist wrapped = GWPlist::dictionary();
            setText(wrapped, "argument", argument);
            listed.append(std::move(wrapped));
        }
    }
    item.setObject("arguments", std::move(listed));
    setText(item, "destination", destination);
    if (exitStatus) {
        item.setObject("status", GWPlist::integer(*exitStatus));
    }
    item.setObject("duration", GWPlist::real(seconds));
    std::string xml = itemXML(_tools.key(), std::move(item));
    std::lock_guard<std::mutex> guard(_lock);
    _tools.append(xml);
}

void KVCollectionManifest::recordSkipped(const std::string& source, Reason reason, const std::string& detail)
{
    GWPlist item = GWPlist::dictionary();
    setText(item, "source", source);
    item.setObject("reason", GWPlist::string(reasonText(reason)));
    setText(item, "detail", detail);
    std::string xml = itemXML(_skipped.key(), std::move(item));
    std::lock_guard<std::mutex> guard(_lock);
    _skipped.append(xml);
    if (isWanted(reason)) {
        ++_wantedSkips;
    }
}

void KVCollectionManifest::recordToolNotInstalled(const std::string& tool, const std::string& source,
                                                  const std::string& detail)
{
    recordSkipped(source, Reason::NotInstalled, detail);
    std::lock_guard<std::mutex> guard(_lock);
    if (std::find(_toolsNotInstalled.begin(), _toolsNotInstalled.end(), tool) == _toolsNotInstalled.end()) {
        _toolsNotInstalled.push_back(tool);
    }
}

std::vector<std::string> KVCollectionManifest::toolsNotInstalled() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _toolsNotInstalled;
}

void KVCollectionManifest::recordLeak(const std::string& path, const std::string& finding, const std::string& action)
{
    GWPlist item = GWPlist::dictionary();
    setText(item, "path", path);
    item.setObject("finding", GWPlist::string(finding));
    item.setObject("action", GWPlist::string(action));
    std::string xml = itemXML(_leaks.key(), std::move(item));
    std::lock_guard<std::mutex> guard(_lock);
    _leaks.append(xml);
}

void KVCollectionManifest::recordFindings(std::shared_ptr<const GWPlist> findings)
{
    std::lock_guard<std::mutex> guard(_lock);
    _findings = std::move(findings);
}

bool KVCollectionManifest::isComplete() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _wantedSkips == 0;
}

// ---------------------------------------------------------------------------
// Writing

// A folder is walked from descriptor to descriptor (a subfolder opened from
// its parent, the parent again through ".."), so that its depth and the
// length of its paths take no more than one open folder. The staging sandbox
// is private, so nothing renames its folders meanwhile.
void KVCollectionManifest::forEachFileBelow(const std::string& folder, const FileVisitor& visit,
                                            const std::function<void(int code)>& unlisted)
{
    struct Level {
        FolderInOrder items;
        std::string prefix;  // the level's path below the folder, with "/"
    };
    int current = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
        unlisted(errno);
        return;
    }
    std::vector<Level> levels(1);
    // A stop request ends the walk: the gathering then makes no archive.
    while (!levels.empty() && !KVStopRequested()) {
        int code = 0;
        std::optional<ListedItem> item = levels.back().items.next(current, &code);
        if (code != 0) {
            unlisted(code);
        }
        if (!item) {
            levels.pop_back();
            if (levels.empty()) {
                break;
            }
            int parent = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            code = errno;
            ::close(current);
            current = parent;
            if (current < 0) {
                unlisted(code);
                return;
            }
            continue;
        }
        const std::string name(item->name());
        std::string relative = levels.back().prefix + name;
        if (!item->folder) {
            visit(relative, current, name.c_str());
            continue;
        }
        int child = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            unlisted(errno);
            continue;
        }
        ::close(current);
        current = child;
        levels.push_back(Level{FolderInOrder(), relative + "/"});
    }
    ::close(current);
}

void KVCollectionManifest::_writeEntries(const std::string& folder, Output& output)
{
    bool opened = false;
    auto digest = [&](const std::string& relative, int folderDescriptor, const char* name) {
        if (relative == kManifestFile) {
            return;
        }
        int fd = ::openat(folderDescriptor, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        std::optional<GWBytes> digest;
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            digest = GWDigestSHA256OfFileDescriptor(fd, KVStopRequested);
        }
        int readError = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!digest) {
            recordSkipped(relative, reasonForError(readError),
                          std::string("the staged copy could not be digested: ") + std::strerror(readError));
            return;
        }
        GWPlist entry = GWPlist::dictionary();
        setText(entry, "path", relative);
        entry.setObject("size", GWPlist::integer(static_cast<int64_t>(st.st_size)));
        entry.setObject("sha256", GWPlist::string(GWHexEncode(*digest).value_or("")));
        if (!opened) {
            output.write(kListOpen);
            opened = true;
        }
        output.write(itemXML("entries", std::move(entry)));
    };
    forEachFileBelow(folder, digest, [&](int code) {
        recordSkipped(folder, Reason::Failed,
                      std::string("the staging folder could not be listed: ") + std::strerror(code));
    });
    output.write(opened ? kListClose : kEmptyList);
}

void KVCollectionManifest::_write(const std::string& folder, Output& output)
{
    output.write(framing().head);
    output.write(keyXML("entries"));
    // Before the lock: a file that cannot be digested is recorded as skipped.
    _writeEntries(folder, output);

    std::lock_guard<std::mutex> guard(_lock);
    for (const Section* section : {&_tools, &_skipped, &_leaks}) {
        output.write(keyXML(section->key()));
        if (section->empty()) {
            output.write(kEmptyList);
            continue;
        }
        output.write(kListOpen);
        if (!section->copyTo(output)) {
            return;
        }
        output.write(kListClose);
    }
    output.write(keyXML("complete"));
    output.write(_wantedSkips == 0 ? "\t<true/>\n" : "\t<false/>\n");
    if (_findings) {
        // A short list whatever the number of files: written by the writer
        // as the top dictionary's last value.
        GWPlist wrapper = GWPlist::dictionary();
        wrapper.setObject("findings", *_findings);
        const std::string xml = wrapper.xmlData();
        const std::string& head = framing().head;
        const std::string& tail = framing().tail;
        if (xml.size() < head.size() + tail.size()) {
            output.fail(EINVAL);
            return;
        }
        output.write(std::string_view(xml).substr(head.size(), xml.size() - head.size() - tail.size()));
    }
    output.write(framing().tail);
}

bool KVCollectionManifest::writeForFolder(const std::string& folder, int descriptor, GWError* error)
{
    Output output(descriptor);
    _write(folder, output);
    output.flush();
    if (output.error() != 0) {
        if (error) {
            *error = GWError::posix(output.error(), std::strerror(output.error()));
        }
        return false;
    }
    return true;
}

std::string KVCollectionManifest::xmlDataForFolder(const std::string& folder)
{
    Output output;
    _write(folder, output);
    return output.error() == 0 ? std::move(output.text()) : std::string();
}
