/*
 * Decompresses gzip, zlib, xz and bzip2 behind one interface, as a state machine over bytes pulled
 * from a callback. Input collects in _input, goes through one library step into _output and leaves
 * as a view. Member decodes a stream, Between looks at what stands behind it, Tail passes bytes on
 * unchanged, and Ended and Failed repeat their answer on every call. head() stores decoded pieces
 * that next() gives out before it decodes more. The bytes returned lie in the reader's own
 * buffers, so they must be used before the next call.
 */
#include "KVCompressedReader.h"

#include <algorithm>
#include <climits>

namespace {

constexpr std::string_view kGzipMagic("\x1f\x8b", 2);
// The literal is split because "\xfd7" would be read as one hex escape, and the length is given
// because the NUL at the end would otherwise be lost.
constexpr std::string_view kXzMagic("\xfd" "7zXZ\0", 6);
constexpr std::string_view kBzip2Magic("BZh", 3);
// What follows a bzip2 stream's header: a block, or the end of an empty stream.
constexpr std::string_view kBzip2BlockMagic("\x31\x41\x59\x26\x53\x59", 6);
constexpr std::string_view kBzip2EndMagic("\x17\x72\x45\x38\x50\x90", 6);

}  // namespace

std::optional<KVCompression> KVCompressionOf(std::string_view head)
{
    if (head.starts_with(kGzipMagic)) {
        return KVCompression::Gzip;
    }
    if (head.starts_with(kXzMagic)) {
        return KVCompression::Xz;
    }
    // "BZh" alone may begin a line of text: the block that follows is
    // looked at too.
    if (head.size() >= 10 && head.starts_with(kBzip2Magic) && head[3] >= '1' && head[3] <= '9' &&
        (head.substr(4, 6) == kBzip2BlockMagic || head.substr(4, 6) == kBzip2EndMagic)) {
        return KVCompression::Bzip2;
    }
    // A zlib stream gets here too, so a caller that has one must name Zlib itself.
    return std::nullopt;
}

const char* KVCompressionName(KVCompression compression)
{
    switch (compression) {
    case KVCompression::Gzip: return "gzip";
    case KVCompression::Xz: return "xz";
    case KVCompression::Bzip2: return "bzip2";
    case KVCompression::Zlib: return "zlib";
    }
    return "?";
}

// When the library cannot start, the object still exists but is Failed: next() and head() give
// none, while damaged() stays false.
KVCompressedReader::KVCompressedReader(KVCompression compression, Pull upstream, size_t pieceLength, bool oneStream)
    : _compression(compression), _upstream(std::move(upstream)), _oneStream(oneStream), _output(pieceLength)
{
    if (!_open()) {
        _state = State::Failed;
    }
}

KVCompressedReader::~KVCompressedReader()
{
    _close();
}

bool KVCompressedReader::_open()
{
    switch (_compression) {
    // Adding 16 makes zlib expect a gzip wrapper; the plain value below expects a zlib header.
    // With MAX_WBITS at 15 these are 31 and 15.
    case KVCompression::Gzip: _opened = inflateInit2(&_gzip, 16 + MAX_WBITS) == Z_OK; break;
    case KVCompression::Zlib: _opened = inflateInit2(&_gzip, MAX_WBITS) == Z_OK; break;
    case KVCompression::Xz:
        _xz = LZMA_STREAM_INIT;
        // With no flags set the decoder stops at the end of each xz stream, which lets Between
        // decide what follows. The limit is 256 << 20, or 268435456 bytes.
        _opened = lzma_stream_decoder(&_xz, kMemoryLimit, 0) == LZMA_OK;
        break;
    case KVCompression::Bzip2:
        _bzip2 = bz_stream{};
        _opened = BZ2_bzDecompressInit(&_bzip2, 0, 0) == BZ_OK;
        break;
    }
    return _opened;
}

