/*
 * Checks what GWEnvironment and GWELFInfoPlist report about a program and its machine. Info
 * dictionaries come from an ELF section, tested with images that buildELF assembles and with
 * damaged copies of a real executable, patched at offsets landmarksOf finds. Most naming, version,
 * CPU and folder rules are tested through functions that take their inputs as arguments, so those
 * results don't depend on the host. The test that sets names, suite and main bundle changes
 * process-wide state, so it checks the unset state first.
 */
#include "GWELFInfoPlist.h"
#include "GWEnvironment.h"
#include "GWOSRelease.h"
#include "KVTestFiles.h"

#include <cstring>
#include <elf.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

// Writes value at offset byte by byte with shifts, so the result doesn't depend on the host's byte
// order. There is no bounds check: the image must already be large enough. A uint16_t of 0x0040
// becomes 40 00, or 00 40 with bigEndian set.
template <typename T>
void put(std::string& image, size_t offset, T value, bool bigEndian = false)
{
    for (size_t i = 0; i < sizeof(T); ++i) {
        size_t shift = 8 * (bigEndian ? sizeof(T) - 1 - i : i);
        image[offset + i] = static_cast<char>((static_cast<uint64_t>(value) >> shift) & 0xFF);
    }
}

// A minimal ELF image with a name table, a ".text" and an ".info_plist"
// section, in either class and byte order.
std::string buildELF(bool is64, bool bigEndian, const std::string& payload)
{
    // The length is given because the literal holds zero bytes, the first of which would end a C
    // string at once. The names start at 1, 11 and 17, the numbers used in the headers below, so
    // changing a name means new offsets and a new length.
    const std::string names = std::string("\0.shstrtab\0.text\0.info_plist\0", 29);
    const size_t headerSize = is64 ? 64 : 52;
    const size_t entrySize = is64 ? 64 : 40;
    const size_t namesOffset = headerSize;
    const size_t payloadOffset = namesOffset + names.size();
    // Rounds up to a multiple of 8. With an 83-byte payload, the 32-bit contents end at 52 + 29 +
    // 83 = 164 and the table starts at 168; the 64-bit ones end at 176, which is already a
    // multiple.
    const size_t tableOffset = (payloadOffset + payload.size() + 7) & ~size_t(7);
    // The table comes last, and the zero fill covers the padding and the header fields that are
    // not written below.
    std::string image(tableOffset + 4 * entrySize, '\0');
    std::memcpy(image.data(), "\x7f" "ELF", 4);
    image[4] = is64 ? 2 : 1;
    image[5] = bigEndian ? 2 : 1;
    image[6] = 1;
    image.replace(namesOffset, names.size(), names);
    image.replace(payloadOffset, payload.size(), payload);
    if (is64) {
        // The section table's offset, entry size, entry count and name table index sit at
        // different places in the two classes, and the offset is 8 bytes wide here but 4 in ELF32.
        put<uint64_t>(image, 0x28, tableOffset, bigEndian);
        put<uint16_t>(image, 0x3A, entrySize, bigEndian);
        put<uint16_t>(image, 0x3C, 4, bigEndian);
        put<uint16_t>(image, 0x3E, 1, bigEndian);
    } else {
        put<uint32_t>(image, 0x20, tableOffset, bigEndian);
        put<uint16_t>(image, 0x2E, entrySize, bigEndian);
        put<uint16_t>(image, 0x30, 4, bigEndian);
        put<uint16_t>(image, 0x32, 1, bigEndian);
    }
    // One host-order layout serves both classes; the loop below narrows offset and size to 32 bits
    // for ELF32. Entry 0 is the null section ELF reserves, and entry 1 is the name table that the
    // header's index points at.
    struct Header {
        uint32_t name, type;
        uint64_t offset, size;
    } headers[4] = {
        {0, 0, 0, 0},
        {1, SHT_STRTAB, namesOffset, names.size()},
        {11, SHT_PROGBITS, payloadOffset, 0},  // .text, empty
        {17, SHT_PROGBITS, payloadOffset, payload.size()},
    };
    for (size_t i = 0; i < 4; ++i) {
        size_t base = tableOffset + i * entrySize;
        put<uint32_t>(image, base + 0, headers[i].name, bigEndian);
        put<uint32_t>(image, base + 4, headers[i].type, bigEndian);
        if (is64) {
            put<uint64_t>(image, base + 24, headers[i].offset, bigEndian);
            put<uint64_t>(image, base + 32, headers[i].size, bigEndian);
        } else {
            put<uint32_t>(image, base + 16, headers[i].offset, bigEndian);
            put<uint32_t>(image, base + 20, headers[i].size, bigEndian);
        }
    }
    return image;
}

