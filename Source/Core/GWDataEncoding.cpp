/*
 * Turns bytes into text and back (hex, base64), and computes digests, HMACs, deflate-family
 * compression, random bytes and UUIDs. The public functions are mostly thin: a few shared helpers
 * in the unnamed namespace do the work, and the caller's choice of algorithm or zlib window bits
 * selects the format. Text conversion runs on look-up tables built at compile time. Failure shows
 * in three ways: an empty optional from codecs and string helpers, an empty byte array from the
 * one-shot digests and HMACs, and a thrown GWEntropyError from the random source. State kept
 * between calls is limited to the random device's descriptor and the cache of unscrambled strings,
 * each guarded by a lock.
 */
#include "GWDataEncoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include "GWDescriptorIO.h"
#include "GWOnce.h"
#include "GWStrings.h"

namespace {

// Low four bits of a scrambled value's second byte.
constexpr uint8_t kScrambleFormat = 0x7;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Digit values: 0 to 15, 255 for every other byte.
constexpr std::array<uint8_t, 256> kHexValues = [] {
    std::array<uint8_t, 256> table{};
    table.fill(255);
    for (uint8_t i = 0; i < 16; ++i) {
        const char digit = kHexDigits[i];
        table[static_cast<unsigned char>(digit)] = i;
        // Letters are entered in both cases, so 'b' and 'B' both give 11. Encoding uses kHexDigits
        // directly and so writes lower case only.
        if (digit >= 'a') {
            table[static_cast<unsigned char>(digit - 'a' + 'A')] = i;
        }
    }
    return table;
}();

// The byte of every pair of digits, indexed by the two characters as they
// lie in memory; 0x100 is set for a pair with any other character. One
// look-up per output byte.
// Only the pairs of digits are visited, so that building it stays within
// every compiler's limits on compile-time work.
constexpr std::array<uint16_t, 65536> kHexPairValues = [] {
    std::array<uint16_t, 65536> table{};
    table.fill(0x100);
    constexpr std::string_view digits = "0123456789abcdefABCDEF";
    for (const char first : digits)
        for (const char second : digits) {
            const unsigned a = static_cast<unsigned char>(first), b = static_cast<unsigned char>(second);
            // The index must equal what a plain 2-byte copy of the text yields on this machine,
            // because the decoder does no swapping. On a little-endian machine "1f" (0x31, 0x66)
            // lies at index 0x6631 and holds 0x1f.
            const unsigned index = std::endian::native == std::endian::little ? a | b << 8 : a << 8 | b;
            table[index] = static_cast<uint16_t>(kHexValues[a] << 4 | kHexValues[b]);
        }
    return table;
}();

// The two digits of every byte value, in output order.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
    std::array<std::array<char, 2>, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
        table[i] = {kHexDigits[i >> 4], kHexDigits[i & 15]};
    return table;
}();

// Values run from 0 to 63, with 255 for every other byte, '=' included. The decoder's lenient path
// calculates with that 255, so changing the filler changes its output.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
    std::array<uint8_t, 256> table{};
    table.fill(255);
    for (uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    }
    return table;
}();

// Each character's value moved to its place in a group of four (18, 12, 6
// and 0 bits up), or kBase64Invalid for a character outside the alphabet.
constexpr uint32_t kBase64Invalid = 0x80000000u;

constexpr std::array<std::array<uint32_t, 256>, 4> kBase64ShiftedValues = [] {
    std::array<std::array<uint32_t, 256>, 4> tables{};
    // Shifting in advance lets the decoder merge four characters with three ORs. 'B' has the value
    // 1: it gives 0x40000 in the first place and 1 in the last. The invalid mark is bit 31, above
    // the 24 data bits, so it survives the merge whichever character set it.
    for (unsigned place = 0; place < 4; ++place)
        for (unsigned c = 0; c < 256; ++c)
            tables[place][c] = kBase64Values[c] < 64 ? uint32_t(kBase64Values[c]) << (18 - 6 * place) : kBase64Invalid;
    return tables;
}();