void KVCompressedReader::_close()
{
    if (!_opened) {
        return;
    }
    switch (_compression) {
    case KVCompression::Gzip:
    case KVCompression::Zlib: inflateEnd(&_gzip); break;
    case KVCompression::Xz: lzma_end(&_xz); break;
    case KVCompression::Bzip2: BZ2_bzDecompressEnd(&_bzip2); break;
    }
    // Keeps the destructor from releasing the same state again when a reopening in _decode() has
    // failed.
    _opened = false;
}

void KVCompressedReader::_fail(bool damaged)
{
    _damaged = damaged;
    _state = State::Failed;
}

// Drops the bytes already decoded, then pulls until `length` bytes are held or the upstream ends.
// False means only that the upstream failed; at the end it returns true with fewer bytes, so
// callers check what they got.
bool KVCompressedReader::_fill(size_t length)
{
    if (_inputStart > 0) {
        _input.erase(0, _inputStart);
        _inputStart = 0;
    }
    while (_input.size() < length && !_upstreamEnded) {
        auto piece = _upstream();
        if (!piece) {
            return false;
        }
        if (piece->empty()) {
            _upstreamEnded = true;
        } else {
            _input.append(*piece);
        }
    }
    return true;
}

bool KVCompressedReader::_step(size_t* consumed, size_t* produced, bool* memberEnded)
{
    // zlib and bzip2 count in unsigned int, so a longer input is offered in part; the rest stays
    // in _input for later steps.
    const size_t available = std::min<size_t>(_input.size() - _inputStart, UINT_MAX);
    auto* in = reinterpret_cast<const unsigned char*>(_input.data() + _inputStart);
    const size_t room = std::min<size_t>(_output.size(), UINT_MAX);
    *memberEnded = false;
    switch (_compression) {
    case KVCompression::Gzip:
    case KVCompression::Zlib: {
        _gzip.next_in = const_cast<Bytef*>(in);
        _gzip.avail_in = static_cast<uInt>(available);
        _gzip.next_out = reinterpret_cast<Bytef*>(_output.data());
        _gzip.avail_out = static_cast<uInt>(room);
        int status = inflate(&_gzip, Z_NO_FLUSH);
        *consumed = available - _gzip.avail_in;
        *produced = room - _gzip.avail_out;
        *memberEnded = status == Z_STREAM_END;
        // Z_BUF_ERROR says that no progress was possible, not that the data is bad. _decode()
        // judges that case by the byte counts.
        return status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR;
    }
    case KVCompression::Xz: {
        _xz.next_in = in;
        _xz.avail_in = available;
        _xz.next_out = reinterpret_cast<uint8_t*>(_output.data());
        _xz.avail_out = room;
        lzma_ret status = lzma_code(&_xz, LZMA_RUN);
        *consumed = available - _xz.avail_in;
        *produced = room - _xz.avail_out;
        *memberEnded = status == LZMA_STREAM_END;
        if (status == LZMA_MEMLIMIT_ERROR) {
            // damaged() turns true as well in this case, since _decode() takes a false from here
            // as damage; this flag tells the two apart.
            _overMemoryLimit = true;
        }
        return status == LZMA_OK || status == LZMA_STREAM_END || status == LZMA_BUF_ERROR;
    }
    case KVCompression::Bzip2: {
        _bzip2.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
        _bzip2.avail_in = static_cast<unsigned>(available);
        _bzip2.next_out = _output.data();
        _bzip2.avail_out = static_cast<unsigned>(room);
        int status = BZ2_bzDecompress(&_bzip2);
        *consumed = available - _bzip2.avail_in;
        *produced = room - _bzip2.avail_out;
        *memberEnded = status == BZ_STREAM_END;
        return status == BZ_OK || status == BZ_STREAM_END;
    }
    }
    return false;
}

