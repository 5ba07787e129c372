#include "KVLeakCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "GWLogger.h"
#include "GWStrings.h"
#include "KVCollectionManifest.h"
#include "KVCompressedReader.h"
#include "KVCompressedWriter.h"
#include "KVConfigurationMasking.h"
#include "KVControlFileMasking.h"
#include "KVIPPPacket.h"
#include "KVIPPPacketDecoding.h"
#include "KVStopRequest.h"

namespace {

constexpr size_t kPiece = KVLeakCheck::kPieceLength;
constexpr size_t kLongestLine = 1 << 20;
// Binary data is looked at in windows of at most this much, each overlapping
// the one before by the second amount, so that a secret cut where one window
// ends is seen whole in the next. The windows are small because the time the
// text checks take can grow faster than the text they are given.
constexpr size_t kBinaryWindow = 64 << 10;
constexpr size_t kWindowOverlap = 8 << 10;
static_assert(kWindowOverlap < kBinaryWindow);
// How much of a file is looked at to tell text from binary.
constexpr size_t kSniffLength = 8192;
constexpr const char* kJobDocumentFolder = "Documents/";
constexpr const char* kLogFolder = "Logs/";
// Raw spool control files are staged among the logs, each beside its
// description (a ".txt"); they are IPP messages, not logs.
constexpr const char* kControlFileFolder = "Logs/Metadata/";
constexpr const char* kDescriptionExtension = ".txt";
constexpr std::string_view kRemoved = "[removed]";
// How a private key block's markers end (PEM, and an OpenPGP armor).
constexpr std::string_view kKeyEndings[] = {"PRIVATE KEY-----", "PRIVATE KEY BLOCK-----", "SECRET KEY BLOCK-----"};

const char* const kSecretAttributes[] = {"job-password", "document-password", "auth-info"};
// The same attributes as an IPP message carries them: the name's two-byte
// length, then the name.
const std::string_view kEncodedSecretAttributes[] = {
    std::string_view("\0\x0cjob-password", 14),
    std::string_view("\0\x11" "document-password", 19),
    std::string_view("\0\x09" "auth-info", 11),
};

bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isKeyLabelCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
}

// Where a "-----BEGIN … PRIVATE KEY-----" (or END) marker starts at or after
// `from`, and where it ends.
std::optional<std::pair<size_t, size_t>> findKeyMarker(std::string_view line, size_t from, std::string_view opening)
{
    for (size_t at = line.find(opening, from); at != std::string_view::npos; at = line.find(opening, at + 1)) {
        size_t label = at + opening.size();
        size_t end = label;
        while (end < line.size() && isKeyLabelCharacter(line[end])) {
            ++end;
        }
        std::string_view words = line.substr(label, end - label);
        const bool key = words.ends_with("PRIVATE KEY") || words.ends_with("PRIVATE KEY BLOCK") ||
                         words.ends_with("SECRET KEY BLOCK");
        if (key && line.substr(end).starts_with("-----")) {
            return std::make_pair(at, end + 5);
        }
    }
    return std::nullopt;
}

// A buffer that files are read into, left unfilled: only the bytes a read
// put there are ever looked at, and filling a piece per file read would cost
// more than many of the reads.
class PieceBuffer {
public:
    explicit PieceBuffer(size_t length) : _bytes(std::make_unique_for_overwrite<char[]>(length)), _length(length) {}
    char* data() const { return _bytes.get(); }
    size_t size() const { return _length; }

private:
    std::unique_ptr<char[]> _bytes;
    size_t _length;
};

// ASCII case folding, as the words looked for are ASCII: the C library's
// tolower costs a call per byte compared.
constexpr char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char asciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The candidates are where the word's first character stands in either
// case, each case's next one found with memchr.
size_t findCaseInsensitive(std::string_view text, std::string_view word, size_t from)
{
    from = std::min(from, text.size());
    if (word.empty()) {
        return from < text.size() ? from : std::string_view::npos;
    }
    if (word.size() > text.size() - from) {
        return std::string_view::npos;
    }
    constexpr size_t npos = std::string_view::npos;
    const size_t last = text.size() - word.size();  // the last place the word can start
    auto next = [&](char c, size_t at) -> size_t {
        const void* found = std::memchr(text.data() + at, c, last + 1 - at);
        return found ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : npos;
    };
    const char lower = asciiLower(word.front());
    const char upper = asciiUpper(lower);
    size_t nextLower = next(lower, from);
    size_t nextUpper = upper == lower ? npos : next(upper, from);
    for (;;) {
        const size_t at = std::min(nextLower, nextUpper);
        if (at == npos) {
            return npos;
        }
        size_t i = 1;
        while (i < word.size() && asciiLower(text[at + i]) == asciiLower(word[i])) {
            ++i;
        }
        if (i == word.size()) {
            return at;
        }
        if (at == nextLower) {
            nextLower = next(lower, at + 1);
        } else {
            nextUpper = next(upper, at + 1);
        }
    }
}

// What masking keeps of a value: the quotes, brackets, commas and blanks
// around its items.
constexpr std::string_view kValueFrame = "\"[], ";

bool isMaskedText(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == '*' || c == '\t' || kValueFrame.find(c) != std::string_view::npos;
    });
}

// A value is already masked when nothing of it is in the clear any more:
// none of a password's items, and the last item of an auth-info value (what
// follows its last comma, an empty item left aside), whose description keeps
// the items before it (a user name) in the clear. Masked text is asterisks
// and what masking keeps around them.
// Where a value's last item starts: past the last comma, what ends the
// value (blanks, quotes, brackets, commas) left aside.
size_t lastItemStart(std::string_view value)
{
    while (!value.empty() && std::string_view(" \t\r\"],").find(value.back()) != std::string_view::npos) {
        value.remove_suffix(1);
    }
    size_t comma = value.rfind(',');
    return comma == std::string_view::npos ? 0 : comma + 1;
}

