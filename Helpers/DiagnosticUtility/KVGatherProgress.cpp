/*
 * Keeps a single status line on a terminal up to date and ends it with the finished archive's
 * facts. Step and waiting texts go through _show, which fits them to the current width, skips a
 * line equal to the one on display and passes the rest to _write. _current remembers what is on
 * display, and _shown gates the output: once it is false, the display methods write nothing more.
 */
#include "KVGatherProgress.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GWDataEncoding.h"

namespace {

constexpr const char* kRewriteLine = "\r\x1b[K";
constexpr size_t kDefaultColumns = 80;
constexpr const char* kPrefix = "kestrova-diag: ";

bool isContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// The terminal test runs once, here; afterwards _shown can only go from true to false, when a
// write fails.
KVGatherProgress::KVGatherProgress(int descriptor) : _descriptor(descriptor), _shown(::isatty(descriptor) == 1) {}

void KVGatherProgress::showStep(std::string_view what)
{
    _show(std::string(kPrefix) + std::string(what));
}

void KVGatherProgress::showWaiting(const std::vector<std::string>& subtasks, double seconds)
{
    std::string text = std::string(kPrefix) + "waiting for ";
    for (size_t i = 0; i < subtasks.size(); ++i) {
        text += (i == 0 ? "" : ", ") + subtasks[i];
    }
    // Whole seconds, rounded down: 3.2 and 3.9 both give "(3 s)", so repeated calls within one
    // second yield the same line and _show writes nothing.
    text += " (" + std::to_string(static_cast<long long>(std::floor(seconds))) + " s)";
    _show(text);
}

void KVGatherProgress::finish(const std::string& archivePath, const std::vector<std::string>& toolsNotInstalled)
{
    // Returning first also spares hashing the whole archive when nobody is watching.
    if (!_shown) {
        return;
    }
    std::string facts = sizeAndDigestOfFile(archivePath);
    // The last lines are kept whole: they are what the watcher copies.
    std::string summary = std::string(kRewriteLine) + kPrefix + archivePath + (facts.empty() ? "" : ": " + facts) + "\n";
    if (!toolsNotInstalled.empty()) {
        summary += std::string(kPrefix) + "not installed, so the archive lacks their output: ";
        for (size_t i = 0; i < toolsNotInstalled.size(); ++i) {
            summary += (i == 0 ? "" : ", ") + toolsNotInstalled[i];
        }
        summary += "\n";
    }
    _write(summary);
    // The cursor now stands on a fresh line, so a later clear() must find nothing to erase.
    _current.clear();
}

void KVGatherProgress::showSummary(std::string_view lines)
{
    if (_shown && !lines.empty()) {
        _write(lines);
    }
}

void KVGatherProgress::clear()
{
    if (_shown && !_current.empty()) {
        _write(kRewriteLine);
        _current.clear();
    }
}

std::string KVGatherProgress::fittedLine(std::string_view text, size_t columns)
{
    // 80 columns leave room for 79 characters; 0 or 1 leave none, and the test keeps the unsigned
    // subtraction from wrapping round.
    size_t room = columns > 1 ? columns - 1 : 0;
    std::string fitted;
    size_t used = 0;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        // Takes a UTF-8 lead byte together with its continuation bytes, so the cut never falls
        // inside a character.
        while (i + length < text.size() && isContinuationByte(static_cast<unsigned char>(text[i + length]))) {
            ++length;
        }
        if (used + 1 > room) {
            break;
        }
        // A newline or escape byte would break the one-line display. A continuation byte can only
        // turn up here at the very start of the text, and its whole run becomes one "?".
        if (byte < 0x20 || byte == 0x7F || isContinuationByte(byte)) {
            fitted += '?';
        } else {
            fitted.append(text.substr(i, length));
        }
        ++used;
        i += length;
    }
    return fitted;
}

std::string KVGatherProgress::sizeAndDigestOfFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return {};
    }
    struct stat st {};
    std::string facts;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Mapped rather than read: an archive with job documents may be large.
        size_t size = static_cast<size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file is hashed from a null pointer and needs
        // no unmapping.
        void* bytes = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (size == 0 || bytes != MAP_FAILED) {
            auto digest = GWHexEncode(GWDigestSHA256(bytes, size));
            facts = std::to_string(size) + " bytes, SHA-256 " + digest.value_or("");
            if (bytes) {
                ::munmap(bytes, size);
            }
        }
    }
    ::close(fd);
    return facts;
}

void KVGatherProgress::_show(const std::string& text)
{
    if (!_shown) {
        return;
    }
    std::string line = fittedLine(text, _columns());
    // Compared after fitting, so a change beyond the cut causes no rewrite.
    if (line == _current) {
        return;
    }
    _current = line;
    _write(kRewriteLine + line);
}

void KVGatherProgress::_write(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(_descriptor, bytes.data(), bytes.size());
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The terminal went away; the gathering goes on without it.
            _shown = false;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

size_t KVGatherProgress::_columns() const
{
    struct winsize size {};
    // A terminal may report a width of 0 when its size is unset; the default of 80 then applies.
    if (::ioctl(_descriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return kDefaultColumns;
}
