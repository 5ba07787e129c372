#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using GWBytes = std::vector<uint8_t>;

// Every function here takes its bytes as a pointer and a length, with
// overloads for a byte string and for the bytes of a text. None of them
// raises except GWEntropy.

// Lowercase hexadecimal, two digits per byte, high nibble first. None for no
// bytes.
std::optional<std::string> GWHexEncode(const void* bytes, size_t length);
inline std::optional<std::string> GWHexEncode(std::string_view bytes) { return GWHexEncode(bytes.data(), bytes.size()); }
inline std::optional<std::string> GWHexEncode(const GWBytes& bytes) { return GWHexEncode(bytes.data(), bytes.size()); }

// Hexadecimal digits of either case after an optional "0x" or "0X"; an odd
// count makes the first digit a byte of its own. None for an empty text or
// any other character.
std::optional<GWBytes> GWHexDecode(std::string_view text);

// Standard-alphabet Base64 (RFC 4648) with "=" padding and no line breaks.
// None for no bytes.
std::optional<std::string> GWBase64Encode(const void* bytes, size_t length);
inline std::optional<std::string> GWBase64Encode(std::string_view bytes) { return GWBase64Encode(bytes.data(), bytes.size()); }
inline std::optional<std::string> GWBase64Encode(const GWBytes& bytes) { return GWBase64Encode(bytes.data(), bytes.size()); }

// Standard-alphabet Base64 (RFC 4648), decoded leniently: trailing "=" are
// dropped, a short last group counts its missing characters as "A", and
// characters outside the alphabet are not rejected but give wrong bytes, so
// callers pass clean input. None for an empty text.
std::optional<GWBytes> GWBase64Decode(std::string_view text);

// Message digests: MD5 (RFC 1321, 16 bytes), SHA-1 (20), SHA-256 (32) and
// SHA-512 (64) (FIPS 180-4).
GWBytes GWDigestMD5(const void* bytes, size_t length);
inline GWBytes GWDigestMD5(std::string_view bytes) { return GWDigestMD5(bytes.data(), bytes.size()); }
inline GWBytes GWDigestMD5(const GWBytes& bytes) { return GWDigestMD5(bytes.data(), bytes.size()); }
GWBytes GWDigestSHA1(const void* bytes, size_t length);
inline GWBytes GWDigestSHA1(std::string_view bytes) { return GWDigestSHA1(bytes.data(), bytes.size()); }
inline GWBytes GWDigestSHA1(const GWBytes& bytes) { return GWDigestSHA1(bytes.data(), bytes.size()); }
GWBytes GWDigestSHA256(const void* bytes, size_t length);
inline GWBytes GWDigestSHA256(std::string_view bytes) { return GWDigestSHA256(bytes.data(), bytes.size()); }
inline GWBytes GWDigestSHA256(const GWBytes& bytes) { return GWDigestSHA256(bytes.data(), bytes.size()); }
// SHA-256 of everything read from the descriptor from its current offset to
// its end, read in bounded pieces so that a file of any size fits; none when
// a read fails, or when `stop`, asked between the pieces, says so.
std::optional<GWBytes> GWDigestSHA256OfFileDescriptor(int fd, bool (*stop)() = nullptr);
GWBytes GWDigestSHA512(const void* bytes, size_t length);
inline GWBytes GWDigestSHA512(std::string_view bytes) { return GWDigestSHA512(bytes.data(), bytes.size()); }
inline GWBytes GWDigestSHA512(const GWBytes& bytes) { return GWDigestSHA512(bytes.data(), bytes.size()); }

