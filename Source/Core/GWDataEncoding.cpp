#include "GWDataEncoding.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/evp.h>

#include "GWOnce.h"

namespace {

// Low four bits of a scrambled value's second byte.
constexpr uint8_t kScrambleFormat = 0x7;

const std::array<uint8_t, 256>& base64ReverseTable()
{
    static gw_once_t once;
    static std::array<uint8_t, 256> table;
    gw_once_f(&once, [] {
        table.fill(255);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (uint8_t i = 0; i < 64; ++i) {
            table[static_cast<unsigned char>(alphabet[i])] = i;
        }
    });
    return table;
}

}  // namespace

std::optional<GWBytes> GWBase64Decode(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    size_t length = text.size();
    while (length > 0 && text[length - 1] == '=') {
        --length;
    }
    size_t outputLength = length * 3 / 4;
    GWBytes output;
    output.reserve(outputLength);
    const auto& table = base64ReverseTable();
    for (size_t i = 0; i < length && output.size() < outputLength; i += 4) {
        auto value = [&](size_t k) -> unsigned {
            return i + k < length ? table[static_cast<unsigned char>(text[i + k])] : 0u;
        };
        unsigned p = value(0), q = value(1), r = value(2), s = value(3);
        uint8_t bytes[3] = {static_cast<uint8_t>(p * 4 + q / 16), static_cast<uint8_t>(q * 16 + r / 4),
                            static_cast<uint8_t>(r * 64 + s)};
        for (uint8_t byte : bytes) {
            if (output.size() < outputLength) {
                output.push_back(byte);
            }
        }
    }
    return output;
}

GWBytes GWDigestMD5(const void* bytes, size_t length)
{
    GWBytes digest(16);
    unsigned int size = 0;
    EVP_Digest(bytes, length, digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

std::optional<std::string> GWUnscrambleString(std::string_view scrambled)
{
    auto decoded = GWBase64Decode(scrambled);
    if (!decoded || decoded->size() < 2 || ((*decoded)[1] & 0x0F) != kScrambleFormat) {
        return std::nullopt;
    }
    uint8_t key = (*decoded)[0];
    std::string plain;
    plain.reserve(decoded->size() - 2);
    for (size_t i = decoded->size(); i > 2; --i) {
        plain.push_back(static_cast<char>((*decoded)[i - 1] ^ key));
    }
    return plain;
}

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
        mutex = new std::mutex;
        cache = new Cache;
    });
    std::lock_guard<std::mutex> lock(*mutex);
    if (auto it = cache->find(std::string_view(scrambled)); it != cache->end()) {
        return it->second ? it->second->c_str() : nullptr;
    }
    auto plain = GWUnscrambleString(scrambled);
    auto& slot = (*cache)[scrambled];
    if (plain) {
        slot = std::make_unique<std::string>(std::move(*plain));
    }
    return slot ? slot->c_str() : nullptr;
}
