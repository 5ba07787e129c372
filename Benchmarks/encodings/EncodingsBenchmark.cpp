// Our hex and Base64 codecs beside OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock
// (and OpenSSL's own hex calls), and our gzip, zlib and raw deflate buffer
// functions beside the same work done with zlib's calls directly, on the
// same bytes in one run. Bytes per second count the input of each call.
//
// The OpenSSL calls write into a buffer made once, so they are measured
// without any allocation; ours allocate their result every time. The direct
// zlib calls allocate their output as a caller must, and the decompressing
// ones are told the exact output size, which ours has to find.

#include "GWDataEncoding.h"

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills `count` bytes from a linear congruential generator with a fixed seed, so each benchmark
// given the same size works on identical bytes in every run. The state is a uint32_t, whose
// overflow wraps by definition, and a count of 0 gives an empty vector.
GWBytes noise(size_t count)
{
    GWBytes bytes(count);
    uint32_t seed = 12345;
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte of the state: the low bits of such a generator repeat after very
        // short cycles, which would make the input far more regular.
        byte = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

// Log lines like the ones the archive is full of.
GWBytes logText(size_t size)
{
    std::string text;
    // Appends whole lines until the text is at least `size` long. The minute runs from 10 to 59,
    // so it keeps two digits, while job and page numbers vary in width.
    for (size_t i = 0; text.size() < size; ++i)
        text += "2026-12-18 19:" + std::to_string(10 + i % 50) + ":03.123 INFO job " + std::to_string(i * 7919 % 100003)
                + " printed on Office Laser (" + std::to_string(i % 13) + " pages)\n";
    // Cuts the overshoot, usually in the middle of a line, so the length is exactly the
    // `state.range(1)` that the rates are computed from.
    text.resize(size);
    return GWBytes(text.begin(), text.end());
}

// ---- Base64 ----------------------------------------------------------------

void Base64Encode_ours(benchmark::State& state)
{
    GWBytes input = noise(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(GWBase64Encode(input));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetLabel("Base64 encode, bytes in, a new string out");
}

void Base64Encode_openssl(benchmark::State& state)
{
    GWBytes input = noise(static_cast<size_t>(state.range(0)));
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL. For 64 bytes that is 4 * (66 / 3) + 1 = 89.
    std::string output(4 * ((input.size() + 2) / 3) + 1, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(output.data()), input.data(),
                                                 static_cast<int>(input.size())));
        // DoNotOptimize above covers just the returned length; the clobber makes the compiler
        // treat the bytes written to `output` as observed too.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Base64Decode_ours(benchmark::State& state)
{
    // The text is made once, outside the timed loop, and the OpenSSL variants build theirs in the
    // same way, so all of them decode the same characters.
    std::string text = *GWBase64Encode(noise(static_cast<size_t>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(GWBase64Decode(text));
    // Counts the decoded size, not the text length: at 64 bytes the text has 88 characters, but 64
    // are counted per call. The other decoders count likewise, so the rows compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetLabel("Base64 decode, text in, new bytes out");
}

void Base64Decode_openssl(benchmark::State& state)
{
    std::string text = *GWBase64Encode(noise(static_cast<size_t>(state.range(0))));
    // Decoding needs 3 bytes per 4 characters, so a buffer as long as the text is more than
    // enough.
    GWBytes output(text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(output.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same OpenSSL calls doing the whole job ours does: a new result each
// time.
void Base64Encode_openssl_allocating(benchmark::State& state)
{
    GWBytes input = noise(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string output(4 * ((input.size() + 2) / 3) + 1, '\0');
        // Shrinks the string to the returned length, which leaves out the NUL: 89 characters
        // become 88.
        output.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(output.data()),
                                                          input.data(), static_cast<int>(input.size()))));
        benchmark::DoNotOptimize(output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Base64Decode_openssl_allocating(benchmark::State& state)
{
    std::string text = *GWBase64Encode(noise(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        // Room for whole groups, since EVP_DecodeBlock also writes a byte for each padding
        // character: 88 characters need 66 bytes for an input of 64.
        GWBytes output(text.size() / 4 * 3);
        benchmark::DoNotOptimize(EVP_DecodeBlock(output.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::DoNotOptimize(output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// ---- hex -------------------------------------------------------------------

void HexEncode_ours(benchmark::State& state)
{
    GWBytes input = noise(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(GWHexEncode(input));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetLabel("hex encode, bytes in, a new string out");
}

void HexEncode_openssl(benchmark::State& state)
{
    GWBytes input = noise(static_cast<size_t>(state.range(0)));
    // Two digits per byte plus the terminating NUL, as the '\0' separator passed below means no
    // separator between bytes: 64 bytes need 129.
    std::string output(2 * input.size() + 1, '\0');
    size_t written = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            OPENSSL_buf2hexstr_ex(output.data(), output.size(), &written, input.data(), input.size(), '\0'));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void HexDecode_ours(benchmark::State& state)
{
    std::string text = *GWHexEncode(noise(static_cast<size_t>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(GWHexDecode(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetLabel("hex decode, text in, new bytes out");
}

void HexDecode_openssl(benchmark::State& state)
{
    std::string text = *GWHexEncode(noise(static_cast<size_t>(state.range(0))));
    GWBytes output(text.size() / 2);
    size_t written = 0;
    for (auto _ : state) {
        // The call takes no length and reads up to the NUL, hence `c_str()`; `written` receives
        // the number of bytes stored.
        benchmark::DoNotOptimize(OPENSSL_hexstr2buf_ex(output.data(), output.size(), &written, text.c_str(), '\0'));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// ---- compression -------------------------------------------------------------

constexpr int kGzip = 31, kZlib = 15, kRaw = -15;

// Maps zlib's windowBits convention to our three separate functions: 31 is 15 plus 16 for a gzip
// wrapper, 15 the zlib wrapper, and a negative value raw deflate. Any value other than kGzip and
// kZlib ends up as raw.
std::optional<GWBytes> encodeOurs(int windowBits, const GWBytes& input)
{
    return windowBits == kGzip ? GWGzipEncode(input) : windowBits == kZlib ? GWZlibEncode(input) : GWDeflateEncode(input);
}

std::optional<GWBytes> decodeOurs(int windowBits, const GWBytes& input)
{
    return windowBits == kGzip ? GWGzipDecode(input) : windowBits == kZlib ? GWZlibDecode(input) : GWDeflateDecode(input);
}

GWBytes encodeDirect(int windowBits, const GWBytes& input)
{
    // The empty braces zero zalloc, zfree and opaque, which the init call reads; null selects
    // zlib's own allocator.
    z_stream stream{};
    // The default compression level is zlib's level 6, the one named in the label of `Compress`.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the parameters just set, so it is asked for after the init. With that
    // much room a single deflate call with Z_FINISH completes the stream.
    GWBytes output(deflateBound(&stream, input.size()));
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    deflate(&stream, Z_FINISH);
    // The bound is an upper limit, so the vector is cut to what was really produced.
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return output;
}

GWBytes decodeDirect(int windowBits, const GWBytes& input, size_t size)
{
    z_stream stream{};
    inflateInit2(&stream, windowBits);
    // With the exact size known, one inflate call with Z_FINISH can write the whole result,
    // without a loop that grows the buffer.
    GWBytes output(size);
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return output;
}

// The choice is made at compile time, so the timed loop holds no branch between ours and zlib.
template <bool Ours>
void Compress(benchmark::State& state)
{
    const int windowBits = static_cast<int>(state.range(0));
    GWBytes input = logText(static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        if constexpr (Ours)
            benchmark::DoNotOptimize(encodeOurs(windowBits, input));
        else
            benchmark::DoNotOptimize(encodeDirect(windowBits, input));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
    state.SetLabel("compress a log text at level 6 into a new buffer");
}

template <bool Ours>
void Decompress(benchmark::State& state)
{
    const int windowBits = static_cast<int>(state.range(0));
    GWBytes plain = logText(static_cast<size_t>(state.range(1)));
    // Compressed with zlib directly for both variants, so they decompress identical bytes whatever
    // our encoder produces.
    GWBytes input = encodeDirect(windowBits, plain);
    // Both decoders must restore the text before anything is timed, so a wrong result is reported
    // as an error and never as a rate.
    if (*decodeOurs(windowBits, input) != plain || decodeDirect(windowBits, input, plain.size()) != plain) {
        state.SkipWithError("round trip failed");
        return;
    }
    for (auto _ : state) {
        if constexpr (Ours)
            benchmark::DoNotOptimize(decodeOurs(windowBits, input));
        else
            benchmark::DoNotOptimize(decodeDirect(windowBits, input, plain.size()));
    }
    // The rate counts the decompressed bytes, not the smaller compressed input.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
    state.SetLabel("decompress a log text into a new buffer");
}

// Each size becomes `state.range(0)`. All three leave a remainder of 1 when divided by 3, so every
// Base64 text here ends in two padding characters.
void codecSizes(benchmark::internal::Benchmark* b)
{
    for (int size : {64, 1024, 1 << 20})
        b->Arg(size);
}

// The argument order matters: bits arrive as `state.range(0)` and bytes as `state.range(1)`. Three
// formats by two sizes give six cases per benchmark.
void compressionCases(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"bits", "bytes"});
    for (int bits : {kGzip, kZlib, kRaw})
        for (int size : {4096, 1 << 20})
            b->Args({bits, size});
}

}  // namespace

BENCHMARK(Base64Encode_ours)->Apply(codecSizes);
BENCHMARK(Base64Encode_openssl)->Apply(codecSizes);
BENCHMARK(Base64Encode_openssl_allocating)->Apply(codecSizes);
BENCHMARK(Base64Decode_ours)->Apply(codecSizes);
BENCHMARK(Base64Decode_openssl)->Apply(codecSizes);
BENCHMARK(Base64Decode_openssl_allocating)->Apply(codecSizes);
BENCHMARK(HexEncode_ours)->Apply(codecSizes);
BENCHMARK(HexEncode_openssl)->Apply(codecSizes);
BENCHMARK(HexDecode_ours)->Apply(codecSizes);
BENCHMARK(HexDecode_openssl)->Apply(codecSizes);
// Name replaces the template spelling, so the rows of the two instantiations differ by the suffix
// alone.
BENCHMARK(Compress<true>)->Name("Compress_ours")->Apply(compressionCases);
BENCHMARK(Compress<false>)->Name("Compress_zlib")->Apply(compressionCases);
BENCHMARK(Decompress<true>)->Name("Decompress_ours")->Apply(compressionCases);
BENCHMARK(Decompress<false>)->Name("Decompress_zlib")->Apply(compressionCases);

BENCHMARK_MAIN();