// The two alphabet characters of every 12-bit value, so that three input
// bytes take two look-ups.
constexpr std::array<std::array<char, 2>, 4096> kBase64Pairs = [] {
    std::array<std::array<char, 2>, 4096> table{};
    // The upper six bits pick the first character and the lower six the second: 0x4D6 splits into
    // 19 and 22, "TW".
    for (unsigned i = 0; i < 4096; ++i)
        table[i] = {kBase64Alphabet[i >> 6], kBase64Alphabet[i & 63]};
    return table;
}();

// Runs one digest in a single call. The size must be the algorithm's own output size, since
// EVP_Digest is not told how much room the buffer has; the check afterwards only confirms the
// count. An empty result is the sole sign of failure, as a real digest is never empty.
GWBytes digest(const EVP_MD* algorithm, size_t size, const void* bytes, size_t length)
{
    GWBytes result(size);
    unsigned int written = 0;
    if (!EVP_Digest(bytes, length, result.data(), &written, algorithm, nullptr) || written != size)
        result.clear();
    return result;
}

// Keyed counterpart of digest(), with the same rule on size and the same empty result on failure.
// A null key must come with a key length of 0: it is replaced by the address of a static byte,
// which is then not read.
GWBytes hmac(const EVP_MD* algorithm, size_t size, const void* bytes, size_t length, const void* key,
             size_t keyLength)
{
    GWBytes result(size);
    unsigned int written = 0;
    // HMAC() takes the key length as an int.
    static const uint8_t kNoKey = 0;
    // The length test has to come first: short-circuiting keeps an oversized key from reaching the
    // narrowing cast.
    if (keyLength > static_cast<size_t>(INT_MAX)
        || !HMAC(algorithm, key ? key : &kNoKey, static_cast<int>(keyLength), static_cast<const unsigned char*>(bytes),
                 length, result.data(), &written)
        || written != size)
        result.clear();
    return result;
}

// zlib counts input and output in unsigned ints; larger buffers go in and
// come out in pieces of this size.
constexpr size_t kZlibPiece = UINT_MAX;

// Compresses the whole input into one stream. The window bits choose the wrapping: 15 writes zlib,
// 15 + 16 gzip, and -15 raw deflate without header or checksum. Empty input gives none rather than
// an empty stream.
std::optional<GWBytes> compress(const void* bytes, size_t length, int windowBits)
{
    if (length == 0)
        return std::nullopt;
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // One allocation: the compressor's bound for the whole input, plus 64.
    GWBytes buffer;
    try {
        buffer.resize(deflateBound(&stream, length) + 64);
    } catch (const std::bad_alloc&) {
        // The stream owns memory from deflateInit2 on, so this early exit has to release it too.
        deflateEnd(&stream);
        return std::nullopt;
    }
    const auto* input = static_cast<const uint8_t*>(bytes);
    size_t inputLeft = length;
    size_t produced = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        // inputLeft counts the bytes not yet handed to zlib, so length - inputLeft is the offset
        // of the next piece. The pointer has to be set before inputLeft is reduced.
        if (stream.avail_in == 0 && inputLeft > 0) {
            stream.next_in = const_cast<Bytef*>(input + (length - inputLeft));
            stream.avail_in = static_cast<uInt>(std::min(inputLeft, kZlibPiece));
            inputLeft -= stream.avail_in;
        }
        const size_t space = buffer.size() - produced;
        if (space == 0)
            break;  // the output would not fit its buffer
        stream.next_out = buffer.data() + produced;
        stream.avail_out = static_cast<uInt>(std::min(space, kZlibPiece));
        const uInt offered = stream.avail_out;
        // Z_FINISH may be passed only once the last piece has been handed over, because deflate
        // accepts no further input after it. While output is still pending deflate returns Z_OK
        // and the loop goes round again.
        status = deflate(&stream, inputLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        produced += offered - stream.avail_out;
    }
    const bool finished = status == Z_STREAM_END;
    // deflateEnd stands first in the condition so that it runs whether or not the stream finished.
    // Leaving the loop for lack of space keeps the status at Z_OK, which counts as unfinished.
    if (deflateEnd(&stream) != Z_OK || !finished)
        return std::nullopt;
    // Little spare room: the buffer is the result; else a copy of exact size.
    const size_t spare = buffer.size() - produced;
    buffer.resize(produced);
    if (spare >= 4096)
        buffer.shrink_to_fit();
    return buffer;
}