// Keyed digests (RFC 2104) of the bytes under the key: HMAC-SHA-1 (20 bytes)
// and HMAC-SHA-256 (32 bytes).
GWBytes GWHmacSHA1WithKey(const void* bytes, size_t length, const void* key, size_t keyLength);
inline GWBytes GWHmacSHA1WithKey(std::string_view bytes, std::string_view key)
{
    return GWHmacSHA1WithKey(bytes.data(), bytes.size(), key.data(), key.size());
}
inline GWBytes GWHmacSHA1WithKey(const GWBytes& bytes, const GWBytes& key)
{
    return GWHmacSHA1WithKey(bytes.data(), bytes.size(), key.data(), key.size());
}
GWBytes GWHmacSHA256WithKey(const void* bytes, size_t length, const void* key, size_t keyLength);
inline GWBytes GWHmacSHA256WithKey(std::string_view bytes, std::string_view key)
{
    return GWHmacSHA256WithKey(bytes.data(), bytes.size(), key.data(), key.size());
}
inline GWBytes GWHmacSHA256WithKey(const GWBytes& bytes, const GWBytes& key)
{
    return GWHmacSHA256WithKey(bytes.data(), bytes.size(), key.data(), key.size());
}

// In-memory compression at zlib's default level into a gzip (RFC 1952), zlib
// (RFC 1950) or raw deflate (RFC 1951) stream. None for no bytes or when
// zlib fails.
std::optional<GWBytes> GWGzipEncode(const void* bytes, size_t length);
inline std::optional<GWBytes> GWGzipEncode(std::string_view bytes) { return GWGzipEncode(bytes.data(), bytes.size()); }
inline std::optional<GWBytes> GWGzipEncode(const GWBytes& bytes) { return GWGzipEncode(bytes.data(), bytes.size()); }
std::optional<GWBytes> GWZlibEncode(const void* bytes, size_t length);
inline std::optional<GWBytes> GWZlibEncode(std::string_view bytes) { return GWZlibEncode(bytes.data(), bytes.size()); }
inline std::optional<GWBytes> GWZlibEncode(const GWBytes& bytes) { return GWZlibEncode(bytes.data(), bytes.size()); }
std::optional<GWBytes> GWDeflateEncode(const void* bytes, size_t length);
inline std::optional<GWBytes> GWDeflateEncode(std::string_view bytes) { return GWDeflateEncode(bytes.data(), bytes.size()); }
inline std::optional<GWBytes> GWDeflateEncode(const GWBytes& bytes) { return GWDeflateEncode(bytes.data(), bytes.size()); }

// Decompression of one gzip or zlib stream, told apart by its header (the two
// names do the same), or of one raw deflate stream. A gzip trailer's size is
// used as a hint for the output buffer only. None for no bytes, a damaged
// stream or one that ends early.
std::optional<GWBytes> GWGzipDecode(const void* bytes, size_t length);
inline std::optional<GWBytes> GWGzipDecode(const GWBytes& bytes) { return GWGzipDecode(bytes.data(), bytes.size()); }
std::optional<GWBytes> GWZlibDecode(const void* bytes, size_t length);
inline std::optional<GWBytes> GWZlibDecode(const GWBytes& bytes) { return GWZlibDecode(bytes.data(), bytes.size()); }
std::optional<GWBytes> GWDeflateDecode(const void* bytes, size_t length);
inline std::optional<GWBytes> GWDeflateDecode(const GWBytes& bytes) { return GWDeflateDecode(bytes.data(), bytes.size()); }

// Raised by GWEntropy when the random device cannot be opened or read; its
// name is "GWEntropy", what() the reason.
class GWEntropyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static constexpr const char* name() { return "GWEntropy"; }
};

// Random bytes from /dev/random, opened once and kept open for the life of
// the process. Reads may run on several threads at once.
class GWEntropy {
public:
    static GWBytes randomDataOfLength(size_t length);
    // 8 random bytes in the machine's byte order.
    static uint64_t unsignedRandom();
};

// A new random UUID in the usual text form: upper-case hexadecimal groups of
// 8, 4, 4, 4 and 12 digits joined by hyphens.
std::string GWNewUUIDString();

// None for a null pointer or bytes that are not UTF-8; else the text.
std::optional<std::string> GWNullSafeStringWithUTF8String(const char* string);

// The few names the program keeps out of plain sight are stored as Base64 of
// a key byte, a format byte and the text reversed and XORed with the key.
// None when the stored value is too short or not in that format.
std::optional<std::string> GWUnscrambleString(std::string_view scrambled);
// The same, kept for the life of the process: repeated calls with one stored
// value return the same pointer. Null where GWUnscrambleString gives none.
const char* GWUnscrambleCString(const char* scrambled);