// Where the built executable keeps its section headers and its info section.
struct ELFLandmarks {
    size_t tableOffset;
    size_t entrySize;
    size_t infoHeader;  // offset of the .info_plist section header
};

// Walks the section headers and compares each name through the name table. It reads ELF64
// structures in host byte order without range checks, so the image has to be a sound 64-bit
// executable of the host's kind. A failed search records a test failure and returns zeros, which
// the caller has to test for.
ELFLandmarks landmarksOf(const std::string& image)
{
    Elf64_Ehdr header;
    // Copied out because the bytes of a string carry no alignment promise for these structures.
    std::memcpy(&header, image.data(), sizeof header);
    Elf64_Shdr names;
    std::memcpy(&names, image.data() + header.e_shoff + header.e_shstrndx * header.e_shentsize, sizeof names);
    for (size_t i = 0; i < header.e_shnum; ++i) {
        size_t at = header.e_shoff + i * header.e_shentsize;
        Elf64_Shdr section;
        std::memcpy(&section, image.data() + at, sizeof section);
        if (std::strcmp(image.data() + names.sh_offset + section.sh_name, ".info_plist") == 0) {
            return {static_cast<size_t>(header.e_shoff), header.e_shentsize, at};
        }
    }
    ADD_FAILURE() << "no .info_plist section in the executable";
    return {0, 0, 0};
}

}  // namespace

TEST(GWEnvironment, InfoDictionaryComesFromTheExecutablesSection)
{
    std::optional<GWPlist> info = GWEnvironment::infoDictionaryOfExecutable(KESTROVA_EXECUTABLE);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->objectForKey("CFBundleName")->stringValue(), "Kestrova Diagnostic Utility");
    EXPECT_EQ(info->objectForKey("CFBundleIdentifier")->stringValue(), "com.holvek.kestrova.diags");
    ASSERT_NE(info->objectForKey("CFBundleShortVersionString"), nullptr);
    EXPECT_FALSE(info->objectForKey("CFBundleShortVersionString")->stringValue()->empty());

    KVTemporaryFolder dir("gwenv-");
    const std::string empty = dir.write("empty", "");
    const std::string text = dir.write("text", "#!/bin/sh\nexit 0\n");
    // A system program without the section, an empty file, a script, a missing path and a folder
    // all have to give no dictionary.
    for (const std::string& path : {std::string("/bin/true"), empty, text, dir.path() + "/missing", dir.path()}) {
        EXPECT_FALSE(GWEnvironment::infoDictionaryOfExecutable(path).has_value()) << path;
    }
}

TEST(GWEnvironment, SectionsOfEitherClassAndByteOrder)
{
    const std::string payload = "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>X</string></dict></plist>";
    for (bool is64 : {false, true}) {
        for (bool bigEndian : {false, true}) {
            std::string image = buildELF(is64, bigEndian, payload);
            SCOPED_TRACE(std::string(is64 ? "ELF64 " : "ELF32 ") + (bigEndian ? "big" : "little"));
            EXPECT_EQ(GWELFInfoPlist::sectionContentsOfImage(image, ".info_plist"), payload);
            // An empty section is found and gives an empty string, which is distinct from the
            // nullopt of a missing one.
            EXPECT_EQ(GWELFInfoPlist::sectionContentsOfImage(image, ".text"), "");
            EXPECT_EQ(GWELFInfoPlist::sectionContentsOfImage(image, ".info"), std::nullopt);  // whole names only
            EXPECT_EQ(GWELFInfoPlist::sectionContentsOfImage(image, ".data"), std::nullopt);
            // The table ends the image and its last entry is .info_plist, so each cut loses at
            // least part of the header being looked for.
            for (size_t cut = 0; cut < image.size(); cut += 7) {
                EXPECT_EQ(GWELFInfoPlist::sectionContentsOfImage(image.substr(0, cut), ".info_plist"), std::nullopt)
                    << "cut at " << cut;
            }
        }
    }
}