// The deflate format cannot expand data by more than this factor, so a gzip
// trailer that claims more than that is not believed.
constexpr size_t kLargestInflation = 1032;
constexpr size_t kGrowthStep = 4096;
constexpr size_t kLargeGrowthStep = 1048576;

// Inflates one stream, growing the output as needed. Window bits of 15 + 32 let zlib tell gzip
// from zlib by the header; -15 expects raw deflate. The result is none for empty, damaged or
// truncated input and when a growth step runs out of memory. Decoding ends with the first complete
// stream, and input after it is not looked at.
std::optional<GWBytes> decompress(const void* bytes, size_t length, int windowBits)
{
    if (length == 0)
        return std::nullopt;
    const auto* input = static_cast<const uint8_t*>(bytes);
    size_t expected = 0;
    // A gzip file has at least a 10-byte header and an 8-byte trailer, hence 18. Its last four
    // bytes give the uncompressed size modulo 2^32, lowest byte first: 00 00 01 00 means 65536.
    // The number serves only to size the buffer, so a wrong one costs memory or time but does not
    // alter the output.
    if (length >= 18 && input[0] == 0x1f && input[1] == 0x8b) {
        expected = size_t(input[length - 4]) | size_t(input[length - 3]) << 8 | size_t(input[length - 2]) << 16
                   | size_t(input[length - 1]) << 24;
        // A 100-byte input that claims 200000 bytes is disbelieved: 200000 / 1032 is 193, more
        // than 100. Dividing the claim instead of multiplying the length avoids overflow.
        if (expected / kLargestInflation > length)
            expected = 0;
    }
    // The output goes straight into the result, which grows as the rules
    // below say; only a result that ends far smaller than its buffer is
    // copied.
    GWBytes buffer(std::clamp<size_t>(expected, 4096, 32768));

    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return std::nullopt;
    size_t inputLeft = length;
    size_t produced = 0;
    // The buffer starts at 32768 bytes at most, even when the trailer claims more. The claimed
    // size is allocated only after the data has really filled that first buffer, and this flag
    // makes the jump happen once.
    bool grownToExpected = expected == 0;
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.avail_in == 0) {
            if (inputLeft == 0)
                break;  // the input ended before the stream did
            stream.next_in = const_cast<Bytef*>(input + (length - inputLeft));
            stream.avail_in = static_cast<uInt>(std::min(inputLeft, kZlibPiece));
            inputLeft -= stream.avail_in;
        }
        if (produced == buffer.size()) {
            size_t grown;
            if (!grownToExpected) {
                grown = expected > buffer.size() ? expected : buffer.size() + kGrowthStep;
                grownToExpected = true;
            } else {
                // Input that inflate has really taken: the total less what was never handed over
                // and what still waits in the stream.
                const size_t consumed = length - inputLeft - stream.avail_in;
                // Data that has at least doubled so far is likely to go on expanding, so it gets
                // the large step. With 1000 bytes consumed and 4096 produced the buffer grows by 1
                // MiB; with 3000 consumed it grows by 4 KiB.
                grown = buffer.size() + (produced >= 2 * consumed ? kLargeGrowthStep : kGrowthStep);
            }
            try {
                buffer.resize(grown);
            } catch (const std::bad_alloc&) {
                inflateEnd(&stream);
                return std::nullopt;
            }
        }
        stream.next_out = buffer.data() + produced;
        stream.avail_out = static_cast<uInt>(std::min(buffer.size() - produced, kZlibPiece));
        const uInt offered = stream.avail_out;
        status = inflate(&stream, Z_SYNC_FLUSH);
        produced += offered - stream.avail_out;
        // Out of input with room to spare is not an error: more may come.
        if (status == Z_BUF_ERROR && (stream.avail_in == 0 || stream.avail_out == 0))
            status = Z_OK;
    }
    const bool finished = status == Z_STREAM_END;
    if (inflateEnd(&stream) != Z_OK || !finished)
        return std::nullopt;
    const size_t spare = buffer.size() - produced;
    buffer.resize(produced);
    // Shrinking may copy the data, so it is done only when the waste is notable. For 80000 bytes
    // the limit is 10000: 12000 spare bytes are given back, 8000 are kept.
    if (spare > std::max<size_t>(kGrowthStep, produced / 8))
        buffer.shrink_to_fit();
    return buffer;
}

