#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using GWBytes = std::vector<uint8_t>;

// Standard-alphabet Base64 (RFC 4648), decoded leniently: trailing "=" are
// dropped, a short last group counts its missing characters as "A", and
// characters outside the alphabet are not rejected but give wrong bytes, so
// callers pass clean input. None for an empty text.
std::optional<GWBytes> GWBase64Decode(std::string_view text);

// MD5 (RFC 1321), 16 bytes.
GWBytes GWDigestMD5(const void* bytes, size_t length);
inline GWBytes GWDigestMD5(std::string_view bytes) { return GWDigestMD5(bytes.data(), bytes.size()); }
inline GWBytes GWDigestMD5(const GWBytes& bytes) { return GWDigestMD5(bytes.data(), bytes.size()); }

// The few names the program keeps out of plain sight are stored as Base64 of
// a key byte, a format byte and the text reversed and XORed with the key.
// None when the stored value is too short or not in that format.
std::optional<std::string> GWUnscrambleString(std::string_view scrambled);
// The same, kept for the life of the process: repeated calls with one stored
// value return the same pointer. Null where GWUnscrambleString gives none.
const char* GWUnscrambleCString(const char* scrambled);