TEST(GWEnvironment, TruncatedOrCorruptExecutablesGiveNoDictionary)
{
    const std::string original = KVReadFile(KESTROVA_EXECUTABLE);
    ASSERT_GT(original.size(), 4096u);
    const ELFLandmarks at = landmarksOf(original);
    // Zero means the section was not found; going on would aim the section patches at the file's
    // own header.
    ASSERT_GT(at.infoHeader, 0u);

    struct Variant {
        std::string name;
        std::string bytes;
    };
    std::vector<Variant> variants;
    // The cuts fall after the magic, after the identification bytes, one byte short of the ELF64
    // header, right behind it, in mid-file, at the start of the section table, inside the
    // .info_plist header, and one byte before the end.
    for (size_t cut : {size_t(4), size_t(16), size_t(63), size_t(64), original.size() / 2, at.tableOffset,
                       at.infoHeader + 20, original.size() - 1}) {
        variants.push_back({"cut at " + std::to_string(cut), original.substr(0, cut)});
    }
    // Each patch starts from the untouched original, so a variant differs in one field only. The
    // type of value sets how many bytes are written, so the casts below have to match the field
    // widths.
    auto patched = [&](const std::string& name, size_t offset, auto value) {
        std::string bytes = original;
        put(bytes, offset, value);
        variants.push_back({name, bytes});
    };
    patched("section table past the end", offsetof(Elf64_Ehdr, e_shoff), uint64_t(original.size()));
    // This is 2^64 - 9: adding a single 64-byte entry wraps to 55, which a plain comparison with
    // the file size would accept.
    patched("section table offset near 2^64", offsetof(Elf64_Ehdr, e_shoff), uint64_t(~0ull - 8));
    patched("huge section count", offsetof(Elf64_Ehdr, e_shnum), uint16_t(0xFFFF));
    patched("entry size too small", offsetof(Elf64_Ehdr, e_shentsize), uint16_t(8));
    patched("name table index out of range", offsetof(Elf64_Ehdr, e_shstrndx), uint16_t(0xFFFE));
    // A size of 2^64 - 17 added to an offset of, say, 4096 wraps to 4079, which looks to be inside
    // the file. The wrapping offset below reaches the same trap from the other side.
    patched("huge section size", at.infoHeader + offsetof(Elf64_Shdr, sh_size), uint64_t(~0ull - 16));
    patched("section past the end", at.infoHeader + offsetof(Elf64_Shdr, sh_offset), uint64_t(original.size() - 4));
    patched("section offset wraps", at.infoHeader + offsetof(Elf64_Shdr, sh_offset), uint64_t(~0ull - 100));
    patched("bad class", 4, uint8_t(7));
    patched("bad magic", 1, uint8_t('X'));

    KVTemporaryFolder dir("gwenv-");
    for (size_t i = 0; i < variants.size(); ++i) {
        const std::string path = dir.write("variant" + std::to_string(i), variants[i].bytes);
        EXPECT_FALSE(GWEnvironment::infoDictionaryOfExecutable(path).has_value()) << variants[i].name;
    }

    // A payload that is not a property list, in an otherwise sound file.
    std::string garbled = original;
    Elf64_Shdr info;
    std::memcpy(&info, original.data() + at.infoHeader, sizeof info);
    // Overwrites exactly the section's bytes, so the headers and the file size stay valid and only
    // the parsing of the contents can fail.
    std::memset(garbled.data() + info.sh_offset, 'x', info.sh_size);
    EXPECT_FALSE(GWEnvironment::infoDictionaryOfExecutable(dir.write("garbled", garbled)).has_value());
    // The untouched copy still reads.
    EXPECT_TRUE(GWEnvironment::infoDictionaryOfExecutable(dir.write("copy", original)).has_value());
}

TEST(GWEnvironment, WithoutInfoDictionaryTheAppIsNamedAfterTheProcess)
{
    // This test program carries no info section.
    EXPECT_FALSE(GWEnvironment::infoDictionary().has_value());
    EXPECT_EQ(GWEnvironment::processName(), "GWEnvironmentTe");  // the kernel keeps 15 bytes
    EXPECT_EQ(GWEnvironment::appName(), GWEnvironment::processName());
    EXPECT_FALSE(GWEnvironment::appIdentifier().has_value());
    EXPECT_FALSE(GWEnvironment::appReadableVersion().has_value());
    EXPECT_FALSE(GWEnvironment::appBuildVersion().has_value());

    std::optional<std::string> executable = GWEnvironment::executablePath();
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(*executable, std::filesystem::canonical("/proc/self/exe").string());
    // The path keeps the whole file name, while the process name above holds 15 of its 18
    // characters; renaming the test program breaks both checks.
    EXPECT_TRUE(executable->ends_with("/GWEnvironmentTests")) << *executable;
    ASSERT_NE(GWEnvironment::mainBundle(), nullptr);
    EXPECT_EQ(GWEnvironment::mainBundle()->executablePath(), *executable);

    GWEnvironment::setAppName("Kestrova Demo Helper", "com.example.helper");
    EXPECT_EQ(GWEnvironment::appName(), "Kestrova Demo Helper");  // a stored name stays as it is
    EXPECT_EQ(GWEnvironment::appIdentifier(), "com.example.helper");
    GWEnvironment::setAppName(std::nullopt, std::nullopt);

    GWEnvironment::setSuiteName("Kestrova", "com.holvek.kestrova");
    EXPECT_EQ(GWEnvironment::suiteName(), "Kestrova");
    EXPECT_EQ(GWEnvironment::suiteIdentifier(), "com.holvek.kestrova");

    auto bundle = std::make_shared<GWBundle>("/opt/x/bin/x", "/opt/x/share");
    GWEnvironment::setMainBundle(bundle);
    // Compares pointers: the very object that was set has to come back, not an equal copy.
    EXPECT_EQ(GWEnvironment::mainBundle(), bundle);
}