bool isMasked(std::string_view value, bool lastItemOnly)
{
    while (!value.empty() && std::string_view(" \t\r\"],").find(value.back()) != std::string_view::npos) {
        value.remove_suffix(1);
    }
    return isMaskedText(value.substr(lastItemOnly ? lastItemStart(value) : 0));
}

// Masks the values of the secret attributes in one line; true when any was
// in the clear.
bool maskSecretAttributes(std::string& line, const char* name)
{
    bool found = false;
    const std::string_view word(name);
    for (size_t at = findCaseInsensitive(line, word, 0); at != std::string_view::npos;
         at = findCaseInsensitive(line, word, at + 1)) {
        size_t end = at + word.size();
        if ((at > 0 && isNameCharacter(line[at - 1])) || (end < line.size() && isNameCharacter(line[end]))) {
            continue;
        }
        // name ["] [(type)] = or : value
        size_t i = end;
        auto skipBlanks = [&] {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
                ++i;
            }
        };
        if (i < line.size() && line[i] == '"') {
            ++i;
        }
        skipBlanks();
        if (i < line.size() && line[i] == '(') {
            size_t close = line.find(')', i);
            if (close == std::string::npos) {
                continue;
            }
            i = close + 1;
            skipBlanks();
        }
        if (i >= line.size() || (line[i] != '=' && line[i] != ':')) {
            continue;
        }
        ++i;
        skipBlanks();
        size_t valueEnd = line.size();
        while (valueEnd > i && (line[valueEnd - 1] == '\r' || line[valueEnd - 1] == ' ')) {
            --valueEnd;
        }
        const bool lastItemOnly = word == "auth-info";
        if (valueEnd <= i || isMasked(std::string_view(line).substr(i, valueEnd - i), lastItemOnly)) {
            continue;
        }
        // An auth-info value's items before its last (a user name, a
        // domain) stay, as its IPP description keeps them.
        if (lastItemOnly) {
            i += lastItemStart(std::string_view(line).substr(i, valueEnd - i));
        }
        for (size_t k = i; k < valueEnd; ++k) {
            if (kValueFrame.find(line[k]) == std::string_view::npos) {
                line[k] = '*';
            }
        }
        found = true;
    }
    return found;
}

bool isBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// Where the run of a key's body characters that ends the text starts (the
// text's size when there is none). A key's body written into a string may
// have its line ends escaped ("\n").
size_t keyBodyRunStart(std::string_view text)
{
    size_t start = text.size();
    while (start > 0 && (isBase64Character(text[start - 1]) || text[start - 1] == '\\')) {
        --start;
    }
    return start;
}

// A line (its line end left aside) of nothing but a key body's characters.
bool isKeyBodyLine(std::string_view line)
{
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return !line.empty() && keyBodyRunStart(line) == 0;
}

// The text percent-decoded once; `origin[k]` is where the text of decoded
// byte k starts, and `origin` ends with the text's size.
std::string percentDecoded(std::string_view text, std::vector<size_t>& origin)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string decoded;
    decoded.reserve(text.size());
    origin.clear();
    origin.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size();) {
        origin.push_back(i);
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 3;
        } else {
            decoded.push_back(text[i]);
            ++i;
        }
    }
    origin.push_back(text.size());
    return decoded;
}

// A URI escaped into another one (a "next=" or "redirect=" parameter, say,
// once or more often) hides its password from the masking of the text as it
// stands; a client that unescapes it finds it again. The line's bytes that
// hold such a password become asterisks, the escaping around them kept;
// true when any was in the clear.
constexpr int kDeepestEscaping = 3;

bool maskEscapedPasswords(std::string& line)
{
    if (line.find('%') == std::string::npos) {
        return false;
    }
    bool found = false;
    std::string current = line;
    // Where each byte of `current` starts in the line, ended by the line's size.
    std::vector<size_t> inLine(current.size() + 1);
    for (size_t k = 0; k < inLine.size(); ++k) {
        inLine[k] = k;
    }
    std::vector<size_t> origin;
    for (int depth = 0; depth < kDeepestEscaping && current.find('%') != std::string::npos; ++depth) {
        std::string decoded = percentDecoded(current, origin);
        if (decoded.size() == current.size()) {
            break;
        }
        std::vector<size_t> decodedInLine(decoded.size() + 1);
        for (size_t k = 0; k < decodedInLine.size(); ++k) {
            decodedInLine[k] = inLine[origin[k]];
        }
        for (auto [offset, length] : KVConfigurationPasswordRanges(decoded)) {
            for (size_t j = decodedInLine[offset]; j < decodedInLine[offset + length]; ++j) {
                if (line[j] != '*') {
                    line[j] = '*';
                    found = true;
                }
            }
        }
        current = std::move(decoded);
        inLine = std::move(decodedInLine);
    }
    return found;
}

// How often a line's passwords are masked as it stands and as it reads
// unescaped, each of which may change what the other finds.
constexpr int kMaskingRounds = 4;

