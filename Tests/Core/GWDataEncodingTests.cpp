/*
 * Checks the encoders, digests, compression formats and random sources declared in
 * GWDataEncoding.h. Expected values come from outside the tested code where possible: published
 * vectors, the sha256sum tool, a stream written by gzip. Elsewhere an encoder and its decoder are
 * run against each other. Small helpers build repeatable inputs and turn byte results into
 * comparable text, and tables of cases are walked in loops whose messages name the failing case.
 * Many of the functions return an optional in which none (input refused) and a present but empty
 * value are different answers, and the tests tell the two apart. The tests keep no variables in
 * common, so each can run alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "GWDataEncoding.h"
#include "GWDescriptorIO.h"
#include "KVTestFiles.h"

namespace {

// Kept separate from GWHexEncode so that the encoder can be checked against it. Empty input gives
// an empty string here, where GWHexEncode gives none.
std::string hex(const GWBytes& bytes)
{
    std::string text;
    // Two digits and the terminating NUL that snprintf writes.
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// Built from a range, so NUL bytes inside the data survive.
std::string text(const GWBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

GWBytes bytesOf(std::string_view text) { return GWBytes(text.begin(), text.end()); }

GWBytes repeated(uint8_t byte, size_t count) { return GWBytes(count, byte); }

// Deterministic bytes that do not compress.
GWBytes noise(size_t count, uint32_t seed = 1)
{
    // The same count and seed give the same bytes on each run, so a failure can be repeated.
    GWBytes bytes(count);
    for (auto& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined and part of the generator.
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after very short
        // periods.
        byte = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

// Log-like text: compresses several times, as the archive's logs do.
GWBytes logText(size_t lines)
{
    std::string text;
    for (size_t i = 0; i < lines; ++i)
        text += "2026-12-18 19:" + std::to_string(10 + i % 50) + ":03.123 INFO job " + std::to_string(i * 7919 % 100003)
                + " printed on Office Laser (" + std::to_string(i % 13) + " pages)\n";
    return bytesOf(text);
}

}  // namespace

TEST(GWDataEncoding, Base64DecodesLeniently)
{
    struct Case {
        const char* input;
        // A std::string rather than a C string, because one expected value starts with a NUL byte
        // and needs its explicit length of 3.
        std::string expected;
    } cases[] = {
        {"YWJj", "abc"}, {"YWI=", "ab"},  {"YWI", "ab"},   {"YQ==", "a"}, {"YQ", "a"},
        {"=", ""},       {"Y", ""},       {"YWJjZA==", "abcd"},
        {"AP8Q", std::string("\x00\xff\x10", 3)},
    };
    // Padding may be missing, and bits that do not fill a byte are dropped: "YWI" carries 18 bits,
    // which give two bytes and leave 2 over. "Y" has only 6 bits, so the result is present but
    // empty.
    for (const auto& c : cases) {
        auto decoded = GWBase64Decode(c.input);
        ASSERT_TRUE(decoded) << c.input;
        EXPECT_EQ(text(*decoded), c.expected) << c.input;
    }
    // No text at all is refused, unlike "=" above, which decodes to zero bytes.
    EXPECT_FALSE(GWBase64Decode(""));
    // Characters outside the alphabet are not rejected.
    EXPECT_TRUE(GWBase64Decode("Y W="));
}

TEST(GWDataEncoding, MD5MatchesTheRFC1321Vectors)
{
    EXPECT_EQ(hex(GWDigestMD5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(GWDigestMD5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // 80 bytes do not fit one 64-byte block, so this vector also covers carrying the state from
    // one block to the next.
    EXPECT_EQ(hex(GWDigestMD5("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(GWDataEncoding, UnscramblesStoredNames)
{
    EXPECT_EQ(GWUnscrambleString("WqdrdDUpdCw/Pi84MzY="), "libudev.so.1");
    EXPECT_EQ(GWUnscrambleString("WqcuPzQ="), "net");
    // Just the key and format bytes: an empty name.
    EXPECT_EQ(GWUnscrambleString("Wqc="), "");

    const char* rejected[] = {
        "",
        "Wg==",          // one byte
        "WqAuPzQ=",      // format nibble 0
        "WqguPzQ=",      // format nibble 8
    };
    // Both variants must refuse the same inputs, one with an empty optional and the other with a
    // null pointer.
    for (const char* stored : rejected) {
        EXPECT_FALSE(GWUnscrambleString(stored)) << stored;
        EXPECT_EQ(GWUnscrambleCString(stored), nullptr) << stored;
    }

    const char* first = GWUnscrambleCString("WqcpKT8oPj47");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "address");
    // The argument is a temporary copy at another address, yet the very same pointer must come
    // back: the result depends on the text, not on where it is stored, and does not point into the
    // argument. EXPECT_EQ compares the addresses here, EXPECT_STREQ above the characters.
    EXPECT_EQ(GWUnscrambleCString(std::string("WqcpKT8oPj47").c_str()), first);
    EXPECT_EQ(GWUnscrambleCString(nullptr), nullptr);
}

TEST(GWDataEncoding, HexEncodesLowercasePairsAndDecodesEitherCaseWithOptionalPrefix)
{
    EXPECT_EQ(GWHexEncode(GWBytes{0x00, 0xff, 0x10}), "00ff10");
    // Empty input has no encoding: the result is none, not an empty string.
    EXPECT_FALSE(GWHexEncode(GWBytes{}));

    struct Case {
        const char* input;
        std::optional<std::string> expected;  // as hex, none for a rejected text
    } cases[] = {
        {"0x0ABC", "0abc"}, {"0X0abc", "0abc"}, {"abc", "0abc"},   {"00ff10", "00ff10"}, {"F", "0f"},
        {"0x", ""},         {"0xZZ", {}},       {"abg", {}},       {"12 34", {}},        {"0x0x12", {}},
        {"x12", {}},        {"\xc3\xa9", {}},   {"12\n", {}},      {"1:", {}},           {"", {}},
    };
    // An odd number of digits is read as if a zero stood in front, so "abc" becomes 0a bc. A bare
    // "0x" is present but empty while "" is refused, and a second prefix, a space or a trailing
    // newline is refused too. The colon is tried because it directly follows '9' in ASCII.
    for (const auto& c : cases) {
        auto decoded = GWHexDecode(c.input);
        // Comparing presence first, with an ASSERT, makes it valid to dereference both optionals
        // below.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << c.input;
        if (decoded) {
            EXPECT_EQ(hex(*decoded), *c.expected) << c.input;
        }
    }

    // Each byte value once, giving 512 digits, so that every digit pair is covered in both
    // directions.
    GWBytes every(256);
    for (int i = 0; i < 256; ++i)
        every[i] = static_cast<uint8_t>(i);
    auto encoded = GWHexEncode(every);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, hex(every));
    EXPECT_EQ(GWHexDecode(*encoded), every);
    std::string upper = *encoded;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The prefix is added after the upper-casing, so this covers upper-case digits together with
    // "0X".
    EXPECT_EQ(GWHexDecode("0X" + upper), every);
    // One foreign character anywhere in a long text, in either half of a pair
    // and in the bulk part or the tail, rejects the whole text.
    for (size_t at : {0, 1, 6, 7, 8, 255, 256, 510, 511}) {
        // 'g' and 'G' come right after the valid letters. The NUL must count as a foreign
        // character rather than end the text, and '\xff' is negative where char is signed.
        for (char foreign : {'g', 'G', ' ', '\0', '\xff'}) {
            std::string text = *encoded;
            text[at] = foreign;
            // The foreign character is printed as a number, since some of them would be invisible
            // in the message.
            EXPECT_FALSE(GWHexDecode(text)) << "at " << at << " " << int(foreign);
        }
    }
}

TEST(GWDataEncoding, Base64EncodesTheRFC4648VectorsAndRoundTripsEveryLength)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"ab", "YWI="},         {"abc", "YWJj"},
    };
    for (const auto& [plain, encoded] : vectors)
        EXPECT_EQ(GWBase64Encode(plain), encoded) << plain;
    // The 24 bits split into the values 62, 63, 62, 63, so both non-alphanumeric characters of the
    // standard alphabet appear, and no padding.
    EXPECT_EQ(GWBase64Encode(GWBytes{0xfb, 0xff, 0xbf}), "+/+/");
    EXPECT_FALSE(GWBase64Encode(GWBytes{}));

    // Covers all three remainders modulo 3, hence each padding length, on short and longer inputs.
    for (size_t length = 1; length <= 200; ++length) {
        GWBytes input = noise(length, static_cast<uint32_t>(length));
        auto encoded = GWBase64Encode(input);
        ASSERT_TRUE(encoded);
        // Every started group of three bytes gives four characters: 1 byte gives 4, 4 bytes give
        // 8, 200 bytes give 268. Inserted line breaks would fail here.
        EXPECT_EQ(encoded->size(), 4 * ((length + 2) / 3));
        EXPECT_EQ(encoded->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(GWBase64Decode(*encoded), input) << length;
    }
}

TEST(GWDataEncoding, DigestsMatchThePublishedVectors)
{
    using Digest = GWBytes (*)(std::string_view);
    const std::string million(1000000, 'a');
    // 56 bytes long: with the padding byte and the 8-byte length it comes to 65, one more than a
    // 64-byte block, so the padding spills into a second block.
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The same edge for SHA-512, whose blocks have 128 bytes and whose length field has 16: 112 +
    // 1 + 16 = 129.
    const std::string sha512Blocks = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                                     "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    struct Case {
        const char* algorithm;
        Digest digest;
        // A reference, so that the million-byte text is shared between the rows instead of copied.
        const std::string& input;
        const char* expected;
    };
    const std::string empty, abc = "abc", letters = "abcdefghijklmnopqrstuvwxyz";
    const Case cases[] = {
        {"MD5", GWDigestMD5, letters, "c3fcd3d76192e4007dfb496cca67e13b"},
        {"MD5", GWDigestMD5, million, "7707d6ae4e027c70eea2a935c2296f21"},
        {"SHA-1", GWDigestSHA1, empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"SHA-1", GWDigestSHA1, abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-1", GWDigestSHA1, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"SHA-1", GWDigestSHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"SHA-256", GWDigestSHA256, empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"SHA-256", GWDigestSHA256, abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA-256", GWDigestSHA256, twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"SHA-256", GWDigestSHA256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"SHA-512", GWDigestSHA512, abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {"SHA-512", GWDigestSHA512, sha512Blocks,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(c.digest(c.input)), c.expected) << c.algorithm << " of " << c.input.size() << " bytes";
}

TEST(GWDataEncoding, SHA256OfAFileAgreesWithSha256sumAroundItsReadPiece)
{
    // The file is read in pieces of 1 MiB: one byte short of a piece, a
    // whole one, one byte into the next, and two whole ones.
    constexpr size_t kPiece = size_t(1) << 20;
    KVTemporaryFolder tmp("gwdigest-");
    for (size_t size : {kPiece - 1, kPiece, kPiece + 1, 2 * kPiece}) {
        const std::string contents = KVPositionalBytes(size);
        const std::string path = tmp.write("f" + std::to_string(size), contents);
        // The path goes through a shell here, hence the single quotes around it.
        FILE* sum = popen(("sha256sum '" + path + "'").c_str(), "r");
        ASSERT_NE(sum, nullptr);
        // 64 hex digits plus a NUL. The array starts zeroed and fread fills only the first 64
        // places, so the text stays terminated; the file name that follows on the line is left
        // unread.
        char expected[65] = {};
        ASSERT_EQ(std::fread(expected, 1, 64, sum), 64u);
        ASSERT_EQ(pclose(sum), 0);

        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto digest = GWDigestSHA256OfFileDescriptor(fd);
        ASSERT_TRUE(digest) << size;
        EXPECT_EQ(hex(*digest), expected) << size;
        // From the descriptor's offset on, not from the file's start.
        ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);
        digest = GWDigestSHA256OfFileDescriptor(fd);
        ASSERT_TRUE(digest) << size;
        EXPECT_EQ(*digest, GWDigestSHA256(std::string_view(contents).substr(1))) << size;
        ::close(fd);

        // A pipe hands the bytes over in short reads; the digest still
        // waits for the end rather than stopping at the first short one.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The writer needs its own thread: a pipe normally holds far less than these sizes, so
        // writing everything before reading would block for good. It also closes the write end,
        // without which the reader would never see the end of the data.
        std::thread writer([&] {
            // 4000 does not divide the piece size, so reads do not line up with it. For 1 MiB the
            // last write has 576 bytes, which the min takes care of.
            for (size_t at = 0; at < size; at += 4000)
                GWWriteAll(fds[1], contents.data() + at, std::min<size_t>(4000, size - at));
            ::close(fds[1]);
        });
        digest = GWDigestSHA256OfFileDescriptor(fds[0]);
        // Joined before the next ASSERT, which returns from the test on failure; destroying a
        // thread that is still joinable would end the whole program.
        writer.join();
        ::close(fds[0]);
        ASSERT_TRUE(digest) << size;
        EXPECT_EQ(hex(*digest), expected) << size << " through a pipe";
    }
}

TEST(GWDataEncoding, HMACsMatchTheRFC4231AndRFC2202Vectors)
{
    const GWBytes key20 = repeated(0x0b, 20), keyAA20 = repeated(0xaa, 20), dataDD = repeated(0xdd, 50);
    GWBytes key25;
    for (uint8_t i = 1; i <= 25; ++i)
        key25.push_back(i);
    const GWBytes dataCD = repeated(0xcd, 50);
    // Longer than the 64-byte block of SHA-256, so HMAC hashes the key first and uses the digest
    // in its place.
    const GWBytes longKey = repeated(0xaa, 131);
    const GWBytes hashKeyFirst = bytesOf("Test Using Larger Than Block-Size Key - Hash Key First");
    const GWBytes longData = bytesOf("This is a test using a larger than block-size key and a larger than block-size "
                                     "data. The key needs to be hashed before being used by the HMAC algorithm.");
    struct Case {
        const char* name;
        // One row binds this to a temporary. Brace initialization of an aggregate keeps that
        // temporary alive as long as the array; giving the struct a constructor would leave the
        // reference dangling.
        const GWBytes& key;
        GWBytes data;
        const char* sha256;
    } rfc4231[] = {
        {"1", key20, bytesOf("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", keyAA20, dataDD, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", key25, dataCD, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", longKey, hashKeyFirst, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", longKey, longData, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // The message comes first and the key second. Both have the same type, so the compiler would
    // not notice them swapped.
    for (const auto& c : rfc4231)
        EXPECT_EQ(hex(GWHmacSHA256WithKey(c.data, c.key)), c.sha256) << "RFC 4231 case " << c.name;

    // 80 bytes also exceed the 64-byte block of SHA-1, so this covers the hashed key for that
    // digest.
    const GWBytes key80 = repeated(0xaa, 80);
    struct Case1 {
        const char* name;
        const GWBytes& key;
        GWBytes data;
        const char* sha1;
    } rfc2202[] = {
        {"1", key20, bytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"3", keyAA20, dataDD, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"6", key80, hashKeyFirst, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : rfc2202)
        EXPECT_EQ(hex(GWHmacSHA1WithKey(c.data, c.key)), c.sha1) << "RFC 2202 case " << c.name;

    // An empty key is a key of zeros; an empty message has a digest too.
    EXPECT_EQ(GWHmacSHA256WithKey(GWBytes{}, GWBytes{}), GWHmacSHA256WithKey(GWBytes{}, GWBytes(64, 0)));
    EXPECT_EQ(GWHmacSHA1WithKey(GWBytes{}, GWBytes{}).size(), 20u);
}

TEST(GWDataEncoding, CompressionRoundTripsInEachFormatAndTheDecodersTellTheFormatsApart)
{
    struct Input {
        const char* name;
        GWBytes bytes;
    } inputs[] = {
        {"one byte", {0x2a}},
        {"log text", logText(3000)},
        {"noise", noise(200000)},  // grows a little: the bound plus 64 must hold it
        {"8 MiB of zeros", repeated(0, 8 << 20)},  // grows the output by whole MiB
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        auto gzip = GWGzipEncode(input.bytes);
        auto zlib = GWZlibEncode(input.bytes);
        auto raw = GWDeflateEncode(input.bytes);
        ASSERT_TRUE(gzip && zlib && raw);
        // The two gzip identification bytes and the number of the deflate method.
        EXPECT_EQ(hex(GWBytes(gzip->begin(), gzip->begin() + 3)), "1f8b08");
        // A zlib header read as a big-endian number must be a multiple of 31: 0x789c is 30876, or
        // 31 * 996.
        EXPECT_EQ(hex(GWBytes(zlib->begin(), zlib->begin() + 2)), "789c");

        // The gzip and the zlib decoder each accept both wrapped formats, so all four combinations
        // must give the input back.
        EXPECT_EQ(GWGzipDecode(*gzip), input.bytes);
        EXPECT_EQ(GWZlibDecode(*gzip), input.bytes);
        EXPECT_EQ(GWGzipDecode(*zlib), input.bytes);
        EXPECT_EQ(GWZlibDecode(*zlib), input.bytes);
        EXPECT_EQ(GWDeflateDecode(*raw), input.bytes);

        // Raw deflate has no header to recognize. Its decoder must refuse wrapped streams, and the
        // gzip decoder must refuse a raw one instead of guessing.
        EXPECT_FALSE(GWDeflateDecode(*zlib));
        EXPECT_FALSE(GWDeflateDecode(*gzip));
        EXPECT_FALSE(GWGzipDecode(*raw));
    }

    // A stream written by the gzip tool ("hello\n", gzip -n -9).
    const GWBytes fromTool = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd,
                              0xc9, 0xc9, 0xe7, 0x02, 0x00, 0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00};
    // Input from another encoder shows that the decoder follows the format, not merely the habits
    // of GWGzipEncode.
    EXPECT_EQ(GWGzipDecode(fromTool), bytesOf("hello\n"));
}

TEST(GWDataEncoding, DecodersRefuseEmptyDamagedAndShortStreams)
{
    // Empty input is refused by the encoders as well, so a caller with nothing to compress gets
    // none rather than a stream of zero bytes.
    EXPECT_FALSE(GWGzipEncode(GWBytes{}));
    EXPECT_FALSE(GWZlibEncode(GWBytes{}));
    EXPECT_FALSE(GWDeflateEncode(GWBytes{}));
    EXPECT_FALSE(GWGzipDecode(GWBytes{}));
    EXPECT_FALSE(GWZlibDecode(GWBytes{}));
    EXPECT_FALSE(GWDeflateDecode(GWBytes{}));

    const GWBytes plain = logText(500);
    struct Format {
        const char* name;
        std::optional<GWBytes> (*encode)(const GWBytes&);
        std::optional<GWBytes> (*decode)(const GWBytes&);
        // Whether the format ends in a checksum of the plain data, which decides how strictly
        // damage can be judged below.
        bool hasCheckValue;
    } formats[] = {
        {"gzip", GWGzipEncode, GWGzipDecode, true},
        {"zlib", GWZlibEncode, GWZlibDecode, true},
        {"deflate", GWDeflateEncode, GWDeflateDecode, false},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.name);
        auto stream = format.encode(plain);
        ASSERT_TRUE(stream);
        // Cutting 1 byte reaches only the trailer of gzip and zlib, so the compressed data is
        // whole and the check value is not. The last cut leaves a single byte.
        for (size_t cut : {size_t(1), size_t(5), stream->size() / 2, stream->size() - 1}) {
            GWBytes shortened(stream->begin(), stream->end() - static_cast<long>(cut));
            EXPECT_FALSE(format.decode(shortened)) << "cut " << cut;
        }
        GWBytes damaged = *stream;
        // XOR with a nonzero value is certain to change the byte, whatever it was.
        damaged[damaged.size() / 2] ^= 0x55;
        auto decoded = format.decode(damaged);
        // A raw stream has no check value: damage gives an error or other bytes.
        EXPECT_TRUE(!decoded || *decoded != plain);
        if (format.hasCheckValue) {
            EXPECT_FALSE(decoded);
        }
    }
}

// The size at the end of a gzip input is only a hint: here it belongs to a
// second member (the stream ends with the first) or to bytes after the
// stream, and is too small, too large or impossible.
TEST(GWDataEncoding, GzipDecodingTreatsTheTrailerSizeAsAHintOnly)
{
    const GWBytes first = logText(2000);
    auto member = GWGzipEncode(first);
    ASSERT_TRUE(member);
    struct Case {
        const char* name;
        // Appended to a complete member. Its last four bytes, read as a little-endian size, claim
        // 1 byte, three times the true size, 0 and 4294967295 in turn.
        GWBytes after;
    } cases[] = {
        {"smaller member after", *GWGzipEncode(bytesOf("x"))},
        {"larger member after", *GWGzipEncode(repeated('y', first.size() * 3))},
        {"size zero", {0, 0, 0, 0}},
        {"4 GiB claimed", {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        GWBytes input = *member;
        input.insert(input.end(), c.after.begin(), c.after.end());
        // Only the first member's contents come back; what follows it is neither decoded nor
        // treated as an error.
        EXPECT_EQ(GWGzipDecode(input), first) << c.name;
    }
}

// A trailer that claims more than the input could ever inflate to must not
// be taken as the size to allocate: with the address space limited to what
// the process has plus 256 MiB, a claim of 4 GiB still decodes.
TEST(GWDataEncoding, GzipDecodingAllocatesNoImpossibleHintedSize)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own mappings do not fit an address-space limit";
#else
    const GWBytes first = logText(2000);  // more than the first buffer holds
    GWBytes input = *GWGzipEncode(first);
    input.insert(input.end(), {0xff, 0xff, 0xff, 0xff});
    // The limit is set in a child process because it would otherwise stay in force for the tests
    // that run later.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        // The first field of statm is the total size of the address space in pages.
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        // With 2500 pages of 4096 bytes, for example, the limit is 10240000 + 268435456 =
        // 278675456 bytes, far below the claimed 4 GiB.
        rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
        rlimit bound{limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &bound) != 0)
            _exit(2);
        // The exit status carries the verdict: 0 for the right bytes, 1 for a wrong result, 2 when
        // the limit could not be set up. A failed EXPECT in the child would not reach the parent.
        // _exit also skips the exit handlers and buffered output inherited from it.
        _exit(GWGzipDecode(input) == first ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so this must hold before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(GWDataEncoding, EntropyGivesFreshBytesOnEveryThread)
{
    EXPECT_EQ(GWEntropy::randomDataOfLength(0), GWBytes{});
    EXPECT_EQ(GWEntropy::randomDataOfLength(1000).size(), 1000u);
    EXPECT_NE(GWEntropy::randomDataOfLength(32), GWEntropy::randomDataOfLength(32));

    // One list per thread, all created before the first thread starts: no lock is needed and the
    // captured references stay valid.
    std::vector<std::vector<uint64_t>> values(8);
    std::vector<std::thread> threads;
    for (auto& list : values)
        threads.emplace_back([&list] {
            for (int i = 0; i < 200; ++i)
                list.push_back(GWEntropy::unsignedRandom());
        });
    for (auto& thread : threads)
        thread.join();
    std::set<uint64_t> distinct;
    for (const auto& list : values)
        distinct.insert(list.begin(), list.end());
    // 1600 values in all. Threads whose generators started from the same state would repeat each
    // other and leave fewer; an accidental repeat among 64-bit random values is far too unlikely
    // to matter.
    EXPECT_EQ(distinct.size(), 8u * 200u);
}

TEST(GWDataEncoding, UUIDStringsHaveTheStandardFormAndDiffer)
{
    // Upper-case digits only, 36 characters with the hyphens. The shape alone is checked, not the
    // version or variant digits.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string uuid = GWNewUUIDString();
        ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(GWDataEncoding, NullSafeStringsAcceptOnlyUTF8)
{
    // A null pointer gives none, while an empty string is valid and stays an empty string.
    EXPECT_FALSE(GWNullSafeStringWithUTF8String(nullptr));
    EXPECT_EQ(GWNullSafeStringWithUTF8String(""), "");
    EXPECT_EQ(GWNullSafeStringWithUTF8String("Office Laser"), "Office Laser");
    EXPECT_EQ(GWNullSafeStringWithUTF8String("B\xc3\xbcro \xe2\x9c\x93"), "B\xc3\xbcro \xe2\x9c\x93");
    // In turn: a byte that UTF-8 never uses, a lead byte with nothing after it, an overlong form
    // of '/', an encoded surrogate, and a three-byte character cut after two bytes.
    for (const char* invalid : {"\xff", "caf\xe9", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x9c"})
        EXPECT_FALSE(GWNullSafeStringWithUTF8String(invalid)) << hex(bytesOf(invalid));
}
