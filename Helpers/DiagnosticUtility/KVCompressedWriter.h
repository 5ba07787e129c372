#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include "KVCompressedReader.h"

// Compresses what it is given into one stream (one gzip member, one xz
// stream, one bzip2 stream), handing the compressed bytes to `sink` in
// bounded pieces. A failure sets errno (EIO for the library's own).
class KVCompressedWriter {
public:
    using Sink = std::function<bool(std::string_view)>;

    KVCompressedWriter(KVCompression compression, Sink sink, size_t pieceLength);
    ~KVCompressedWriter();
    KVCompressedWriter(const KVCompressedWriter&) = delete;
    KVCompressedWriter& operator=(const KVCompressedWriter&) = delete;

    bool write(std::string_view bytes);
    // Ends the stream; nothing may be written after it.
    bool finish();

private:
    bool _compress(std::string_view bytes, bool finishing);

    KVCompression _compression;
    Sink _sink;
    bool _ready = false;
    std::vector<char> _output;
    z_stream _gzip{};
    lzma_stream _xz = LZMA_STREAM_INIT;
    bz_stream _bzip2{};
};