// The line without its line feed and carriage return.
std::string_view withoutLineEnd(std::string_view line)
{
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// The text checks over a file's lines, one line at a time; a key block may
// span many lines, so whether one is open carries over. A key's body may
// also stand before an END marker whose BEGIN is missing (cut off, or split
// from it, as two attributes of a job that its description lists apart):
// the lines that could be that body are held back until the next line shows
// whether they are.
class LineScanner {
public:
    using Emit = std::function<void(std::string_view)>;

    // Checks the line and hands what is to be written of it, and of the
    // lines held back before it, to `emit`, each line with its line feed
    // when `ended` (a line feed followed it); nothing of a line that lies
    // inside a key block.
    void scan(std::string_view line, bool ended, const Emit& emit)
    {
        bool bodyBeforeOrphanEnd = false;
        auto kept = _scanLine(line, ended, &bodyBeforeOrphanEnd);
        if (bodyBeforeOrphanEnd && !_held.empty()) {
            // The lines held back were the key's body, and the one before
            // them ends with its start.
            note("private key");
            // What stands of them is a "[removed]" where the body began.
            const std::string& head = _held.front();
            const std::string_view text = withoutLineEnd(head);
            const std::string_view lineEnd = std::string_view(head).substr(text.size());
            const size_t run = isKeyBodyLine(head) ? 0 : keyBodyRunStart(text);
            emit(std::string(text.substr(0, run)) + std::string(kRemoved) + std::string(lineEnd));
            _held.clear();
            _heldSize = 0;
        }
        if (!kept) {
            return;
        }
        if (ended) {
            kept->push_back('\n');
        }
        const bool body = isKeyBodyLine(*kept);
        const std::string_view keptText = withoutLineEnd(*kept);
        const bool couldStartBody = !keptText.empty() && keyBodyRunStart(keptText) < keptText.size();
        if (!ended || _insideKey || (!body && !couldStartBody)) {
            flush(emit);
            emit(*kept);
            return;
        }
        if (!body || _heldSize + kept->size() > kLongestHeld) {
            flush(emit);
        }
        _heldSize += kept->size();
        _held.push_back(std::move(*kept));
    }

    // Hands over the lines held back.
    void flush(const Emit& emit)
    {
        for (const auto& held : _held) {
            emit(held);
        }
        _held.clear();
        _heldSize = 0;
    }

    // The same, for a caller that only wants the findings.
    void scan(std::string_view line, bool ended = true)
    {
        scan(line, ended, [](std::string_view) {});
    }

    const std::vector<std::string>& findings() const { return _findings; }

private:
    // A key's body longer than this is not held back whole: what comes
    // before its last part then stands.
    static constexpr size_t kLongestHeld = 256 << 10;

    // The line's masking; none when all of it lies inside a key block.
    std::optional<std::string> _scanLine(std::string_view line, bool ended, bool* bodyBeforeOrphanEnd)
    {
        std::string out;
        std::string removedLine;
        size_t i = 0;
        bool keptAny = !_insideKey;
        while (i <= line.size()) {
            if (_insideKey) {
                auto end = findKeyMarker(line, i, "-----END ");
                if (!end) {
                    break;
                }
                _insideKey = false;
                keptAny = true;
                i = end->first;
                out.append(line.substr(i, end->second - i));
                i = end->second;
                continue;
            }
            auto begin = findKeyMarker(line, i, "-----BEGIN ");
            auto orphanEnd = findKeyMarker(line, i, "-----END ");
            if (orphanEnd && (!begin || orphanEnd->first < begin->first)) {
                // The key's body before it goes, as far as it runs back.
                const bool fromLineStart = out.empty() && i == 0;
                out.append(line.substr(i, orphanEnd->first - i));
                const size_t run = keyBodyRunStart(out);
                if (run < out.size()) {
                    note("private key");
                    out.resize(run);
                    out.append(kRemoved);
                }
                // All of the line before the marker was body: the body may
                // have begun on the lines before.
                *bodyBeforeOrphanEnd = *bodyBeforeOrphanEnd || (fromLineStart && run == 0);
                out.append(line.substr(orphanEnd->first, orphanEnd->second - orphanEnd->first));
                i = orphanEnd->second;
                continue;
            }
            if (!begin) {
                out.append(line.substr(i));
                break;
            }
            note("private key");
            out.append(line.substr(i, begin->second - i));
            i = begin->second;
            if (!ended || findKeyMarker(line, i, "-----END ")) {
                // A block within one line (an escaped string), or cut off by
                // the text's end, keeps to its line.
                out.append(kRemoved);
                _insideKey = true;
                continue;
            }
            // "[removed]" stands on a line of its own, ended as this one is.
            const bool crlf = line.ends_with('\r');
            removedLine = std::string(crlf ? "\r\n" : "\n") + std::string(kRemoved) + (crlf ? "\r" : "");
            _insideKey = true;
            break;
        }
        if (!keptAny) {
            return std::nullopt;
        }
        // A password masked where it stood escaped may change how the text
        // around it reads as it stands (an at-sign gone), and the other way
        // round: both go on until neither finds more.
        std::string masked(out);
        for (int round = 0; round < kMaskingRounds; ++round) {
            std::string next = KVConfigurationMaskingPasswords(masked);
            const bool escaped = maskEscapedPasswords(next);
            if (!escaped && next == masked) {
                break;
            }
            note("password URI");
            masked = std::move(next);
        }
        for (const char* name : kSecretAttributes) {
            if (maskSecretAttributes(masked, name)) {
                note(std::string(name) + " value");
            }
        }
        return masked + removedLine;
    }

    void note(const std::string& finding)
    {
        if (std::find(_findings.begin(), _findings.end(), finding) == _findings.end()) {
            _findings.push_back(finding);
        }
    }

    bool _insideKey = false;
    std::vector<std::string> _findings;
    // The lines held back: one that may end with a key body's start, then
    // lines that may be its body, each with its line feed.
    std::vector<std::string> _held;
    size_t _heldSize = 0;
};

// Hands over each line of what `next` yields, piece by piece (an empty piece
// at the end), without its line feed, and whether one followed it. False when
// `next` fails or a line is longer than any text this check will hold.
bool forEachLineOf(const std::function<std::optional<std::string_view>()>& next,
                   const std::function<void(std::string_view, bool)>& take, bool* overlong)
{
    std::string line;
    *overlong = false;
    for (;;) {
        auto read = KVStopRequested() ? std::nullopt : next();
        if (!read) {
            return false;
        }
        if (read->empty()) {
            break;
        }
        std::string_view piece = *read;
        while (!piece.empty()) {
            size_t end = piece.find('\n');
            line.append(piece.substr(0, end));
            if (line.size() > kLongestLine) {
                *overlong = true;
                return false;
            }
            if (end == std::string_view::npos) {
                break;
            }
            take(line, true);
            line.clear();
            piece.remove_prefix(end + 1);
        }
    }
    if (!line.empty()) {
        take(line, false);
    }
    return true;
}

// The same over a descriptor, read from its start.
bool forEachLine(int fd, const std::function<void(std::string_view, bool)>& take, bool* overlong)
{
    PieceBuffer buffer(kPiece);
    off_t offset = 0;
    auto next = [&]() -> std::optional<std::string_view> {
        for (;;) {
            ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return std::nullopt;
            }
            offset += n;
            return std::string_view(buffer.data(), static_cast<size_t>(n));
        }
    };
    return forEachLineOf(next, take, overlong);
}