// Opens the random device on first use and shares the descriptor between all later calls, so
// callers must not close it. A failed open throws and leaves -1 stored, so the next call tries
// again.
int randomDevice()
{
    static std::atomic<int> descriptor{-1};
    // The acquire load pairs with the release store below and lets calls after the first skip the
    // lock.
    int fd = descriptor.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    std::lock_guard<std::recursive_mutex> lock(GWProcessLock("GWCopyRandom_direct"));
    // Checked again under the lock, since another thread may have opened the device while this one
    // waited; without it a second descriptor would be opened and the first lost.
    fd = descriptor.load(std::memory_order_relaxed);
    if (fd < 0) {
        fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw GWEntropyError("couldn't open /dev/random; error " + std::to_string(errno));
        descriptor.store(fd, std::memory_order_release);
    }
    return fd;
}

}  // namespace

// Writes two lower-case digits per byte, without a prefix. Empty input gives none, not an empty
// text.
std::optional<std::string> GWHexEncode(const void* bytes, size_t length)
{
    if (length == 0)
        return std::nullopt;
    const auto& pairs = kHexPairs;
    const auto* input = static_cast<const uint8_t*>(bytes);
    std::string text(2 * length, '\0');
    char* out = text.data();
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four pairs into one 8-byte store.
        for (; i + 4 <= length; i += 4, out += 8) {
            uint16_t a, b, c, d;
            std::memcpy(&a, pairs[input[i]].data(), 2);
            std::memcpy(&b, pairs[input[i + 1]].data(), 2);
            std::memcpy(&c, pairs[input[i + 2]].data(), 2);
            std::memcpy(&d, pairs[input[i + 3]].data(), 2);
            // On a little-endian machine the lowest 16 bits are stored first, so the first byte's
            // pair has to be the unshifted one. Other machines leave all the work to the loop
            // below.
            const uint64_t word = uint64_t(a) | uint64_t(b) << 16 | uint64_t(c) << 32 | uint64_t(d) << 48;
            std::memcpy(out, &word, 8);
        }
    }
    for (; i < length; ++i, out += 2)
        std::memcpy(out, pairs[input[i]].data(), 2);
    return text;
}

// Accepts either letter case and one optional "0x" or "0X". "abc" gives 0a bc, the odd digit
// coming first. Empty text gives none, whereas a bare "0x" gives an empty array. One bad character
// anywhere makes the whole result none.
std::optional<GWBytes> GWHexDecode(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    const auto& values = kHexValues;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t count = text.size();
    // Sized before the lone digit is taken off the count: three digits need two bytes.
    GWBytes bytes((count + 1) / 2);
    uint8_t* out = bytes.data();
    // A lone first digit is a byte of its own.
    if (count % 2 == 1) {
        const uint8_t low = values[*in++];
        if (low > 15)
            return std::nullopt;
        *out++ = low;
        --count;
    }
    // Every invalid pair has 0x100 set: collect the flags and look once.
    const auto& pairs = kHexPairValues;
    unsigned invalid = 0;
    size_t i = 0;
    // Four pairs from one 8-byte load into one 4-byte store.
    for (; i + 8 <= count; i += 8, out += 4) {
        uint64_t word;
        std::memcpy(&word, in + i, 8);
        uint16_t index[4];
        std::memcpy(index, &word, 8);
        const uint16_t a = pairs[index[0]], b = pairs[index[1]], c = pairs[index[2]], d = pairs[index[3]];
        invalid |= a | b | c | d;
        const uint8_t four[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                                 static_cast<uint8_t>(d)};
        std::memcpy(out, four, 4);
    }
    for (; i < count; i += 2) {
        uint16_t index;
        std::memcpy(&index, in + i, 2);
        const uint16_t value = pairs[index];
        invalid |= value;
        *out++ = static_cast<uint8_t>(value);
    }
    // The casts above dropped the flag from the stored bytes, so wrong bytes may already be in the
    // array; returning none here discards them.
    if (invalid & 0x100)
        return std::nullopt;
    return bytes;
}

