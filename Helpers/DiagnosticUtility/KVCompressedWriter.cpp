/*
 * Compresses bytes into one gzip, zlib, xz or bzip2 stream and passes the result to a callback
 * piece by piece. write() and finish() share one loop, which points the library at the input once
 * and then offers it an empty output buffer until the call's work is done. The library state
 * carries over between calls, so output may appear later than the input it came from. finish() has
 * to come last, as it writes the stream's end.
 */
#include "KVCompressedWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// Rotated logs are small next to the memory a stronger xz preset takes.
constexpr uint32_t kXzPreset = 3;

}  // namespace

// A library that cannot start is remembered in _ready and shows only at the first write() or
// finish(). `pieceLength` must be above zero, since it is the room the library gets to write into.
KVCompressedWriter::KVCompressedWriter(KVCompression compression, Sink sink, size_t pieceLength)
    : _compression(compression), _sink(std::move(sink)), _output(pieceLength)
{
    switch (_compression) {
    case KVCompression::Gzip:
        _ready = deflateInit2(&_gzip, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        break;
    case KVCompression::Zlib:
        _ready = deflateInit2(&_gzip, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        break;
    case KVCompression::Xz: _ready = lzma_easy_encoder(&_xz, kXzPreset, LZMA_CHECK_CRC64) == LZMA_OK; break;
    case KVCompression::Bzip2: _ready = BZ2_bzCompressInit(&_bzip2, 9, 0, 0) == BZ_OK; break;
    }
}

// Releases the library state without ending the stream: without an earlier finish() the output
// stays cut short.
KVCompressedWriter::~KVCompressedWriter()
{
    if (!_ready) {
        return;
    }
    switch (_compression) {
    case KVCompression::Gzip:
    case KVCompression::Zlib: deflateEnd(&_gzip); break;
    case KVCompression::Xz: lzma_end(&_xz); break;
    case KVCompression::Bzip2: BZ2_bzCompressEnd(&_bzip2); break;
    }
}

bool KVCompressedWriter::write(std::string_view bytes)
{
    // The libraries take lengths that fit an unsigned int.
    while (bytes.size() > UINT_MAX) {
        if (!_compress(bytes.substr(0, UINT_MAX), false)) {
            return false;
        }
        bytes.remove_prefix(UINT_MAX);
    }
    return _compress(bytes, false);
}

bool KVCompressedWriter::finish()
{
    return _compress({}, true);
}

bool KVCompressedWriter::_compress(std::string_view bytes, bool finishing)
{
    if (!_ready) {
        // The reason for the failed start was not kept, so each one is reported as ENOMEM.
        errno = ENOMEM;
        return false;
    }
    const size_t room = std::min<size_t>(_output.size(), UINT_MAX);
    auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    switch (_compression) {
    case KVCompression::Gzip:
    case KVCompression::Zlib:
        _gzip.next_in = const_cast<Bytef*>(in);
        _gzip.avail_in = static_cast<uInt>(bytes.size());
        break;
    case KVCompression::Xz:
        _xz.next_in = in;
        _xz.avail_in = bytes.size();
        break;
    case KVCompression::Bzip2:
        _bzip2.next_in = const_cast<char*>(bytes.data());
        _bzip2.avail_in = static_cast<unsigned>(bytes.size());
        break;
    }
    for (;;) {
        size_t produced = 0;
        bool done = false;
        switch (_compression) {
        case KVCompression::Gzip:
        case KVCompression::Zlib: {
            _gzip.next_out = reinterpret_cast<Bytef*>(_output.data());
            _gzip.avail_out = static_cast<uInt>(room);
            int status = deflate(&_gzip, finishing ? Z_FINISH : Z_NO_FLUSH);
            // Z_BUF_ERROR is let through because a round that follows an exactly filled buffer may
            // find nothing left to do.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                errno = EIO;
                return false;
            }
            produced = room - _gzip.avail_out;
            // A full buffer may mean that more output is waiting: if 4096 of 4096 bytes were used,
            // another round follows, while 4000 of 4096 with no input left ends the call. When
            // finishing, only the library's end status counts.
            done = finishing ? status == Z_STREAM_END : _gzip.avail_in == 0 && _gzip.avail_out > 0;
            break;
        }
        case KVCompression::Xz: {
            _xz.next_out = reinterpret_cast<uint8_t*>(_output.data());
            _xz.avail_out = room;
            lzma_ret status = lzma_code(&_xz, finishing ? LZMA_FINISH : LZMA_RUN);
            if (status != LZMA_OK && status != LZMA_STREAM_END) {
                errno = status == LZMA_MEM_ERROR ? ENOMEM : EIO;
                return false;
            }
            produced = room - _xz.avail_out;
            done = finishing ? status == LZMA_STREAM_END : _xz.avail_in == 0 && _xz.avail_out > 0;
            break;
        }
        case KVCompression::Bzip2: {
            _bzip2.next_out = _output.data();
            _bzip2.avail_out = static_cast<unsigned>(room);
            int status = BZ2_bzCompress(&_bzip2, finishing ? BZ_FINISH : BZ_RUN);
            if (status != BZ_RUN_OK && status != BZ_FINISH_OK && status != BZ_STREAM_END) {
                errno = EIO;
                return false;
            }
            produced = room - _bzip2.avail_out;
            // Unlike the others, this does not wait for spare room: bzip2 refuses a BZ_RUN call
            // that can make no progress. Output it still holds comes with a later call, at the
            // latest from finish().
            done = finishing ? status == BZ_STREAM_END : _bzip2.avail_in == 0;
            break;
        }
        }
        // The sink must use or copy the bytes before it returns, as the next round overwrites
        // them. When it refuses, errno is left as the sink set it.
        if (produced > 0 && !_sink(std::string_view(_output.data(), produced))) {
            return false;
        }
        if (done) {
            return true;
        }
    }
}