// Hands over a file's bytes from an offset on, piece by piece, an empty
// piece at the end; none when a read fails.
class FileReader {
public:
    FileReader(int fd, off_t offset, size_t pieceLength)
        : _state(std::make_shared<State>(State{fd, offset, PieceBuffer(pieceLength)}))
    {
    }

    std::optional<std::string_view> operator()() const
    {
        for (;;) {
            ssize_t n = ::pread(_state->fd, _state->buffer.data(), _state->buffer.size(), _state->offset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return std::nullopt;
            }
            _state->offset += n;
            return std::string_view(_state->buffer.data(), static_cast<size_t>(n));
        }
    }

private:
    struct State {
        int fd;
        off_t offset;
        PieceBuffer buffer;
    };
    std::shared_ptr<State> _state;
};

// What the text checks find in bytes that are not rewritten (print data, a
// job document) and that may hold a secret as text: a PostScript comment, a
// PDF's metadata, a text job. Its lines are read in pieces; a line longer
// than a window, which binary data has, is looked at in overlapping windows.
// Stops at the first finding; `failed` when `next` failed first.
std::vector<std::string> textFindingsOf(const KVCompressedReader::Pull& next, bool* failed)
{
    LineScanner scanner;
    std::string line;
    *failed = false;
    // Every whole window of the line but the overlap at its end, which the
    // next window starts with.
    auto scanWindows = [&] {
        size_t start = 0;
        for (; line.size() - start > kBinaryWindow; start += kBinaryWindow - kWindowOverlap) {
            scanner.scan(std::string_view(line).substr(start, kBinaryWindow));
        }
        line.erase(0, start);
    };
    while (scanner.findings().empty()) {
        auto read = KVStopRequested() ? std::nullopt : next();
        if (!read) {
            *failed = true;
            break;
        }
        if (read->empty()) {
            scanner.scan(line);
            break;
        }
        std::string_view piece = *read;
        while (!piece.empty()) {
            size_t end = piece.find('\n');
            line.append(piece.substr(0, end));
            scanWindows();
            if (end == std::string_view::npos) {
                break;
            }
            scanner.scan(line);
            line.clear();
            piece.remove_prefix(end + 1);
        }
    }
    return scanner.findings();
}

// The same over a file; none when a read fails.
std::optional<std::vector<std::string>> textFindingsOf(int fd)
{
    bool failed = false;
    auto findings = textFindingsOf(FileReader(fd, 0, kPiece), &failed);
    if (failed) {
        return std::nullopt;
    }
    return findings;
}

// A compressed file may hold another compressed stream (a log compressed
// twice over); this many layers are undone, one more is not read.
constexpr size_t kDeepestCompression = 3;

// What reading a compressed file found: its layers of compression, the
// outermost first.
struct CompressedLayers {
    std::vector<KVCompression> layers;
    bool tooDeep = false;          // compressed again below the deepest layer read
    bool overMemoryLimit = false;  // a layer wanted more memory than the check allows
    bool innermostDamaged = false; // the innermost layer, not one around it, was damaged
};

// The readers of a compressed file's layers, the innermost last, with no
// more than `deepest` layers; none (with `found` saying why, when it can)
// when the file is compressed more often than the check reads.
std::optional<std::vector<std::unique_ptr<KVCompressedReader>>> openLayers(int fd, size_t deepest,
                                                                          CompressedLayers* found)
{
    *found = CompressedLayers{};
    char sniff[kKVCompressionHeadLength];
    ssize_t sniffed = ::pread(fd, sniff, sizeof(sniff), 0);
    auto compression = KVCompressionOf(std::string_view(sniff, static_cast<size_t>(std::max<ssize_t>(sniffed, 0))));
    if (!compression) {
        return std::nullopt;
    }
    std::vector<std::unique_ptr<KVCompressedReader>> readers;
    readers.push_back(std::make_unique<KVCompressedReader>(*compression, FileReader(fd, 0, kPiece), kPiece));
    found->layers.push_back(*compression);
    for (;;) {
        KVCompressedReader* outer = readers.back().get();
        auto head = outer->head(kKVCompressionHeadLength);
        if (!head || !(compression = KVCompressionOf(*head))) {
            break;
        }
        if (readers.size() >= deepest) {
            if (deepest < kDeepestCompression) {
                // Read again after a damaged layer: what lies below is text.
                break;
            }
            found->tooDeep = true;
            return std::nullopt;
        }
        readers.push_back(
            std::make_unique<KVCompressedReader>(*compression, [outer] { return outer->next(); }, kPiece));
        found->layers.push_back(*compression);
    }
    return readers;
}

// What reading the layers found beyond their text.
void noteHowLayersEnded(const std::vector<std::unique_ptr<KVCompressedReader>>& readers, CompressedLayers* found)
{
    for (const auto& reader : readers) {
        found->overMemoryLimit = found->overMemoryLimit || reader->overMemoryLimit();
    }
    // Damage in the innermost layer alone may mean that it only looked like
    // a compressed stream: the layer around it is then the text.
    found->innermostDamaged = readers.back()->damaged();
}

// The same over the text inside a compressed file, inflated layer by layer
// in bounded pieces, with no more than `deepest` layers. False when it is
// damaged, stops short or cannot be read.
bool forEachLineOfCompressed(int fd, const std::function<void(std::string_view, bool)>& take, bool* overlong,
                             size_t deepest, CompressedLayers* found)
{
    auto readers = openLayers(fd, deepest, found);
    if (!readers) {
        return false;
    }
    bool read = forEachLineOf([&] { return readers->back()->next(); }, take, overlong);
    noteHowLayersEnded(*readers, found);
    return read;
}

