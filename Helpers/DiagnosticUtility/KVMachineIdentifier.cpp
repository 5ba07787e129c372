/*
 * Derives a 16-byte identifier from a network hardware address read out of the device registry.
 * The names needed for the lookup are held as scrambled text and are unscrambled when a
 * computation starts. computeIdentifier opens the library, walks the matching entries and hands
 * each address it reads to the derivation, which shuffles, sums and hashes it. The parameterless
 * entry point wraps this in a one-time computation with a static result, while the other two do
 * their work afresh on every call.
 */
#include "KVMachineIdentifier.h"

#include <algorithm>

#include "GWDataEncoding.h"
#include "GWDeviceRegistry.h"
#include "GWOnce.h"

namespace {

// The registry library, its entry points in GWDeviceRegistry's order, and the
// entry kind, plane and property that lead to a hardware address.
constexpr const char* kRegistryLibrary = "WqdrdDUpdCw/Pi84MzY=";
constexpr const char* kRegistryEntryPoints[] = {
    "WqctPzQFLD8+Lw==",
    "Wqc8Pyg0LwUsPz4v",
    "WqctPzQFPy47KD83LzQ/BSw/Pi8=",
    "Wqc3Py4pIyk4LykFMjkuOzcFPj47BT8uOyg/Ny80PwUsPz4v",
    "WqcpPzkzLD8+BTQ7OSkFPy47KD83LzQ/BSw/Pi8=",
    "WqcjKC40PwUuKTM2BS4/PQU/LjsoPzcvND8FLD8+Lw==",
    "Wqc8Pyg0LwU/LjsoPzcvND8FLD8+Lw==",
    "WqcuIj80BS4/PQUjKC40PwUuKTM2BSw/Pi8=",
    "Wqc/Nzs0BS4/PQUjKC40PwUuKTM2BSw/Pi8=",
    "WqcyLjsqKSMpBTc1KDwFLT80BT85Myw/PgUsPz4v",
    "WqcyLjsqKSMpBS4/PQU/OTMsPz4FLD8+Lw==",
    "Wqc/LzY7LAUoLi47KSMpBS4/PQU/OTMsPz4FLD8+Lw==",
    "Wqc8Pyg0LwU/OTMsPz4FLD8+Lw==",
};
constexpr const char* kRegistryKind = "WqcuPzQ=";
constexpr const char* kRegistryPlane = "Wqc/OTMsPz4=";
constexpr const char* kRegistryProperty = "WqcpKT8oPj47";

// Guards only the number of names. Their order has to be kept by hand, because the list is passed
// on by position.
static_assert(std::size(kRegistryEntryPoints) == GWDeviceRegistry::kEntryPointCount);

// The block arrangement, the checksum condition and the repeat rule. Stored
// identifiers are compared across versions: never change these.
constexpr size_t kBlockOrder[8] = {2, 0, 5, 3, 1, 4, 0, 3};
constexpr unsigned kChecksumMatch = 0x5A;
constexpr unsigned kRepeatModulus = 16;

std::vector<uint8_t> computeIdentifier(const std::string& library)
{
    std::vector<uint8_t> identifier(16, 0);
    std::vector<std::string> entryPoints;
    for (const char* stored : kRegistryEntryPoints) {
        // A name that cannot be unscrambled still takes its slot as an empty string, so the later
        // names keep their positions.
        entryPoints.push_back(GWUnscrambleString(stored).value_or(""));
    }
    auto registry = GWDeviceRegistry::open(library, entryPoints);
    if (!registry) {
        return identifier;
    }
    const char* kind = GWUnscrambleCString(kRegistryKind);
    const char* plane = GWUnscrambleCString(kRegistryPlane);
    const char* property = GWUnscrambleCString(kRegistryProperty);

    auto port = registry->defaultPort();
    if (!port) {
        return identifier;
    }
    auto iterator = registry->matchingEntries(port, registry->matchingDescription(port, kind));
    if (!iterator) {
        return identifier;
    }
    while (auto entry = registry->nextEntry(iterator)) {
        auto parent = registry->parentEntry(entry, plane);
        if (!parent) {
            continue;
        }
        std::array<uint8_t, 6> address{};
        // Reset for each entry because readProperty is given a pointer to it and could change it.
        size_t size = address.size();
        if (registry->readProperty(parent, property, address.data(), &size) == 0) {
            // Overwrites the result of any earlier entry, so the last readable address wins.
            // Entries that are skipped or fail to read leave the earlier result in place.
            identifier = KVMachineIdentifierFromHardwareAddress(address);
        }
    }
    return identifier;
}

}  // namespace

std::vector<uint8_t> KVMachineIdentifierFromHardwareAddress(const std::array<uint8_t, 6>& address)
{
    uint8_t block[8];
    unsigned sum = 0;
    for (size_t i = 0; i < 8; ++i) {
        // Indexes 0 and 3 occur twice, which stretches six bytes to eight. 00:11:22:33:44:55
        // becomes 22 00 55 33 11 44 00 33, with a sum of 306.
        block[i] = address[kBlockOrder[i]];
        sum += block[i];
    }
    std::vector<uint8_t> value = GWDigestMD5(block, sizeof block);
    if (sum % 256 != kChecksumMatch) {
        // For the sum 306, 306 % 256 is 50 and not 0x5A (90), so the digest is hashed 1 + 306 % 16
        // = 3 more times. The count runs from 1 to 16.
        unsigned repeats = 1 + sum % kRepeatModulus;
        for (unsigned i = 0; i < repeats; ++i) {
            value = GWDigestMD5(value);
        }
    }
    return value;
}

std::vector<uint8_t> KVMachineIdentifierFromRegistryLibrary(const std::string& library)
{
    return computeIdentifier(library);
}

std::vector<uint8_t> KVMachineIdentifier()
{
    static gw_once_t once;
    static std::array<uint8_t, 16> identifier;
    gw_once_f(&once, [] {
        // If the name cannot be unscrambled, the static array stays zero, and that outcome is kept
        // too: later calls do not try again.
        if (const char* library = GWUnscrambleCString(kRegistryLibrary)) {
            auto computed = computeIdentifier(library);
            std::copy(computed.begin(), computed.end(), identifier.begin());
        }
    });
    return std::vector<uint8_t>(identifier.begin(), identifier.end());
}
