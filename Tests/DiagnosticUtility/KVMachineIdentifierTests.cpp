#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "KVMachineIdentifier.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

const std::vector<uint8_t> kZero(16, 0);

// Builds the stand-in registry library once for the suite.
class KVMachineIdentifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        _folder.emplace("kvmid-");
        _library = *_folder / "libfakeregistry.so";
        std::string command = "cc -shared -fPIC -o '" + _library + "' '" KESTROVA_SOURCE_DIR
                              "/Tests/DiagnosticUtility/Fixtures/fake_device_registry.c'";
        if (::access("/usr/bin/cc", X_OK) != 0 || std::system(command.c_str()) != 0) {
            _library.clear();
        }
    }
    static void TearDownTestSuite() { _folder.reset(); }

    void SetUp() override
    {
        if (_library.empty()) {
            GTEST_SKIP() << "no C compiler to build the stand-in registry";
        }
        _root = *_folder / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(_root + "/devices/pci");
        ::setenv("FAKE_REGISTRY_ROOT", (_root + "/net").c_str(), 1);
        fs::create_directories(_root + "/net");
    }
    void TearDown() override { ::unsetenv("FAKE_REGISTRY_ROOT"); }

    void addInterface(const std::string& name, const std::string& address, bool onDevice)
    {
        std::string folder = _root + "/net/" + name;
        fs::create_directories(folder);
        std::ofstream(folder + "/address") << address << "\n";
        if (onDevice) {
            fs::create_directory_symlink(_root + "/devices/pci", folder + "/device");
        }
    }

    static inline std::optional<KVTemporaryFolder> _folder;
    static inline std::string _library;
    std::string _root;
};

}  // namespace

TEST_F(KVMachineIdentifierTest, IsAllZeroWithoutTheLibraryOrWithoutEntries)
{
    EXPECT_EQ(KVMachineIdentifierFromRegistryLibrary(*_folder / "no-such-library.so"), kZero);
    EXPECT_EQ(KVMachineIdentifierFromRegistryLibrary(_library), kZero);
    // Entries with no device below them, or no readable address, are skipped.
    addInterface("lo", "00:00:00:00:00:00", false);
    addInterface("eth0", "not an address", true);
    addInterface("eth1", "02:fc:00:00", true);
    EXPECT_EQ(KVMachineIdentifierFromRegistryLibrary(_library), kZero);
}

TEST_F(KVMachineIdentifierTest, ComesFromTheLastReadableEntry)
{
    addInterface("a-eth0", "02:fc:00:00:00:01", true);
    addInterface("b-eth1", "52:54:00:AB:cd:ef", true);
    addInterface("c-veth", "7e:e6:ab:55:7e:4b", false);
    addInterface("d-eth2", "zz:zz:zz:zz:zz:zz", true);
    auto identifier = KVMachineIdentifierFromRegistryLibrary(_library);
    EXPECT_EQ(identifier, KVMachineIdentifierFromHardwareAddress({0x52, 0x54, 0x00, 0xab, 0xcd, 0xef}));
    EXPECT_NE(identifier, KVMachineIdentifierFromHardwareAddress({0x02, 0xfc, 0x00, 0x00, 0x00, 0x01}));
}

TEST(KVMachineIdentifier, DerivationIsFixed)
{
    // Identifiers in archives are compared over the years: these must not move.
    struct Case {
        std::array<uint8_t, 6> address;
        const char* expected;
    } cases[] = {
        {{0x02, 0xfc, 0x00, 0x00, 0x00, 0x01}, "4a24647f111990a847335937fd2cb110"},
        {{0x52, 0x54, 0x00, 0xab, 0xcd, 0xef}, "83ce8540dc378eab484b0152841a8b24"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "77a668b1ac44eaea032e73c6e054b36c"},
        // A block whose byte sum passes the checksum is digested once only.
        {{0x00, 0x5a, 0x00, 0x00, 0x00, 0x00}, "46607aff15bfa924a6c407e1f4d63da2"},
    };
    for (const auto& c : cases) {
        auto identifier = KVMachineIdentifierFromHardwareAddress(c.address);
        std::string text;
        char pair[3];
        for (uint8_t byte : identifier) {
            std::snprintf(pair, sizeof pair, "%02x", byte);
            text += pair;
        }
        EXPECT_EQ(text, c.expected);
    }
}

TEST(KVMachineIdentifier, CallsReturnEqualSeparateCopies)
{
    auto first = KVMachineIdentifier();
    auto second = KVMachineIdentifier();
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(first, second);
    EXPECT_NE(first.data(), second.data());
    first[0] ^= 0xff;
    EXPECT_EQ(KVMachineIdentifier(), second);
    // The real registry gives what the computation gives afresh.
    EXPECT_EQ(second, KVMachineIdentifierFromRegistryLibrary("libudev.so.1"));
}