// What the text checks find inside a compressed document, and how its layers
// ended; none when it is compressed more often than the check reads.
std::optional<std::vector<std::string>> compressedTextFindingsOf(int fd, CompressedLayers* found)
{
    size_t deepest = kDeepestCompression;
    for (;;) {
        auto readers = openLayers(fd, deepest, found);
        if (!readers) {
            return std::nullopt;
        }
        bool failed = false;
        auto findings = textFindingsOf([&] { return readers->back()->next(); }, &failed);
        noteHowLayersEnded(*readers, found);
        if (!failed || !findings.empty() || !found->innermostDamaged || found->layers.size() < 2) {
            return findings;
        }
        deepest = found->layers.size() - 1;
    }
}

bool holdsEncodedSecretAttribute(std::string_view bytes)
{
    return std::any_of(std::begin(kEncodedSecretAttributes), std::end(kEncodedSecretAttributes),
                       [&](std::string_view name) { return bytes.find(name) != std::string_view::npos; });
}

// Whether any of the byte strings occurs in the file, read in pieces that
// overlap by the longest of them.
bool containsAny(int fd, const std::vector<std::string_view>& needles)
{
    size_t overlap = 0;
    for (auto needle : needles) {
        overlap = std::max(overlap, needle.size());
    }
    PieceBuffer buffer(kPiece + overlap);
    size_t kept = 0;
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buffer.data() + kept, kPiece, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || KVStopRequested()) {
            return false;
        }
        offset += n;
        std::string_view window(buffer.data(), kept + static_cast<size_t>(n));
        for (auto needle : needles) {
            if (window.find(needle) != std::string_view::npos) {
                return true;
            }
        }
        kept = std::min(overlap, window.size());
        std::memmove(buffer.data(), window.data() + window.size() - kept, kept);
    }
}

// A document's text may be compressed: the whole of it (a compressed job),
// or a PDF's streams, which are mostly deflated ("FlateDecode"), its
// annotations' addresses among them once they stand in object streams.
// All the streams of a document inflate to at most this much; more is more
// than the check reads.
constexpr uint64_t kLongestInflatedDocument = uint64_t(512) << 20;
constexpr size_t kStreamPiece = 64 << 10;
constexpr std::string_view kStreamKeyword = "stream";

struct InflatedFindings {
    std::vector<std::string> findings;
    bool tooLarge = false;
};

// What the text checks find in the zlib streams that follow a "stream"
// keyword and its line end anywhere in the file, each inflated on its own.
InflatedFindings deflatedStreamFindingsOf(int fd)
{
    InflatedFindings result;
    uint64_t inflated = 0;
    auto tryStream = [&](off_t start) {
        unsigned char header[2];
        if (::pread(fd, header, sizeof(header), start) != 2 || (header[0] & 0x0f) != Z_DEFLATED ||
            ((header[0] << 8) | header[1]) % 31 != 0) {
            return;
        }
        KVCompressedReader stream(KVCompression::Zlib, FileReader(fd, start, kStreamPiece), kStreamPiece, true);
        bool failed = false;
        result.findings = textFindingsOf(
            [&]() -> std::optional<std::string_view> {
                auto piece = stream.next();
                if (piece && (inflated += piece->size()) > kLongestInflatedDocument) {
                    result.tooLarge = true;
                    return std::nullopt;
                }
                return piece;
            },
            &failed);
    };
    // The keyword, then CR LF or LF, found in pieces that overlap by its
    // length and a line end.
    constexpr size_t kOverlap = 8;
    PieceBuffer buffer(kPiece + kOverlap);
    size_t kept = 0;
    off_t bufferStart = 0;
    off_t lastTried = -1;
    for (off_t offset = 0; result.findings.empty() && !result.tooLarge;) {
        ssize_t n = ::pread(fd, buffer.data() + kept, kPiece, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || KVStopRequested()) {
            break;
        }
        offset += n;
        std::string_view window(buffer.data(), kept + static_cast<size_t>(n));
        for (size_t at = window.find(kStreamKeyword); at != std::string_view::npos && result.findings.empty() &&
                                                       !result.tooLarge;
             at = window.find(kStreamKeyword, at + 1)) {
            size_t data = at + kStreamKeyword.size();
            if (window.substr(data).starts_with("\r\n")) {
                data += 2;
            } else if (window.substr(data).starts_with("\n")) {
                data += 1;
            } else {
                continue;
            }
            const off_t start = bufferStart + static_cast<off_t>(data);
            if (start > lastTried) {
                lastTried = start;
                tryStream(start);
            }
        }
        kept = std::min(kOverlap, window.size());
        std::memmove(buffer.data(), window.data() + window.size() - kept, kept);
        bufferStart += static_cast<off_t>(window.size() - kept);
    }
    return result;
}

// The same over bytes held in memory.
std::vector<std::string> textFindingsOf(std::string_view bytes)
{
    bool handed = false;
    bool failed = false;
    return textFindingsOf(
        [&]() -> std::optional<std::string_view> {
            if (handed) {
                return std::string_view();
            }
            handed = true;
            return bytes;
        },
        &failed);
}