// Standard alphabet with '=' padding and no line breaks. Three loops of decreasing width share i,
// each going on where the previous one stopped.
std::optional<std::string> GWBase64Encode(const void* bytes, size_t length)
{
    if (length == 0)
        return std::nullopt;
    const auto& pairs = kBase64Pairs;
    const auto* in = static_cast<const uint8_t*>(bytes);
    std::string text(4 * ((length + 2) / 3), '\0');
    char* out = text.data();
    size_t i = 0;
    // Six bytes at a time from one 8-byte load, while 8 bytes are left.
    for (; i + 8 <= length; i += 6, out += 8) {
        uint64_t word;
        std::memcpy(&word, in + i, 8);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap64(word);
        // After the swap the first input byte is the highest. Bits 40 to 63 hold the first three
        // bytes and bits 16 to 39 the next three; the two lowest bytes are dropped here and loaded
        // again in the next round.
        const uint32_t first = static_cast<uint32_t>(word >> 40), second = static_cast<uint32_t>(word >> 16) & 0xFFFFFF;
        std::memcpy(out, pairs[first >> 12].data(), 2);
        std::memcpy(out + 2, pairs[first & 0xFFF].data(), 2);
        std::memcpy(out + 4, pairs[second >> 12].data(), 2);
        std::memcpy(out + 6, pairs[second & 0xFFF].data(), 2);
    }
    for (; i + 3 <= length; i += 3, out += 4) {
        const uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(out, pairs[group >> 12].data(), 2);
        std::memcpy(out + 2, pairs[group & 0xFFF].data(), 2);
    }
    if (i < length) {
        // One or two bytes remain, and the absent ones count as zero bits. "M" becomes "TQ==" and
        // "Ma" becomes "TWE=".
        const uint32_t group = uint32_t(in[i]) << 16 | (i + 1 < length ? uint32_t(in[i + 1]) << 8 : 0);
        out[0] = kBase64Alphabet[group >> 18];
        out[1] = kBase64Alphabet[(group >> 12) & 63];
        out[2] = i + 1 < length ? kBase64Alphabet[(group >> 6) & 63] : '=';
        out[3] = '=';
    }
    return text;
}

// Lenient decoder: padding is optional, and a character outside the alphabet is neither skipped
// nor refused but changes the bytes of its group. The result is none only for empty text; text
// made up of '=' alone gives an empty array.
std::optional<GWBytes> GWBase64Decode(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    size_t length = text.size();
    while (length > 0 && text[length - 1] == '=') {
        --length;
    }
    // Six bits a character, rounded down: 2 characters give 1 byte, 3 give 2, 6 give 4, and a
    // single one gives nothing.
    const size_t outputLength = length * 3 / 4;
    GWBytes output(outputLength);
    const auto& table = kBase64Values;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    uint8_t* out = output.data();
    // Whole groups whose three bytes are all wanted. A group of four alphabet
    // characters is its 24 bits; any other group takes the lenient formulas
    // with the value 255, which give wrong bytes as the rule says.
    const auto& shifted = kBase64ShiftedValues;
    const size_t groups = std::min(length / 4, outputLength / 3);
    size_t i = 0, written = 0;
    for (size_t g = 0; g < groups; ++g, i += 4, written += 3) {
        const uint32_t group = shifted[0][in[i]] | shifted[1][in[i + 1]] | shifted[2][in[i + 2]] | shifted[3][in[i + 3]];
        if (group & kBase64Invalid) [[unlikely]] {
            // "A*AA" has the values 0, 255, 0, 0 and gives 0f f0 00. The casts keep the low eight
            // bits of each sum.
            const unsigned p = table[in[i]], q = table[in[i + 1]], r = table[in[i + 2]], s = table[in[i + 3]];
            out[written] = static_cast<uint8_t>(p * 4 + q / 16);
            out[written + 1] = static_cast<uint8_t>(q * 16 + r / 4);
            out[written + 2] = static_cast<uint8_t>(r * 64 + s);
        } else {
            out[written] = static_cast<uint8_t>(group >> 16);
            out[written + 1] = static_cast<uint8_t>(group >> 8);
            out[written + 2] = static_cast<uint8_t>(group);
        }
    }
    if (written < outputLength) {
        // Places past the end of the text count as 0, not 255, so a short last group decodes
        // exactly: "TQ" has 19 and 16, and 19 * 4 + 16 / 16 is 77, the letter M.
        auto value = [&](size_t k) -> unsigned { return i + k < length ? table[in[i + k]] : 0u; };
        const unsigned p = value(0), q = value(1), r = value(2), s = value(3);
        const uint8_t last[3] = {static_cast<uint8_t>(p * 4 + q / 16), static_cast<uint8_t>(q * 16 + r / 4),
                                 static_cast<uint8_t>(r * 64 + s)};
        for (size_t k = 0; k < 3 && written < outputLength; ++k)
            out[written++] = last[k];
    }
    return output;
}