TEST(GWEnvironment, AppNameRules)
{
    auto named = [](const char* name) {
        GWPlist dict = GWPlist::dictionary();
        dict.setObject("CFBundleName", GWPlist::string(name));
        return std::optional<GWPlist>(dict);
    };
    // The stored name comes first, then CFBundleName, then the process name. The last two are cut
    // from " Demo" on, even in mid-word, so "Kestrova Demonstration" gives "Kestrova", while
    // "KestrovaDemo" has no space and stays whole. An empty dictionary falls through to the
    // process name.
    const struct {
        std::optional<std::string> stored;
        std::optional<GWPlist> info;
        std::optional<std::string> process;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, named("Kestrova Demo"), "kestrova-diag", "Kestrova"},
        {std::nullopt, named("Kestrova Demo Tool"), "kestrova-diag", "Kestrova"},
        {std::nullopt, named("Kestrova Demonstration"), std::nullopt, "Kestrova"},
        {std::nullopt, named("KestrovaDemo"), std::nullopt, "KestrovaDemo"},
        {std::nullopt, named("Kestrova Diagnostic Utility"), "kestrova-diag", "Kestrova Diagnostic Utility"},
        {std::nullopt, std::nullopt, "kestrova Demo", "kestrova"},
        {std::nullopt, GWPlist::dictionary(), "kestrova-diag", "kestrova-diag"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"Kestrova Demo", named("Other"), "x", "Kestrova Demo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GWEnvironment::appNameFrom(c.stored, c.info, c.process), c.expected)
            << c.stored.value_or("-") << " / " << c.process.value_or("-");
    }
}

TEST(GWEnvironment, DebuggerAndDiscoverydRules)
{
    // Whole names count: "debugserver2" and "xgdb" contain a debugger's name but must not match.
    const struct {
        const char* parent;
        bool debugger;
    } parents[] = {
        {"gdb", true},          {"gdbserver", true},    {"lldb", true},     {"lldb-rpc-server", true},
        {"debugserver", true},  {"debugserver2", false}, {"bash", false},   {"xgdb", false},
        {"", false},
    };
    for (const auto& p : parents) {
        EXPECT_EQ(GWEnvironment::isDebuggerProcessName(p.parent), p.debugger) << p.parent;
    }

    // The second and third numbers decide these rows: 10.10.3 and 11.10.0 match, 10.10.4 and
    // 10.9.5 do not, and "10.10" matches without a third number.
    const struct {
        const char* version;
        bool cursed;
    } versions[] = {
        {"10.10", true}, {"10.10.3", true}, {"10.10.4", false}, {"10.9.5", false},
        {"11.10.0", true}, {"10.11", false}, {"12", false},
    };
    for (const auto& v : versions) {
        EXPECT_EQ(GWEnvironment::isCursedWithDiscoveryd(GWSystemVersionFromString(v.version)), v.cursed) << v.version;
    }
}

TEST(GWEnvironment, CPUFamilies)
{
    // A signature holds the stepping in its lowest 4 bits, the model in the next 4, the family in
    // bits 8 to 11 and the extended model in bits 16 to 19. So 0x000306C3 is family 6, model 0x3C,
    // a Haswell. Skylake has two rows because models 0x5E and 0x55 share the name. A signature
    // without a name comes back as eight hex digits.
    const struct {
        uint32_t signature;
        bool intel;
        const char* family;
    } cases[] = {
        {0x000106A5, true, "Nehalem"},      {0x000206C2, true, "Westmere"},    {0x000206A7, true, "Sandy Bridge"},
        {0x000306A9, true, "Ivy Bridge"},   {0x000306C3, true, "Haswell"},     {0x000306D4, true, "Broadwell"},
        {0x000506E3, true, "Skylake"},      {0x00050654, true, "Skylake"},     {0x00010676, true, "Penryn"},
        {0x000006D8, true, "Pentium"},      {0x000006EC, true, "Core"},        {0x000006FB, true, "Core 2"},
        {0x000906E9, true, "0x000906e9"},   // Kaby Lake has no name in the table
        {0x000306C3, false, "0x000306c3"},  // same signature from another vendor
        {0x00A20F12, false, "0x00a20f12"},
        {0x00000F29, true, "0x00000f29"},   // family 15
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GWEnvironment::cpuFamilyForSignature(c.signature, c.intel), c.family) << std::hex << c.signature;
    }