// What the text checks find in a control file's attribute values joined
// together that they find in none of them alone: a secret split over two
// attributes (a key's BEGIN marker cut in one, its body and END in the
// next), which neither the raw bytes (the attributes' tags and lengths stand
// between the pieces) nor the description (one attribute to a line, in name
// order) show whole. The values are joined in the order the file holds them
// and in name order. Empty when the file is no IPP message.
std::vector<std::string> splitSecretFindingsOf(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return {};
    }
    std::string bytes;
    bool failed = false;
    FileReader read(fd, 0, kPiece);
    for (;;) {
        auto piece = read();
        if (!piece || bytes.size() + piece->size() > KVControlFileMasking::kLongestControlFile) {
            failed = true;
            break;
        }
        if (piece->empty()) {
            break;
        }
        bytes.append(*piece);
    }
    ::close(fd);
    if (failed) {
        return {};
    }
    auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(bytes, true);
    if (!packet) {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const auto& attribute : *packet) {
        std::string text;
        for (const auto& value : attribute.values()) {
            if (value.isText()) {
                text += value.textValue();
            } else if (value.isNameWithLanguage() && value.nameWithLanguageValue().name()) {
                text += *value.nameWithLanguageValue().name();
            } else if (value.isOctets()) {
                text.append(value.octetsValue().begin(), value.octetsValue().end());
            }
        }
        attributes.emplace_back(attribute.key().value_or(""), std::move(text));
    }
    std::vector<std::string> alone;
    auto joinedFindings = [&] {
        std::string joined;
        for (const auto& [key, text] : attributes) {
            joined += text;
        }
        std::vector<std::string> found;
        (void)KVLeakCheck::maskedText(joined, &found);
        return found;
    };
    for (const auto& [key, text] : attributes) {
        std::vector<std::string> found;
        (void)KVLeakCheck::maskedText(text, &found);
        alone.insert(alone.end(), found.begin(), found.end());
    }
    std::vector<std::string> split;
    auto addSplit = [&](const std::vector<std::string>& found) {
        for (const auto& finding : found) {
            if (std::find(alone.begin(), alone.end(), finding) == alone.end() &&
                std::find(split.begin(), split.end(), finding) == split.end()) {
                split.push_back(finding);
            }
        }
    };
    addSplit(joinedFindings());
    std::stable_sort(attributes.begin(), attributes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    addSplit(joinedFindings());
    return split;
}

std::string listed(const std::vector<std::string>& findings)
{
    return GWJoined(findings, ", ");
}

// What is left to find in a control file once its values are masked, which
// only dropping it can keep out of the archive: a private key's marker
// anywhere (a block split over two values), a secret attribute as IPP
// encodes it where no value was decoded (its masked values' names stay where
// they were), and what the text checks find outside the values' texts, each
// of which was checked on its own: they become line ends here, so that
// neither runs on into the octets after it.
std::optional<std::string> unmaskedInControlFile(std::string_view bytes, const KVControlFileMasking::Masking& masking)
{
    const std::string_view undecoded = bytes.substr(std::min(masking.decodedLength, bytes.size()));
    const bool keyMarker = std::any_of(std::begin(kKeyEndings), std::end(kKeyEndings),
                                       [&](std::string_view ending) { return bytes.find(ending) != std::string_view::npos; });
    if (keyMarker || holdsEncodedSecretAttribute(undecoded)) {
        return "a private key or an encoded password";
    }
    std::string outside(bytes);
    for (auto [offset, length] : masking.texts) {
        std::fill_n(outside.begin() + static_cast<std::ptrdiff_t>(offset), length, '\n');
    }
    if (auto found = textFindingsOf(outside); !found.empty()) {
        return "binary data holding: " + listed(found);
    }
    return std::nullopt;
}

// Reads the whole file, or none when it is longer than `limit` or a read
// fails (errno says which).
std::optional<std::string> contentsUpTo(int fd, size_t limit)
{
    std::string bytes;
    PieceBuffer buffer(kPiece);
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return bytes;
        }
        if (bytes.size() + static_cast<size_t>(n) > limit) {
            errno = EFBIG;
            return std::nullopt;
        }
        bytes.append(buffer.data(), static_cast<size_t>(n));
        offset += n;
    }
}

// Writes the bytes over the file's own, which are as many, keeping its date.
// Zero, or the errno of the first failure.
int overwriteInPlace(int fd, const std::string& path, std::string_view bytes)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
        return errno;
    }
    int failure = 0;
    for (off_t offset = 0; failure == 0 && static_cast<size_t>(offset) < bytes.size();) {
        ssize_t n = ::pwrite(out, bytes.data() + offset, bytes.size() - static_cast<size_t>(offset), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
        }
        offset += std::max<ssize_t>(n, 0);
    }
    const struct timespec dates[2] = {st.st_atim, st.st_mtim};
    if (failure == 0 && ::futimens(out, dates) != 0) {
        failure = errno;
    }
    if (::close(out) != 0 && failure == 0) {
        failure = errno;
    }
    return failure;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}


using LineReader = std::function<bool(int, const std::function<void(std::string_view, bool)>&, bool*)>;

// Writes the masking of the lines `read` yields from the descriptor beside
// the file, compressed in the layers given (the outermost first; none for a
// plain text), and renames it over the file with its mode and date. Zero,
// with what the masking found, or the errno of the first failure, with
// nothing left of the attempt.
int rewriteMasked(int fd, const std::string& path, const LineReader& read, const std::vector<KVCompression>& layers,
                  std::vector<std::string>* findings)
{
    struct stat st {};
    ::fstat(fd, &st);
    std::string temporary = path + ".leakcheck-XXXXXX";
    int out = ::mkstemp(temporary.data());
    if (out < 0) {
        return errno != 0 ? errno : EIO;
    }
    // The first failure's errno, taken where it happened: later calls that
    // succeed may change errno.
    int failure = 0;
    auto check = [&](bool done) {
        if (!done && failure == 0) {
            failure = errno != 0 ? errno : EIO;
        }
        return done;
    };
    // The text goes through the innermost layer's writer, each writer into
    // the one around it, the outermost into the file.
    std::vector<std::unique_ptr<KVCompressedWriter>> writers;
    for (KVCompression layer : layers) {
        KVCompressedWriter::Sink sink;
        if (writers.empty()) {
            sink = [out](std::string_view bytes) { return writeAll(out, bytes); };
        } else {
            sink = [around = writers.back().get()](std::string_view bytes) { return around->write(bytes); };
        }
        writers.push_back(std::make_unique<KVCompressedWriter>(layer, std::move(sink), kPiece));
    }
    // A plain text's lines are gathered into pieces, so that a rewrite takes
    // a write per piece rather than a few per line.
    std::string pending;
    auto flushPending = [&] {
        bool done = writeAll(out, pending);
        pending.clear();
        return done;
    };
    auto emit = [&](std::string_view bytes) {
        if (!writers.empty()) {
            return writers.back()->write(bytes);
        }
        pending.append(bytes);
        return pending.size() < kPiece || flushPending();
    };
    auto finishLayers = [&] {
        for (auto it = writers.rbegin(); it != writers.rend(); ++it) {
            if (!(*it)->finish()) {
                return false;
            }
        }
        return true;
    };
    LineScanner masker;
    bool overlong = false;
    auto write = [&](std::string_view kept) {
        if (failure == 0) {
            check(emit(kept));
        }
    };
    bool whole = read(
        fd, [&](std::string_view line, bool ended) { masker.scan(line, ended, write); }, &overlong);
    masker.flush(write);
    const struct timespec dates[2] = {st.st_atim, st.st_mtim};
    if (check(whole) && check(flushPending()) && check(finishLayers()) &&
        check(::fchmod(out, st.st_mode & 07777) == 0)) {
        check(::futimens(out, dates) == 0);
    }
    check(::close(out) == 0);
    if (failure == 0) {
        check(::rename(temporary.c_str(), path.c_str()) == 0);
    }
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return failure;
    }
    *findings = masker.findings();
    return 0;
}
}  // namespace