GWBytes GWDigestMD5(const void* bytes, size_t length)
{
    return digest(EVP_md5(), 16, bytes, length);
}

GWBytes GWDigestSHA1(const void* bytes, size_t length)
{
    return digest(EVP_sha1(), 20, bytes, length);
}

GWBytes GWDigestSHA256(const void* bytes, size_t length)
{
    return digest(EVP_sha256(), 32, bytes, length);
}

// Digests from the descriptor's current position to the end of the file in 1 MiB pieces, so memory
// use does not depend on file size. The optional callback is asked before each piece. A stop and a
// failure both give none, and the caller cannot tell them apart. The descriptor is not closed
// here.
std::optional<GWBytes> GWDigestSHA256OfFileDescriptor(int fd, bool (*stop)())
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || !EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr))
        return std::nullopt;
    // Left unfilled: only what is read into it is ever digested.
    constexpr size_t kPiece = 1 << 20;
    auto piece = std::make_unique_for_overwrite<uint8_t[]>(kPiece);
    for (;;) {
        if (stop && stop())
            return std::nullopt;
        const ssize_t n = GWReadUpTo(fd, piece.get(), kPiece);
        if (n < 0)
            return std::nullopt;
        if (!EVP_DigestUpdate(context.get(), piece.get(), static_cast<size_t>(n)))
            return std::nullopt;
        // A short piece is taken as the end, which relies on GWReadUpTo filling the piece whenever
        // more data exists. A file of exactly 1 MiB needs a second read, which yields 0 bytes and
        // adds nothing to the digest.
        if (static_cast<size_t>(n) < kPiece)
            break;  // the end of the file
    }
    GWBytes result(32);
    unsigned int written = 0;
    if (!EVP_DigestFinal_ex(context.get(), result.data(), &written) || written != result.size())
        return std::nullopt;
    return result;
}

GWBytes GWDigestSHA512(const void* bytes, size_t length)
{
    return digest(EVP_sha512(), 64, bytes, length);
}

GWBytes GWHmacSHA1WithKey(const void* bytes, size_t length, const void* key, size_t keyLength)
{
    return hmac(EVP_sha1(), 20, bytes, length, key, keyLength);
}

GWBytes GWHmacSHA256WithKey(const void* bytes, size_t length, const void* key, size_t keyLength)
{
    return hmac(EVP_sha256(), 32, bytes, length, key, keyLength);
}

std::optional<GWBytes> GWGzipEncode(const void* bytes, size_t length)
{
    return compress(bytes, length, 15 + 16);
}

std::optional<GWBytes> GWZlibEncode(const void* bytes, size_t length)
{
    return compress(bytes, length, 15);
}