// Decodes whole pieces until enough are held: with pieces of 4 bytes, head(10) collects 12,
// returns the first 10, and next() then hands over all 12. After a next() it looks at the bytes
// that follow, not at the start. Pieces collected before a failure stay in _head for next().
std::optional<std::string_view> KVCompressedReader::head(size_t length)
{
    while (!_headPending || _head.size() < length) {
        if (_headPending && (_state == State::Ended)) {
            break;
        }
        auto piece = _decode();
        if (!piece) {
            return std::nullopt;
        }
        _headPending = true;
        if (piece->empty()) {
            break;
        }
        _head.append(*piece);
    }
    return std::string_view(_head).substr(0, std::min(length, _head.size()));
}

std::optional<std::string_view> KVCompressedReader::next()
{
    if (_headPending) {
        _headPending = false;
        // Moved out so that the view stays valid while _head is free to collect again.
        _handedOver = std::move(_head);
        _head.clear();
        if (!_handedOver.empty()) {
            return std::string_view(_handedOver);
        }
    }
    return _decode();
}

std::optional<std::string_view> KVCompressedReader::_decode()
{
    for (;;) {
        switch (_state) {
        case State::Ended: return std::string_view();
        case State::Failed: return std::nullopt;
        case State::Tail: {
            if (_inputStart < _input.size()) {
                // Bytes pulled in while looking for another stream go out first, ahead of anything
                // new from the upstream.
                _handedOver.assign(_input, _inputStart);
                _input.clear();
                _inputStart = 0;
                return std::string_view(_handedOver);
            }
            if (_upstreamEnded) {
                _state = State::Ended;
                continue;
            }
            auto piece = _upstream();
            if (!piece) {
                // Not damage: the upstream failed, and damaged() lets the caller tell the
                // difference.
                _fail(false);
                continue;
            }
            if (piece->empty()) {
                _upstreamEnded = true;
                continue;
            }
            _handedOver.assign(*piece);
            return std::string_view(_handedOver);
        }
        case State::Between: {
            // Ten bytes are what the bzip2 test needs: "BZh", a level digit and a six-byte magic.
            if (!_fill(kKVCompressionHeadLength)) {
                _fail(false);
                continue;
            }
            if (_compression == KVCompression::Xz) {
                // xz pads its streams with zeros.
                while (_inputStart < _input.size() && _input[_inputStart] == '\0') {
                    ++_inputStart;
                }
                if (_inputStart == _input.size() && !_upstreamEnded) {
                    continue;
                }
            }
            if (_inputStart == _input.size()) {
                _state = State::Ended;
                continue;
            }
            // Only a stream of the same compression is decoded: an xz stream behind a gzip member
            // is passed on still compressed, through Tail.
            if (KVCompressionOf(std::string_view(_input).substr(_inputStart)) == _compression) {
                // The old library state must be released before _open() sets up a new one over it.
                _close();
                if (!_open()) {
                    _fail(false);
                    continue;
                }
                _state = State::Member;
            } else {
                _state = State::Tail;
            }
            continue;
        }
        case State::Member: {
            if (_inputStart == _input.size()) {
                if (!_fill(1)) {
                    _fail(false);
                    continue;
                }
                if (_input.empty()) {
                    // A stream that stops short of its end hides what it had left.
                    _fail(true);
                    continue;
                }
            }
            size_t consumed = 0;
            size_t produced = 0;
            bool memberEnded = false;
            const bool ok = _step(&consumed, &produced, &memberEnded);
            _inputStart += consumed;
            // Input is always on hand here, so a step that neither reads, writes nor ends the
            // stream would repeat forever; it counts as damage.
            if (!ok || (consumed == 0 && produced == 0 && !memberEnded)) {
                _fail(true);
            } else if (memberEnded) {
                _state = _oneStream ? State::Ended : State::Between;
            }
            // Checked after the state has changed, so that bytes decoded just before damage or a
            // stream's end are still handed over. The new state shows at the next call.
            if (produced > 0) {
                return std::string_view(_output.data(), produced);
            }
            continue;
        }
        }
    }
}