std::string KVLeakCheck::maskedText(std::string_view text, std::vector<std::string>* findings)
{
    LineScanner scanner;
    std::string result;
    auto emit = [&](std::string_view kept) { result += kept; };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        bool ended = end != std::string_view::npos;
        scanner.scan(text.substr(start, ended ? end - start : std::string_view::npos), ended, emit);
        start = ended ? end + 1 : text.size();
    }
    scanner.flush(emit);
    if (findings) {
        *findings = scanner.findings();
    }
    return result;
}

void KVLeakCheck::checkFolder(const std::string& folder)
{
    // A control file's description is checked while the control file beside
    // it is still there to be decoded, before it may be dropped: the
    // descriptions in one walk, then everything else in a second. Each walk
    // holds one folder's names at a time, never the whole tree's list: a
    // gathering may stage hundreds of thousands of files.
    auto isDescription = [](const std::string& relative) {
        return relative.starts_with(kControlFileFolder) && relative.ends_with(kDescriptionExtension);
    };
    for (bool descriptions : {true, false}) {
        KVCollectionManifest::forEachFileBelow(
            folder,
            [&](const std::string& relative, int, const char*) {
                if (isDescription(relative) == descriptions && !KVStopRequested()) {
                    _checkFile(folder, relative);
                }
            },
            [&](int code) {
                GWLog(kGWLogLevelError, nullptr, "the leak check could not list %@: %@", folder, std::strerror(code));
            });
    }
}