std::optional<GWBytes> GWDeflateEncode(const void* bytes, size_t length)
{
    return compress(bytes, length, -15);
}

// Detects the header, so zlib data is accepted here as well, just as GWZlibDecode accepts gzip.
std::optional<GWBytes> GWGzipDecode(const void* bytes, size_t length)
{
    return decompress(bytes, length, 15 + 32);
}

std::optional<GWBytes> GWZlibDecode(const void* bytes, size_t length)
{
    return decompress(bytes, length, 15 + 32);
}

// Raw deflate has no header to detect, so data in the other two formats must go to their own
// decoders.
std::optional<GWBytes> GWDeflateDecode(const void* bytes, size_t length)
{
    return decompress(bytes, length, -15);
}

// Returns exactly the length asked for or throws; a partial read is never handed out.
GWBytes GWEntropy::randomDataOfLength(size_t length)
{
    const int fd = randomDevice();
    GWBytes bytes(length);
    const ssize_t got = GWReadUpTo(fd, bytes.data(), length);
    // An end of file first is no error of the system's: it reports as 0.
    if (got != static_cast<ssize_t>(length))
        throw GWEntropyError("couldn't read /dev/random; error " + std::to_string(got < 0 ? errno : 0));
    return bytes;
}

uint64_t GWEntropy::unsignedRandom()
{
    GWBytes bytes = randomDataOfLength(sizeof(uint64_t));
    uint64_t value;
    // Copied in the machine's own byte order, which makes no difference for random bits.
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

std::string GWNewUUIDString()
{
    uuid_t uuid;
    uuid_generate(uuid);
    // 36 characters of text and the closing zero.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

std::optional<std::string> GWNullSafeStringWithUTF8String(const char* string)
{
    if (!string)
        return std::nullopt;
    std::string_view bytes(string);
    if (!GWIsValidUTF8(bytes))
        return std::nullopt;
    return std::string(bytes);
}

// Layout after base64: byte 0 is the XOR key, the low four bits of byte 1 must match the format,
// and the text follows in reverse order. The bytes 20 07 49 48 give "hi": 48 ^ 20 is 68, then 49 ^
// 20 is 69. Exactly two bytes give an empty text, not none.
std::optional<std::string> GWUnscrambleString(std::string_view scrambled)
{
    auto decoded = GWBase64Decode(scrambled);
    if (!decoded || decoded->size() < 2 || ((*decoded)[1] & 0x0F) != kScrambleFormat) {
        return std::nullopt;
    }
    uint8_t key = (*decoded)[0];
    std::string plain;
    plain.reserve(decoded->size() - 2);
    // Counting i one above the index keeps the unsigned counter from wrapping and stops before the
    // two leading bytes.
    for (size_t i = decoded->size(); i > 2; --i) {
        plain.push_back(static_cast<char>((*decoded)[i - 1] ^ key));
    }
    return plain;
}

// Returns a pointer that the cache owns: callers must not free it. It stays valid after the lock
// is released because entries are never removed or replaced, a rule any change to the cache must
// keep. Equal texts share one entry, whatever their address.
const char* GWUnscrambleCString(const char* scrambled)
{
    if (!scrambled) {
        return nullptr;
    }
    using Cache = std::map<std::string, std::unique_ptr<std::string>, std::less<>>;
    static gw_once_t once;
    static std::mutex* mutex;
    static Cache* cache;
    gw_once_f(&once, [] {
        // Created with new and never deleted, so both can still be used while static objects are
        // destroyed at exit.
        mutex = new std::mutex;
        cache = new Cache;
    });
    std::lock_guard<std::mutex> lock(*mutex);
    if (auto it = cache->find(std::string_view(scrambled)); it != cache->end()) {
        return it->second ? it->second->c_str() : nullptr;
    }
    auto plain = GWUnscrambleString(scrambled);
    // The entry is made even if unscrambling failed. Its null pointer records the failure, and the
    // look-up above then answers null without decoding again.
    auto& slot = (*cache)[scrambled];
    if (plain) {
        slot = std::make_unique<std::string>(std::move(*plain));
    }
    return slot ? slot->c_str() : nullptr;
}