#if defined(__x86_64__) || defined(__i386__)
    // The name depends on the machine running the test, so only its presence can be checked.
    std::optional<std::string> family = GWEnvironment::cpuFamily();
    ASSERT_TRUE(family.has_value());
    EXPECT_FALSE(family->empty());
#endif
}

TEST(GWEnvironment, SystemVersionDictionaryFromOSRelease)
{
    std::optional<GWPlist> dict = GWEnvironment::systemVersionDictFrom(
        GWOSRelease::fromString("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"), std::string("6.1.0-17-amd64"));
    ASSERT_TRUE(dict.has_value());
    EXPECT_EQ(dict->objectForKey("ProductName")->stringValue(), "Debian GNU/Linux");
    EXPECT_EQ(dict->objectForKey("ProductVersion")->stringValue(), "12");
    EXPECT_EQ(dict->objectForKey("ProductBuildVersion")->stringValue(), "6.1.0-17-amd64");

    // Without a NAME the product is still called "Linux", while a missing version or kernel
    // release leaves its key out instead of storing an empty string.
    std::optional<GWPlist> bare = GWEnvironment::systemVersionDictFrom(GWOSRelease::fromString("ID=x\n"), std::nullopt);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->objectForKey("ProductName")->stringValue(), "Linux");
    EXPECT_EQ(bare->objectForKey("ProductVersion"), nullptr);
    EXPECT_EQ(bare->objectForKey("ProductBuildVersion"), nullptr);

    EXPECT_FALSE(GWEnvironment::systemVersionDictFrom(std::nullopt, std::string("6.1")).has_value());
}

TEST(GWEnvironment, ApplicationSupportFolders)
{
    const std::optional<std::string> suite = "Kestrova";
    const std::optional<std::string> app = "Kestrova Diagnostic Utility";
    EXPECT_EQ(GWEnvironment::applicationSupportDirectoryPathFor(true, "", suite, app),
              "/var/lib/Kestrova/Kestrova Diagnostic Utility");
    EXPECT_EQ(GWEnvironment::applicationSupportDirectoryPathFor(false, "/home/ann/.local/share", suite, app),
              "/home/ann/.local/share/Kestrova/Kestrova Diagnostic Utility");
    // Without a suite its folder level drops out, and the app's folder sits directly in the data
    // folder.
    EXPECT_EQ(GWEnvironment::applicationSupportDirectoryPathFor(false, "/home/ann/.local/share", std::nullopt, app),
              "/home/ann/.local/share/Kestrova Diagnostic Utility");
    // A Flatpak data folder already belongs to one app, so neither suite nor app name is appended.
    EXPECT_EQ(GWEnvironment::applicationSupportDirectoryPathFor(false, "/home/ann/.var/app/com.holvek.kestrova/data",
                                                                suite, app),
              "/home/ann/.var/app/com.holvek.kestrova/data");
    // An empty or relative data folder gives no path at all, so the result cannot depend on the
    // current directory.
    EXPECT_EQ(GWEnvironment::applicationSupportDirectoryPathFor(false, "", suite, app), std::nullopt);
    EXPECT_EQ(GWEnvironment::applicationSupportDirectoryPathFor(false, ".local/share", suite, app), std::nullopt);
}

TEST(GWEnvironment, MachineFacts)
{
    EXPECT_GT(GWEnvironment::secondsSinceBoot(), 0.0);
    EXPECT_FALSE(GWEnvironment::runningArchitecture().empty());
#if defined(__x86_64__)
    EXPECT_EQ(GWEnvironment::runningArchitecture(), "x86_64");
#endif
    EXPECT_FALSE(GWEnvironment::readableSystemVersion().empty());
    // A machine may report no model, which passes; a model that still ends in a line break does
    // not.
    if (std::optional<std::string> model = GWEnvironment::hwModel()) {
        EXPECT_FALSE(model->ends_with("\n"));
    }
}
