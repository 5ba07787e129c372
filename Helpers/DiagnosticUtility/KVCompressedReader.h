#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

// The compressions a rotated log may come in, and the zlib streams a
// document may hold (which no first bytes tell apart).
enum class KVCompression { Gzip, Xz, Bzip2, Zlib };

// The compression whose stream starts with these bytes (at least
// kKVCompressionHeadLength of them, fewer only when there are no more).
inline constexpr size_t kKVCompressionHeadLength = 10;
std::optional<KVCompression> KVCompressionOf(std::string_view head);
const char* KVCompressionName(KVCompression compression);

// Decompresses a stream read piece by piece from `upstream` (which hands
// over an empty piece at the end, none when it fails), in bounded pieces of
// its own. Streams written one after another (gzip members, xz streams, bzip2
// streams) are read as the tools read them; bytes after the last one that
// start no other (a plain text appended to a compressed log, xz's padding
// left aside) are handed over as they are, so that none goes unread.
class KVCompressedReader {
public:
    using Pull = std::function<std::optional<std::string_view>()>;

    // An xz stream that asks for more memory than this fails.
    static constexpr uint64_t kMemoryLimit = uint64_t(256) << 20;

    // `oneStream`: the end of the first stream ends it, whatever follows
    // (a stream inside a document).
    KVCompressedReader(KVCompression compression, Pull upstream, size_t pieceLength, bool oneStream = false);
    ~KVCompressedReader();
    KVCompressedReader(const KVCompressedReader&) = delete;
    KVCompressedReader& operator=(const KVCompressedReader&) = delete;

    // The next piece, valid until the next call; an empty piece at the end;
    // none when the stream is damaged or stops short, or the upstream failed.
    std::optional<std::string_view> next();
    // The first bytes, up to `length` (fewer at the end), which next() then
    // hands over again; none as next() would give none.
    std::optional<std::string_view> head(size_t length);

    // Why next() gave none: the stream itself (not the upstream) was
    // damaged, and whether it wanted more memory than the limit.
    bool damaged() const { return _damaged; }
    bool overMemoryLimit() const { return _overMemoryLimit; }

private:
    enum class State { Member, Between, Tail, Ended, Failed };

    std::optional<std::string_view> _decode();
    bool _fill(size_t length);
    bool _open();
    void _close();
    // One step of the decompression over the input held; false when the
    // stream is damaged. `memberEnded` when a stream's end was reached.
    bool _step(size_t* consumed, size_t* produced, bool* memberEnded);
    void _fail(bool damaged);

    KVCompression _compression;
    Pull _upstream;
    bool _oneStream = false;
    State _state = State::Member;
    bool _upstreamEnded = false;
    bool _opened = false;
    bool _damaged = false;
    bool _overMemoryLimit = false;
    std::string _input;
    size_t _inputStart = 0;
    std::vector<char> _output;
    std::string _handedOver;
    std::string _head;
    bool _headPending = false;
    z_stream _gzip{};
    lzma_stream _xz = LZMA_STREAM_INIT;
    bz_stream _bzip2{};
};
