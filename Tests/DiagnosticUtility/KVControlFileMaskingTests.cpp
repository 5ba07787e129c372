// Secrets in raw CUPS job control files: masked in place, octet for octet,
// by the masking itself and by the leak check over a staged folder, which
// drops only what the masking cannot reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "GWPlist.h"
#include "KVCollectionManifest.h"
#include "KVControlFileMasking.h"
#include "KVIPPPacketDecoding.h"
#include "KVGatheringRun.h"
#include "KVLeakCheck.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

const std::string kSecret = "Sup3rS3cret";

std::string u16(size_t n)
{
    return {static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

std::string attribute(uint8_t tag, const std::string& name, const std::string& value)
{
    return std::string(1, static_cast<char>(tag)) + u16(name.size()) + name + u16(value.size()) + value;
}

// The octets of a name with language.
std::string withLanguage(const std::string& language, const std::string& text)
{
    return u16(language.size()) + language + u16(text.size()) + text;
}

// A control file as CUPS writes one: the two required operation attributes,
// then the job group's attributes as given (already encoded).
std::string controlFile(const std::string& jobAttributes)
{
    return std::string("\x02\x00\x00\x00\x00\x00\x00\x01", 8) + "\x01" + attribute(0x47, "attributes-charset", "utf-8") +
           attribute(0x48, "attributes-natural-language", "en") + "\x02" + jobAttributes + "\x03";
}

// The text with every occurrence of the secret as asterisks.
std::string withSecretMasked(std::string text)
{
    for (size_t at; (at = text.find(kSecret)) != std::string::npos;) {
        text.replace(at, kSecret.size(), std::string(kSecret.size(), '*'));
    }
    return text;
}

}  // namespace

TEST(KVControlFileMasking, MasksWhatDescriptionsMaskAndKeepsTheMessage)
{
    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEv" + kSecret + "\n-----END PRIVATE KEY-----";
    struct Case {
        const char* name;
        std::string attributes;
        std::string masked;  // the job attributes once masked; empty: withSecretMasked of them
        std::vector<std::string> findings;
    } cases[] = {
        {"a password as octets", attribute(0x30, "job-password", kSecret), "", {"job-password value"}},
        {"a password under a name in capitals", attribute(0x41, "Document-Password", kSecret), "",
         {"document-password value"}},
        {"a single auth-info value", attribute(0x41, "auth-info", kSecret), "", {"auth-info value"}},
        {"the last of three auth-info values",
         attribute(0x41, "auth-info", "DOMAIN") + attribute(0x41, "", "bob") + attribute(0x41, "", kSecret), "",
         {"auth-info value"}},
        {"a URI's password, its user and host kept",
         attribute(0x45, "job-printer-uri", "ipp://alice:" + kSecret + "@printhost/ipp/print"), "",
         {"password URI"}},
        {"a password in a name, its language kept",
         attribute(0x36, "job-name", withLanguage("en", "Notes job-password=" + kSecret)), "",
         {"job-password value"}},
        {"a member of a collection",
         attribute(0x34, "job-presets", "") + attribute(0x4A, "", "job-password") + attribute(0x30, "", kSecret) +
             attribute(0x37, "", ""),
         "", {"job-password value"}},
        // Its "[removed]" would change the value's length: all of it goes.
        {"a private key block in a value", attribute(0x41, "job-message-from-operator", key),
         attribute(0x41, "job-message-from-operator", std::string(key.size(), '*')), {"private key"}},
        // Its masking happens to keep the length, but would keep the BEGIN
        // line, to be found again.
        {"a private key block cut short in a value",
         attribute(0x41, "job-message-from-operator", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----"),
         attribute(0x41, "job-message-from-operator", std::string(38, '*')), {"private key"}},
        {"a password already masked", attribute(0x30, "job-password", "****"), attribute(0x30, "job-password", "****"),
         {}},
        {"names that only begin like a secret",
         attribute(0x44, "auth-info-required", "username") + attribute(0x44, "job-password-encryption", "none"),
         attribute(0x44, "auth-info-required", "username") + attribute(0x44, "job-password-encryption", "none"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = controlFile(c.attributes);
        std::string message = original;
        const auto masking = KVControlFileMasking::maskSecrets(message);
        EXPECT_EQ(masking.findings, c.findings);
        EXPECT_TRUE(masking.intact);
        EXPECT_EQ(masking.decodedLength, original.size());
        EXPECT_TRUE(message == (c.masked.empty() ? withSecretMasked(original) : controlFile(c.masked)));
        KVIPPError error = -1;
        auto before = KVIPPPacketDecoding::packetWithDataRepresentation(original, true, &error);
        auto after = KVIPPPacketDecoding::packetWithDataRepresentation(message, true, &error);
        EXPECT_EQ(error, kIPPErrorNone);
        EXPECT_EQ(after->allKeys(), before->allKeys());
        // Masked again, nothing more is found.
        EXPECT_TRUE(KVControlFileMasking::maskSecrets(message).findings.empty());
    }
}

TEST(KVLeakCheckFiles, ControlFilesAreMaskedInPlaceOrDroppedWhereMaskingCannotReach)
{
    const char* const kMasked = "masked";
    const char* const kDropped = "dropped";
    struct Case {
        std::string name;
        std::string contents;
        std::vector<std::string> findings;
        const char* action;  // none: left as it is
        std::string masked;  // what a masked file holds; empty: withSecretMasked of its contents
    } cases[] = {
        {"c00031", controlFile(attribute(0x30, "job-password", kSecret) + attribute(0x41, "auth-info", "bob") +
                               attribute(0x41, "", kSecret)),
         {"job-password value", "auth-info value"}, kMasked, {}},
        {"c00032", controlFile(attribute(0x42, "job-name", "Quarterly report")), {}, nullptr, {}},
        // A key block split over two values: the value that begins it and
        // the one that ends it are each masked whole.
        {"c00033",
         controlFile(attribute(0x41, "job-message-from-operator", "-----BEGIN PRIVATE KEY-----\n" + kSecret) +
                     attribute(0x41, "job-name", kSecret + "\n-----END PRIVATE KEY-----")),
         {"private key"}, kMasked,
         controlFile(attribute(0x41, "job-message-from-operator", std::string(28 + kSecret.size(), '*')) +
                     attribute(0x41, "job-name", std::string(kSecret.size() + 26, '*')))},
        // Past an integer of two octets nothing decodes.
        {"c00034",
         controlFile(attribute(0x21, "copies", std::string("\0\x02", 2)) + attribute(0x30, "job-password", kSecret)),
         {"a private key or an encoded password"}, kDropped, {}},
        // In an attribute's name, outside every value.
        {"c00035", controlFile(attribute(0x44, "job-password=" + kSecret, "none")),
         {"binary data holding: job-password value"}, kDropped, {}},
    };
    KVTemporaryFolder folder("kvctlmask-");
    const auto date = fs::file_time_type::clock::now() - std::chrono::hours(30);
    std::vector<std::vector<std::string>> expectedLeaks;
    for (const auto& c : cases) {
        const std::string relative = "Logs/Metadata/Office/" + c.name;
        fs::last_write_time(folder.write(relative, c.contents), date);
        for (const auto& finding : c.findings) {
            expectedLeaks.push_back({relative, finding, c.action});
        }
    }
    std::sort(expectedLeaks.begin(), expectedLeaks.end());

    KVCollectionManifest manifest;
    KVLeakCheck(manifest).checkFolder(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder / ("Logs/Metadata/Office/" + c.name);
        if (c.action == kDropped) {
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        EXPECT_TRUE(KVReadFile(path) == (c.masked.empty() ? withSecretMasked(c.contents) : c.masked));
        EXPECT_EQ(fs::last_write_time(path), date);
    }
    auto written = GWPlist::fromData(manifest.xmlDataForFolder(folder.path()));
    ASSERT_TRUE(written);
    EXPECT_EQ(KVManifestLeaks(*written), expectedLeaks);
}