void KVLeakCheck::_checkFile(const std::string& folder, const std::string& relative)
{
    const std::string path = (std::filesystem::path(folder) / relative).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // What the check cannot read it cannot vouch for: it is not zipped,
        // and the archive says it lacks it.
        const int code = errno;
        GWLog(kGWLogLevelError, nullptr, "the leak check could not open %@: %@", path, std::strerror(code));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            GWLog(kGWLogLevelError, nullptr, "the leak check could not remove %@: %@", path, std::strerror(errno));
        }
        _manifest.recordSkipped(relative, KVCollectionManifest::reasonForError(code),
                                std::string("the leak check could not open it: ") + std::strerror(code));
        return;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto drop = [&](const std::string& finding) {
        if (::unlink(path.c_str()) != 0) {
            // What cannot be removed must not be zipped either; the caller's
            // archive would carry it.
            GWLog(kGWLogLevelError, nullptr, "the leak check could not remove %@: %@", path, std::strerror(errno));
            if (::truncate(path.c_str(), 0) != 0) {
                GWLog(kGWLogLevelError, nullptr, "nor empty it: %@", std::strerror(errno));
            }
        }
        GWLog(kGWLogLevelInfo, nullptr, "the leak check dropped %@: %@", relative, finding);
        _manifest.recordLeak(relative, finding, "dropped");
    };
    // A file dropped because it could not be checked or masked is one the
    // archive wanted and lacks, unlike one dropped for what it holds.
    auto dropFailed = [&](const std::string& what, int code) {
        code = code != 0 ? code : EIO;
        drop(what + ": " + std::strerror(code));
        _manifest.recordSkipped(relative, KVCollectionManifest::reasonForError(code),
                                "the leak check dropped it: " + what + ": " + std::strerror(code));
    };
    // The file written anew with its text masked, each finding recorded.
    auto rewriteWithMasks = [&](const LineReader& eachLine, const std::vector<KVCompression>& layers) {
        std::vector<std::string> masked;
        if (int failure = rewriteMasked(fd, path, eachLine, layers, &masked); failure != 0) {
            dropFailed("it could not be rewritten", failure);
            return;
        }
        for (const auto& finding : masked) {
            GWLog(kGWLogLevelInfo, nullptr, "the leak check masked %@ in %@", finding, relative);
            _manifest.recordLeak(relative, finding, "masked");
        }
    };

    char sniff[kSniffLength];
    ssize_t sniffed = ::pread(fd, sniff, sizeof(sniff), 0);
    const bool document = relative.starts_with(kJobDocumentFolder);
    const auto compression =
        KVCompressionOf(std::string_view(sniff, static_cast<size_t>(std::max<ssize_t>(sniffed, 0))));
    if (!document && compression) {
        // A compressed log (gzip, xz or bzip2, compressed once or more often)
        // that hides a secret is written anew, compressed the same way,
        // holding the masking of its text.
        size_t deepest = kDeepestCompression;
        LineScanner inside;
        CompressedLayers found;
        bool overlong = false;
        bool read = false;
        for (;;) {
            inside = LineScanner();
            read = forEachLineOfCompressed(
                fd, [&](std::string_view line, bool) { inside.scan(line); }, &overlong, deepest, &found);
            if (read || overlong || !found.innermostDamaged || found.layers.size() < 2) {
                break;
            }
            // What looked like another layer was none: the layer around it
            // is the text.
            deepest = found.layers.size() - 1;
        }
        if (found.tooDeep) {
            drop("compressed more than " + std::to_string(kDeepestCompression) + " times over");
            return;
        }
        if (found.overMemoryLimit) {
            drop("compressed text that needs more memory to read than the check takes");
            return;
        }
        if (overlong) {
            drop("compressed text with a line too long to scan");
            return;
        }
        if (!inside.findings().empty() && !read) {
            // What follows the damage cannot be read, so it cannot be masked.
            drop("compressed text holding: " + listed(inside.findings()));
            return;
        }
        if (inside.findings().empty() && read) {
            return;
        }
        if (read) {
            CompressedLayers again;
            rewriteWithMasks(
                [&](int descriptor, const std::function<void(std::string_view, bool)>& take, bool* tooLong) {
                    return forEachLineOfCompressed(descriptor, take, tooLong, deepest, &again);
                },
                found.layers);
            return;
        }
    }
    // Not a whole compressed stream after all: it is searched as binary below.
    const bool damagedCompression = !document && compression;
    // A log is masked line by line whatever bytes it holds: a NUL (a block
    // of zeros left by a crash, say) must not let it out unscanned, nor cost
    // support the log.
    const bool controlFile = relative.starts_with(kControlFileFolder) && !relative.ends_with(kDescriptionExtension);
    const bool log = relative.starts_with(kLogFolder) && !controlFile;
    const bool nulNearStart = sniffed > 0 && std::memchr(sniff, '\0', static_cast<size_t>(sniffed)) != nullptr;
    // True when it dropped the file.
    auto searchAsBinary = [&] {
        std::vector<std::string_view> needles(std::begin(kEncodedSecretAttributes), std::end(kEncodedSecretAttributes));
        needles.insert(needles.end(), std::begin(kKeyEndings), std::end(kKeyEndings));
        if (containsAny(fd, needles)) {
            drop("a private key or an encoded password");
            return true;
        }
        auto found = textFindingsOf(fd);
        if (!found) {
            dropFailed("it could not be read", errno);
            return true;
        }
        if (!found->empty()) {
            drop("binary data holding: " + listed(*found));
            return true;
        }
        return false;
    };
    // A document's compressed text is searched too, as far as it inflates.
    auto searchCompressedText = [&] {
        if (compression) {
            CompressedLayers found;
            auto inside = compressedTextFindingsOf(fd, &found);
            if (!inside) {
                drop("compressed more than " + std::to_string(kDeepestCompression) + " times over");
                return;
            }
            if (found.overMemoryLimit) {
                drop("compressed data that needs more memory to read than the check takes");
                return;
            }
            if (!inside->empty()) {
                drop("compressed data holding: " + listed(*inside));
                return;
            }
        }
        InflatedFindings streams = deflatedStreamFindingsOf(fd);
        if (streams.tooLarge) {
            drop("deflated streams too large to search");
        } else if (!streams.findings.empty()) {
            drop("deflated data holding: " + listed(streams.findings));
        }
    };
    // What a control file and its description hold split over attributes.
    auto dropSplitSecret = [&](const std::string& controlFile) {
        auto split = splitSecretFindingsOf(controlFile);
        if (split.empty()) {
            return false;
        }
        drop("a secret split over its control file's attributes: " + listed(split));
        return true;
    };
    if (controlFile && nulNearStart && !damagedCompression) {
        // A raw control file keeps its octets: a secret in its values is
        // masked in place, as the spool's collection masks it before writing
        // the file and its text. Only what masking cannot reach drops it.
        auto bytes = contentsUpTo(fd, KVControlFileMasking::kLongestControlFile);
        if (!bytes && errno != EFBIG) {
            dropFailed("it could not be read", errno);
            return;
        }
        if (bytes) {
            const auto masking = KVControlFileMasking::maskSecrets(*bytes);
            if (!masking.intact) {
                drop("a secret that cannot be masked in place");
                return;
            }
            if (auto left = unmaskedInControlFile(*bytes, masking)) {
                drop(*left);
                return;
            }
            if (dropSplitSecret(path)) {
                return;
            }
            if (masking.findings.empty()) {
                return;
            }
            if (int failure = overwriteInPlace(fd, path, *bytes); failure != 0) {
                dropFailed("it could not be rewritten", failure);
                return;
            }
            for (const auto& finding : masking.findings) {
                GWLog(kGWLogLevelInfo, nullptr, "the leak check masked %@ in %@", finding, relative);
                _manifest.recordLeak(relative, finding, "masked");
            }
            return;
        }
        // Too long to be one: searched as other binary files are.
    }
    if (document) {
        if (!searchAsBinary()) {
            searchCompressedText();
        }
        return;
    }
    if (controlFile && (damagedCompression || nulNearStart)) {
        if (!searchAsBinary()) {
            dropSplitSecret(path);
        }
        return;
    }
    if (relative.starts_with(kControlFileFolder) && relative.ends_with(kDescriptionExtension) &&
        dropSplitSecret(path.substr(0, path.size() - std::strlen(kDescriptionExtension)))) {
        return;
    }
    if (damagedCompression || (nulNearStart && !log)) {
        searchAsBinary();
        return;
    }

    LineScanner survey;
    bool overlong = false;
    // An IPP-encoded secret (none of the names holds a line feed) is nothing
    // the text masking can mask.
    bool encoded = false;
    bool read = forEachLine(
        fd,
        [&](std::string_view line, bool) {
            survey.scan(line);
            encoded = encoded || holdsEncodedSecretAttribute(line);
        },
        &overlong);
    if (overlong && nulNearStart) {
        // A log whose NUL bytes run on past the longest line (a block of
        // zeros a crash left, say) cannot be masked line by line; it is
        // searched as binary data instead, and kept as it is when it holds
        // nothing.
        searchAsBinary();
        return;
    }
    if (overlong) {
        drop("a line too long to scan");
        return;
    }
    if (!read) {
        dropFailed("it could not be read", errno);
        return;
    }
    if (encoded) {
        drop("an encoded password");
        return;
    }
    if (survey.findings().empty()) {
        return;
    }

    rewriteWithMasks(forEachLine, {});
}
