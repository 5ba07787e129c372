// The archive's manifest, the gathering's exit statuses and the leak check,
// seen through the real executable on a fixture system tree (each run in a
// network namespace of its own); for the leak check's text rules, through
// the masking itself; and for the edges of their reads, through the leak
// check and the manifest run on a folder of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "GWDataEncoding.h"
#include "GWError.h"
#include "GWPlist.h"
#include "GWStrings.h"
#include "KVCollectionManifest.h"
#include "KVGatheringRun.h"
#include "KVLeakCheck.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = KESTROVA_SOURCE_DIR "/Tests/DiagnosticUtility/Fixtures";

using Skip = std::pair<std::string, std::string>;

class KVCollectionManifestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _root = _work / "root";
        fs::copy(kFixtures + "/sysroot", _root, fs::copy_options::recursive);
    }

    // The manifest of an unzipped archive, checked against what it holds:
    // every regular file but the manifest, each with its size and digest.
    GWPlist manifestMatchingArchive(const std::string& unzipped) const
    {
        auto manifest = GWPlist::fromFile(unzipped + "/.manifest.plist");
        EXPECT_TRUE(manifest && manifest->isDictionary()) << "no manifest in " << unzipped;
        if (!manifest || !manifest->objectForKey("entries")) {
            return GWPlist();
        }
        std::set<std::string> listed;
        for (const auto& entry : manifest->objectForKey("entries")->items()) {
            std::string path = entry.objectForKey("path")->stringValue().value_or("");
            listed.insert(path);
            std::string contents = KVReadFile(unzipped + "/" + path);
            EXPECT_EQ(entry.objectForKey("size")->integerValue(), static_cast<int64_t>(contents.size())) << path;
            EXPECT_EQ(entry.objectForKey("sha256")->stringValue(), GWHexEncode(GWDigestSHA256(contents))) << path;
        }
        std::set<std::string> held;
        for (const auto& path : KVRelativePathsBelow(unzipped)) {
            if (fs::is_regular_file(fs::path(unzipped) / path) && path != ".manifest.plist") {
                held.insert(path);
            }
        }
        EXPECT_EQ(listed, held);
        return *manifest;
    }

    static bool holds(const std::vector<Skip>& skips, const std::string& sourcePrefix, const std::string& reason)
    {
        return std::any_of(skips.begin(), skips.end(), [&](const Skip& skip) {
            return skip.first.starts_with(sourcePrefix) && skip.second == reason;
        });
    }

    KVTemporaryFolder _folder{"kvmanifest-"};
    const fs::path _work = _folder.path();
    fs::path _root;
};

}  // namespace

TEST_F(KVCollectionManifestTest, ListsWhatTheArchiveHoldsAndEverySourceLeftOut)
{
    // A system log that is not UTF-8, and a link out of a scanned tree.
    KVWriteFile(_root / "var/log/syslog", "Jan  1 10:00:01 host kestrova[9]: caf\xe9\n");
    KVWriteFile(_work / "outside", "not for the archive\n");
    fs::create_symlink(_work / "outside", _root / "var/log/cups/planted_log");
    // A preference file the account does not have: read confined to its
    // folder, it is still missing, not a link out.
    fs::remove(_root / "root/.config/com.holvek.kestrova.plist");

    KVGatheringRun run(_work.string());
    run.setSystemRoot(_root.string());
    ASSERT_TRUE(run.gather(false, "Manifest")) << run.lastError();
    GWPlist manifest = manifestMatchingArchive(run.unzipped());
    ASSERT_FALSE(manifest.isNone());
    EXPECT_EQ(manifest.objectForKey("complete")->booleanValue(), true);
    // Passwords the configuration masking already hid are no leak.
    EXPECT_EQ(KVPlantedManifestLeaks(manifest), std::vector<std::vector<std::string>>{});

    // Each source left out normally, with its reason; none of them makes the
    // archive incomplete.
    auto skips = KVManifestSkips(run.unzipped());
    const std::string root = _root.string();
    const Skip expected[] = {
        {root + "/var/crash/Finder_2014-01-01.crash", "crash-report rule"},
        {root + "/var/log/Kestrova Pro/jobs/data_12.prn", "job data off"},
        {root + "/var/log/cups/planted_log", "link out of the tree"},
        {root + "/var/spool/cups", "missing"},
        {root + "/root/.config/com.holvek.kestrova.plist", "missing"},
        {"the filtered lines of " + root + "/var/log/syslog", "not UTF-8"},
    };
    for (const auto& [source, reason] : expected) {
        EXPECT_TRUE(holds(skips, source, reason)) << source << ": " << reason;
    }

    // Every tool run, with its arguments, status and time.
    bool sawIp = false;
    for (const auto& tool : manifest.objectForKey("tools")->items()) {
        EXPECT_TRUE(tool.objectForKey("duration")->realValue() >= 0.0);
        if (tool.objectForKey("command")->stringValue().value_or("").ends_with("/ip")) {
            sawIp = true;
            const auto& arguments = tool.objectForKey("arguments")->items();
            ASSERT_EQ(arguments.size(), 2u);
            EXPECT_EQ(arguments[0].stringValue(), "address");
            EXPECT_EQ(arguments[1].stringValue(), "show");
            EXPECT_EQ(tool.objectForKey("destination")->stringValue(), "SystemInfo/if-config.txt");
            EXPECT_EQ(tool.objectForKey("status")->integerValue(), 0);
        }
    }
    EXPECT_TRUE(sawIp);
}

TEST_F(KVCollectionManifestTest, SourcesBehindARegularFileAreMissing)
{
    // A folder on a source's path that is a regular file: what lies below
    // it cannot be there. The preference file is read confined to its
    // folder, the server's state files plainly, the CUPS configuration to be
    // masked, and the CUPS logs as a tree.
    const std::string root = _root.string();
    for (const char* folder : {"root/.config", "var/lib/Kestrova Pro Server", "etc/cups", "var/log/cups"}) {
        fs::remove_all(_root / folder);
        KVWriteFile(_root / folder, "a file where a folder should be\n");
    }

    KVGatheringRun run(_work.string());
    run.setSystemRoot(root);
    ASSERT_TRUE(run.gather(false, "NotFolders")) << run.lastError();
    GWPlist manifest = manifestMatchingArchive(run.unzipped());
    ASSERT_FALSE(manifest.isNone());
    EXPECT_EQ(manifest.objectForKey("complete")->booleanValue(), true);
    auto skips = KVManifestSkips(run.unzipped());
    for (const char* source : {"/root/.config/com.holvek.kestrova.plist", "/var/lib/Kestrova Pro Server/state.plist",
                               "/var/lib/Kestrova Pro Server/manifest.plist", "/etc/cups/printers.conf",
                               "/etc/cups/cupsd.conf", "/var/log/cups"}) {
        const std::string path = root + source;
        EXPECT_TRUE(holds(skips, path, "missing")) << path;
        for (const auto& [skipped, reason] : skips) {
            EXPECT_TRUE(!skipped.starts_with(path) || reason == "missing") << skipped << ": " << reason;
        }
    }
}

TEST_F(KVCollectionManifestTest, FoldersThatCannotBeListedAreLeftOutAndIncomplete)
{
    // Root lists any folder whatever its mode: a run that cannot needs an
    // account the mode keeps out.
    std::optional<std::pair<uid_t, gid_t>> account;
    if (::geteuid() == 0) {
        struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        account = std::make_pair(nobody->pw_uid, nobody->pw_gid);
    }
    struct Case {
        const char* name;
        const char* folder;    // made unlistable (mode 0000)
        const char* leftOut;   // the source the manifest names
        const char* stillIn;   // a file the archive holds all the same, if any
    } cases[] = {
        {"the top of a walked tree", "var/log/cups", "var/log/cups", nullptr},
        {"a folder met in the walk", "var/log/cups/old", "var/log/cups/old", "Logs/CUPS/access_log"},
        {"the spool", "var/spool/cups", "var/spool/cups", "Logs/CUPS/access_log"},
        {"the spool behind a folder that cannot be searched", "var/spool", "var/spool/cups", "Logs/CUPS/access_log"},
    };
    KVGatheringRun run(_work.string());
    if (account) {
        run.setAccount(account->first, account->second);
    }
    run.setExpectedStatus(2);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = _work / ("root-" + std::to_string(index));
        fs::copy(kFixtures + "/sysroot", root, fs::copy_options::recursive);
        fs::create_directories(root / "var/spool/cups");
        if (account) {
            ASSERT_EQ(std::system(("chmod -R a+rX '" + _work.string() + "'").c_str()), 0);
        }
        fs::permissions(root / c.folder, fs::perms::none);
        run.setSystemRoot(root.string());
        bool unzipped = run.gather(false, "Unlistable" + std::to_string(index++));
        fs::permissions(root / c.folder, fs::perms::owner_all);
        EXPECT_EQ(run.status(), 2) << run.lastError();
        if (!unzipped) {
            ADD_FAILURE() << run.lastError();
            continue;
        }

        GWPlist manifest = manifestMatchingArchive(run.unzipped());
        ASSERT_FALSE(manifest.isNone());
        EXPECT_EQ(manifest.objectForKey("complete")->booleanValue(), false);
        std::vector<std::string> notPermitted;
        for (const auto& [source, reason] : KVManifestSkips(run.unzipped())) {
            if (reason == "not permitted") {
                notPermitted.push_back(source);
            }
        }
        EXPECT_EQ(notPermitted, std::vector<std::string>{(root / c.leftOut).string()});
        if (c.stillIn) {
            EXPECT_TRUE(fs::is_regular_file(fs::path(run.unzipped()) / c.stillIn)) << c.stillIn;
        }
    }
}

TEST_F(KVCollectionManifestTest, ExitStatusSaysWhetherTheArchiveIsWhole)
{
    const fs::path pidFile = _work / "report.pid";
    auto resizePrinters = [&](off_t size) {
        int fd = ::open((_root / "etc/cups/printers.conf").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> environment;
        std::string archiveName;
        int status;
        Skip wanted;  // the source left out that makes the archive incomplete
    };
    const Case cases[] = {
        {"complete", [] {}, {}, "Whole", 0, {}},
        // Configuration is masked whole up to 16 MiB.
        {"configuration of the largest size to mask", [&] { resizePrinters(off_t(16) << 20); }, {}, "Largest", 0, {}},
        {"configuration too large to mask",
         [&] { resizePrinters((off_t(16) << 20) + 1); },
         {},
         "Large",
         2,
         {(_root / "etc/cups/printers.conf").string(), "too large"}},
        {"subtask past its deadline",
         [] {},
         {"KESTROVA_NETWORK_REPORT_PROGRAM=" + kFixtures + "/hanging-report.sh", "KV_TEST_PID_FILE=" + pidFile.string(),
          "KESTROVA_SUBTASK_DEADLINE=1"},
         "Late",
         2,
         {"network diagnostics", "deadline"}},
        {"no archive",
         [&] { KVWriteFile(_work / "out/plain", "a file where a folder should be\n"); },
         {},
         "plain/Report",
         1,
         {}},
    };
    KVGatheringRun run(_work.string());
    run.setSystemRoot(_root.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        run.setEnvironment(c.environment);
        run.setExpectedStatus(c.status);
        bool unzipped = run.gather(false, c.archiveName);
        EXPECT_EQ(run.status(), c.status) << run.lastError();
        if (c.status == 1) {
            EXPECT_FALSE(fs::exists(run.archivePath()));
            continue;
        }
        ASSERT_TRUE(unzipped) << run.lastError();
        GWPlist manifest = manifestMatchingArchive(run.unzipped());
        ASSERT_FALSE(manifest.isNone());
        EXPECT_EQ(manifest.objectForKey("complete")->booleanValue(), c.status == 0);
        if (c.status == 2) {
            EXPECT_TRUE(holds(KVManifestSkips(run.unzipped()), c.wanted.first, c.wanted.second))
                << c.wanted.first << ": " << c.wanted.second;
        }
    }
}

TEST_F(KVCollectionManifestTest, LeakCheckMasksWhatTheMaskingMissed)
{
    const std::string password = "hunter2x";
    const std::string keyBody = "MIIEowIBAAKCAQEAplantedkeybody";
    KVWriteFile(_root / "var/log/cups/error_log",
                "E [01/Jan/2014:10:00:00 +0000] Unable to connect to ipps://alice:" + password +
                    "@printhost.example/ipp/print\n"
                    "D [01/Jan/2014:10:00:01 +0000] auth-info-required: username,password\n");
    // A NUL byte (zeros a crash left) does not let a log out unmasked.
    KVWriteFile(_root / "var/log/cups/access_log",
                std::string(3, '\0') + "\nlocalhost - - [01/Jan/2014:10:00:02 +0000] \"POST /printers/Office\" job-password=" +
                    password + "\n");
    KVWriteFile(_root / "var/lib/Kestrova Pro Server/state.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>TLSKey</key><string>"
                "-----BEGIN RSA PRIVATE KEY-----\n" + keyBody + "\n-----END RSA PRIVATE KEY-----\n"
                "</string></dict></plist>\n");
    // A compressed log is written anew, compressed; a job document is not
    // rewritten, and one that holds a secret goes.
    fs::path plain = _work / "rotated";
    KVWriteFile(plain, "E [31/Dec/2013:10:00:00 +0000] lpd://bob:" + password + "@oldhost/queue\n");
    ASSERT_EQ(std::system(("gzip -c '" + plain.string() + "' > '" + (_root / "var/log/cups/error_log.2.gz").string() + "'")
                              .c_str()),
              0);
    KVWriteFile(_root / "var/log/Kestrova Pro/jobs/data_14",
                std::string("\0\0job", 5) + "-----BEGIN PRIVATE KEY-----\n" + keyBody + "\n-----END PRIVATE KEY-----\n");

    KVGatheringRun run(_work.string());
    run.setSystemRoot(_root.string());
    ASSERT_TRUE(run.gather(true, "Leaks")) << run.lastError();
    const fs::path r = run.unzipped();

    for (const auto& path : KVRelativePathsBelow(r.string())) {
        std::string contents = KVReadFile(r / path);
        EXPECT_EQ(contents.find(password), std::string::npos) << path;
        EXPECT_EQ(contents.find(keyBody), std::string::npos) << path;
    }
    std::string log = KVReadFile(r / "Logs/CUPS/error_log");
    EXPECT_NE(log.find("ipps://alice:********@printhost.example/ipp/print\n"), std::string::npos) << log;
    EXPECT_NE(log.find("auth-info-required: username,password\n"), std::string::npos) << log;
    EXPECT_EQ(KVReadFile(r / "Logs/CUPS/access_log"),
              std::string(3, '\0') + "\nlocalhost - - [01/Jan/2014:10:00:02 +0000] \"POST /printers/Office\" job-password=" +
                  std::string(password.size(), '*') + "\n");
    std::string state = KVReadFile(r / "Preferences/Kestrova Pro/state.plist");
    EXPECT_NE(state.find("-----BEGIN RSA PRIVATE KEY-----\n[removed]\n-----END RSA PRIVATE KEY-----\n"), std::string::npos)
        << state;
    EXPECT_TRUE(GWPlist::fromFile(r / "Preferences/Kestrova Pro/state.plist"));
    EXPECT_EQ(KVFileNamesIn(r / "Documents"), (std::vector<std::string>{"data_12.pdf", "data_13.data"}));
    const std::string rotatedBytes = KVReadFile(r / "Logs/CUPS/error_log.2.gz");
    auto rotated = GWGzipDecode(rotatedBytes.data(), rotatedBytes.size());
    ASSERT_TRUE(rotated);
    EXPECT_EQ(std::string(rotated->begin(), rotated->end()),
              "E [31/Dec/2013:10:00:00 +0000] lpd://bob:********@oldhost/queue\n");
    EXPECT_TRUE(fs::exists(r / "Logs/CUPS/old/error_log.1"));

    GWPlist manifest = manifestMatchingArchive(r.string());
    ASSERT_FALSE(manifest.isNone());
    EXPECT_EQ(KVPlantedManifestLeaks(manifest), (std::vector<std::vector<std::string>>{
                         {"Documents/data_14.data", "a private key or an encoded password", "dropped"},
                         {"Logs/CUPS/access_log", "job-password value", "masked"},
                         {"Logs/CUPS/error_log", "password URI", "masked"},
                         {"Logs/CUPS/error_log.2.gz", "password URI", "masked"},
                         {"Preferences/Kestrova Pro/state.plist", "private key", "masked"},
                     }));
}

namespace {

// What a file may hide its bytes behind, undone layer by layer the way
// support would (zcat, xzcat, bzcat, also past trailing bytes): the file's
// bytes and each decoding found, up to a few layers deep.
std::vector<std::string> decodedLayersOf(const fs::path& file, const fs::path& scratch)
{
    std::vector<std::string> layers{KVReadFile(file)};
    fs::path current = file;
    for (int depth = 0; depth < 4; ++depth) {
        bool decoded = false;
        for (const char* tool : {"gzip", "xz", "bzip2"}) {
            const fs::path out = scratch / ("layer" + std::to_string(depth));
            const std::string command = std::string(tool) + " -dc < '" + current.string() + "' > '" + out.string() +
                                        "' 2>/dev/null";
            const int status = std::system(command.c_str());
            // gzip warns of trailing bytes with status 2.
            const bool whole = WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
                                                     (WEXITSTATUS(status) == 2 && std::string(tool) == "gzip"));
            std::string bytes = KVReadFile(out);
            if (whole && !bytes.empty()) {
                layers.push_back(bytes);
                current = out;
                decoded = true;
                break;
            }
        }
        if (!decoded) {
            break;
        }
    }
    return layers;
}

// Through the tool ("gzip", "xz", "bzip2"), or, for "zlib", a zlib stream as
// a PDF's deflated streams hold.
std::string compressedWith(const char* tool, const std::string& bytes, const fs::path& scratch)
{
    const fs::path in = scratch / "plain";
    const fs::path out = scratch / "compressed";
    KVWriteFile(in, bytes);
    const std::string command =
        std::string(tool) == "zlib"
            ? std::string("python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'")
            : std::string(tool) + " -c";
    EXPECT_EQ(std::system((command + " < '" + in.string() + "' > '" + out.string() + "'").c_str()), 0) << tool;
    return KVReadFile(out);
}

std::string ippAttribute(uint8_t tag, const std::string& name, const std::string& value)
{
    auto u16 = [](size_t n) { return std::string{static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)}; };
    return std::string(1, static_cast<char>(tag)) + u16(name.size()) + name + u16(value.size()) + value;
}

// A control file as the scheduler writes one: the job's attributes after the
// two required operation attributes.
std::string controlFileWith(const std::string& jobAttributes)
{
    return std::string("\x02\x00\x00\x00\x00\x00\x00\x01", 8) + "\x01" + ippAttribute(0x47, "attributes-charset", "utf-8") +
           ippAttribute(0x48, "attributes-natural-language", "en") + "\x02" +
           ippAttribute(0x45, "printer-uri", "ipp://localhost/printers/Office") + jobAttributes + "\x03";
}

}  // namespace

// Each row plants a secret holding a marker of its own where the gathering
// collects it; no file of the archive, nor anything it decompresses to, may
// hold the marker, and the manifest lists the row's finding for its file.
TEST_F(KVCollectionManifestTest, LeakCorpusLeavesNoMarkerInTheClear)
{
    const fs::path scratch = _work / "scratch";
    fs::create_directories(scratch);
    struct Row {
        const char* name;
        std::string marker;
        std::string source;    // below the system root
        std::string contents;  // holding the marker
        std::string staged;    // the archive's file that the manifest lists
        std::string finding;
        std::string action;
    };
    auto gz = [&](const std::string& bytes) { return compressedWith("gzip", bytes, scratch); };
    // Enough text that every compression really compresses it.
    std::string filler;
    for (int i = 0; i < 20; ++i) {
        filler += "I [01/Jan/2014:10:00:00 +0000] Listening on localhost:631\n";
    }
    auto uriLine = [&](const std::string& marker) {
        return filler + "E [01/Jan/2014:10:00:00 +0000] lpd://bob:" + marker + "@oldhost/queue failed\n";
    };
    const std::string nestedRequest = "localhost - - [01/Jan/2014:10:00:00 +0000] \"GET /admin/?next=ipp%3A%2F%2Fbob%3A";
    const Row rows[] = {
        {"percent-encoded password in a nested URI", "Nest3dMark", "var/log/cups/nested_log",
         nestedRequest + "Nest3dMark%40printhost%2Fipp HTTP/1.1\" 200 0\n", "Logs/CUPS/nested_log", "password URI",
         "masked"},
        {"blank before the at-sign", "Bl4nkMark", "var/log/cups/blank_log",
         "E [01/Jan/2014:10:00:00 +0000] ipps://bob:Bl4nkMark @printhost/ipp/print refused\n", "Logs/CUPS/blank_log",
         "password URI", "masked"},
        {"smb URI with a workgroup", "Smb0Mark", "var/log/cups/smb_log",
         "D [01/Jan/2014:10:00:00 +0000] DeviceURI smb://WORKGROUP/bob:Smb0Mark@server/queue\n", "Logs/CUPS/smb_log",
         "password URI", "masked"},
        {"PGP private key block", "PgpK3yMark", "var/log/cups/pgp_log",
         "a\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGPgpK3yMark\n=Ab12\n-----END PGP PRIVATE KEY BLOCK-----\nb\n",
         "Logs/CUPS/pgp_log", "private key", "masked"},
        {"xz rotation", "XzR0tMark", "var/log/cups/error_log.3.xz", compressedWith("xz", uriLine("XzR0tMark"), scratch),
         "Logs/CUPS/error_log.3.xz", "password URI", "masked"},
        {"bz2 rotation", "Bz2R0tMark", "var/log/cups/error_log.4.bz2",
         compressedWith("bzip2", uriLine("Bz2R0tMark"), scratch), "Logs/CUPS/error_log.4.bz2", "password URI", "masked"},
        {"gzip with a plain tail", "GzT4ilMark", "var/log/cups/error_log.5.gz",
         gz("I [01/Jan/2014:10:00:00 +0000] nothing here\n") + uriLine("GzT4ilMark"), "Logs/CUPS/error_log.5.gz",
         "password URI", "masked"},
        {"double gzip", "GzGzMark", "var/log/cups/error_log.6.gz", gz(gz(uriLine("GzGzMark"))),
         "Logs/CUPS/error_log.6.gz", "password URI", "masked"},
        {"password URI in a raw control file", "C0ntr0lMark", "var/spool/cups/c00031",
         controlFileWith(ippAttribute(0x42, "job-name", "Report") +
                         ippAttribute(0x45, "job-originating-uri",
                                      "ipp://printhost/ipp?next=ipp%3A%2F%2Fbob%3AC0ntr0lMark%40host%2Fq")),
         "Logs/Metadata/Office/c00031", "password URI", "masked"},
        {"key split over two control-file attributes", "Spl1tMark", "var/spool/cups/c00032",
         controlFileWith(ippAttribute(0x41, "job-name", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA") +
                         ippAttribute(0x41, "job-description", "Spl1tMark\n-----END RSA PRIVATE KEY-----")),
         "Logs/Metadata/Office/c00032", "private key", "masked"},
        {"key with both markers split over control-file attributes", "Spl1t2Mark", "var/spool/cups/c00036",
         controlFileWith(ippAttribute(0x41, "job-name", "-----BEGIN RSA PRIVATE KE") +
                         ippAttribute(0x41, "job-description", "Y-----\nMIIEowSpl1t2Mark\n-----END RSA PRIVATE KE") +
                         ippAttribute(0x41, "job-message-from-operator", "Y-----")),
         "Logs/Metadata/Office/c00036.txt", "a secret split over its control file's attributes: private key", "dropped"},
        {"URI password inside a job document", "D0cUriMark", "var/spool/cups/d00033-001",
         "%!PS-Adobe-3.0\n%%Title: (smb://WORKGROUP/bob:D0cUriMark@server/queue)\nshowpage\n",
         "Documents/d00033-001.ps", "binary data holding: password URI", "dropped"},
        {"URI password in a PDF's deflated stream", "Fl4teMark", "var/spool/cups/d00034-001",
         "%PDF-1.5\n4 0 obj\n<< /Filter /FlateDecode >>\nstream\r\n" +
             compressedWith("zlib", "BT /F1 9 Tf (ipp://bob:Fl4teMark@printhost/ipp) Tj ET\n", scratch) +
             "\nendstream\nendobj\n",
         "Documents/d00034-001.pdf", "deflated data holding: password URI", "dropped"},
        {"URI password in a compressed job document", "GzD0cMark", "var/spool/cups/d00035-001",
         gz("%!PS-Adobe-3.0\n%%Title: (ipp://bob:GzD0cMark@printhost/ipp)\nshowpage\n"), "Documents/d00035-001.data",
         "compressed data holding: password URI", "dropped"},
    };
    for (const auto& row : rows) {
        const fs::path path = _root / row.source;
        ASSERT_FALSE(fs::exists(path)) << row.name;
        KVWriteFile(path, row.contents);
        // The marker stands in the plant, or in what it decompresses to (a
        // PDF's stream aside, which no tool here inflates).
        const auto planted = decodedLayersOf(path, scratch);
        ASSERT_TRUE(row.finding.starts_with("deflated") ||
                    std::any_of(planted.begin(), planted.end(),
                                [&](const std::string& bytes) { return bytes.find(row.marker) != std::string::npos; }))
            << row.name;
    }

    KVGatheringRun run(_work.string());
    run.setSystemRoot(_root.string());
    ASSERT_TRUE(run.gather(true, "Corpus")) << run.lastError();
    const fs::path r = run.unzipped();
    GWPlist manifest = manifestMatchingArchive(r.string());
    ASSERT_FALSE(manifest.isNone());
    const auto leaks = KVManifestLeaks(manifest);
    std::map<std::string, std::vector<std::string>> layers;
    for (const auto& path : KVRelativePathsBelow(r.string())) {
        if (fs::is_regular_file(r / path)) {
            layers[path] = decodedLayersOf(r / path, scratch);
        }
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& [path, decoded] : layers) {
            for (const auto& bytes : decoded) {
                EXPECT_EQ(bytes.find(row.marker), std::string::npos) << path;
            }
        }
        EXPECT_NE(std::find(leaks.begin(), leaks.end(), std::vector<std::string>{row.staged, row.finding, row.action}),
                  leaks.end())
            << row.staged << ": " << row.finding << ", " << row.action;
        if (row.action == "dropped") {
            EXPECT_FALSE(fs::exists(r / row.staged)) << row.staged;
        }
        // A split secret takes the control file with its description.
        if (row.finding.starts_with("a secret split")) {
            const std::string raw = row.staged.substr(0, row.staged.size() - std::string(".txt").size());
            EXPECT_NE(std::find(leaks.begin(), leaks.end(), std::vector<std::string>{raw, row.finding, row.action}),
                      leaks.end())
                << raw;
        }
        if (row.action == "masked") {
            // Still whole: it decompresses as often as what was planted.
            EXPECT_TRUE(fs::is_regular_file(r / row.staged)) << row.staged;
            EXPECT_EQ(layers[row.staged].size(), decodedLayersOf(_root / row.source, scratch).size()) << row.staged;
        }
    }
}

TEST(KVLeakCheckText, MasksSecretsAndKeepsEverythingElse)
{
    struct Case {
        const char* name;
        std::string text;
        std::string masked;
        std::vector<std::string> findings;
    };
    const Case cases[] = {
        {"password URI in free text", "x ipp://a:pw@h/p y\n", "x ipp://a:**@h/p y\n", {"password URI"}},
        {"secrets as name=value", "job-password=hunter2 \nAuth-Info: bob,pw\n", "job-password=******* \nAuth-Info: bob,**\n",
         {"job-password value", "auth-info value"}},
        {"secret names after near misses in either case",
         "author AUTHOR Auth-Info: bob,pw\nAUTHOR author AUTH-INFO: bob,pw\nAuthor aUTH auth-INFO: bob,pw\n",
         "author AUTHOR Auth-Info: bob,**\nAUTHOR author AUTH-INFO: bob,**\nAuthor aUTH auth-INFO: bob,**\n",
         {"auth-info value"}},
        {"description left in the clear", "    \"auth-info\" (text):  [ \"bob\", \"pw\" ]\n",
         "    \"auth-info\" (text):  [ \"bob\", \"**\" ]\n", {"auth-info value"}},
        {"descriptions already masked",
         "    \"auth-info\" (text):  [ \"bob\", ****** ]\n    \"job-password\" (octetString):  \"****\"\n",
         "    \"auth-info\" (text):  [ \"bob\", ****** ]\n    \"job-password\" (octetString):  \"****\"\n", {}},
        {"names that only begin like a secret", "auth-info-required: username,password\njob-password-encryption: md5\n",
         "auth-info-required: username,password\njob-password-encryption: md5\n", {}},
        {"key block over lines", "a\n-----BEGIN PRIVATE KEY-----\nMIIB\nCCCC\n-----END PRIVATE KEY-----\nb",
         "a\n-----BEGIN PRIVATE KEY-----\n[removed]\n-----END PRIVATE KEY-----\nb", {"private key"}},
        {"key block in one line", "k=\"-----BEGIN EC PRIVATE KEY-----\\nMHc\\n-----END EC PRIVATE KEY-----\\n\"\n",
         "k=\"-----BEGIN EC PRIVATE KEY-----[removed]-----END EC PRIVATE KEY-----\\n\"\n", {"private key"}},
        {"key block over CRLF lines", "-----BEGIN PRIVATE KEY-----\r\nMIIB\r\n-----END PRIVATE KEY-----\r\n",
         "-----BEGIN PRIVATE KEY-----\r\n[removed]\r\n-----END PRIVATE KEY-----\r\n", {"private key"}},
        {"key block cut off by the end", "-----BEGIN PRIVATE KEY-----MIIB", "-----BEGIN PRIVATE KEY-----[removed]",
         {"private key"}},
        {"auth-info with a domain", "auth-info: CORP,bob,pw\n", "auth-info: CORP,bob,**\n", {"auth-info value"}},
        {"key block without an end", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\nipp://a:pw@h/\n",
         "-----BEGIN OPENSSH PRIVATE KEY-----\n[removed]\n", {"private key"}},
        {"public key, CRLF and no final newline", "-----BEGIN PUBLIC KEY-----\r\nMFkw\r\nend",
         "-----BEGIN PUBLIC KEY-----\r\nMFkw\r\nend", {}},
        {"password before a masked item", "job-password=hunter2,**\n", "job-password=*******,**\n",
         {"job-password value"}},
        {"auth-info password before a comma", "auth-info: bob,pw,\n", "auth-info: bob,**,\n", {"auth-info value"}},
        {"auth-info password before a quoted mask", "auth-info: bob,pw \"****\"\n", "auth-info: bob,** \"****\"\n",
         {"auth-info value"}},
        {"blanks and brackets inside a value", "job-password=a b\nauth-info: bob,p]w\n",
         "job-password=* *\nauth-info: bob,*]*\n", {"job-password value", "auth-info value"}},
        {"password of a URI escaped into a query", "GET /a?next=ipp%3A%2F%2Fbob%3Apw%40h%2Fq x\n",
         "GET /a?next=ipp%3A%2F%2Fbob%3A**%40h%2Fq x\n", {"password URI"}},
        {"password of a URI escaped twice", "next=ipp%253A%252F%252Fbob%253Ap%2540w%2540h\n",
         "next=ipp%253A%252F%252Fbob%253A*******%2540h\n", {"password URI"}},
        {"at-sign that only the escaped masking takes", "x ipp://bob:pw@h%40g/bob:pw@k/\n",
         "x ipp://bob:****%40g/bob:**@k/\n", {"password URI"}},
        {"escapes without a URI", "GET /a?q=100%25%20off&r=%3A%40\n", "GET /a?q=100%25%20off&r=%3A%40\n", {}},
        {"PGP key block", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGP\n=Ab12\n-----END PGP PRIVATE KEY BLOCK-----\n",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----\n[removed]\n-----END PGP PRIVATE KEY BLOCK-----\n", {"private key"}},
        {"key body before an END without its BEGIN",
         "a\n    \"job-name\" (text):  \"MIIEow\nAKCAQ+/=\n-----END RSA PRIVATE KEY-----\"\nb\n",
         "a\n    \"job-name\" (text):  \"[removed]\n-----END RSA PRIVATE KEY-----\"\nb\n", {"private key"}},
        {"key body lines before an END without its BEGIN", "x:\r\nMIIB\r\nCCCC\r\n-----END PRIVATE KEY-----\r\n",
         "x:\r\n[removed]\r\n-----END PRIVATE KEY-----\r\n", {"private key"}},
        {"key body on the END line", "x MIIEow-----END PRIVATE KEY----- y\n", "x [removed]-----END PRIVATE KEY----- y\n",
         {"private key"}},
        {"NUL inside a password", std::string("document-password=a\0b\n", 22), "document-password=***\n",
         {"document-password value"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> findings;
        EXPECT_EQ(KVLeakCheck::maskedText(c.text, &findings), c.masked) << c.name;
        EXPECT_EQ(findings, c.findings) << c.name;
        // Masked text finds nothing more to mask; a key block's markers stay
        // on purpose.
        std::vector<std::string> again;
        EXPECT_EQ(KVLeakCheck::maskedText(c.masked, &again), c.masked) << c.name;
        std::erase(again, "private key");
        EXPECT_EQ(again, std::vector<std::string>{}) << c.name;
    }
}

namespace {

constexpr size_t kReadPiece = size_t(1) << 20;

// Lines that hold nothing to find, exactly `size` bytes of them, the last
// one ended by its line feed.
std::string fillerLines(size_t size)
{
    std::string text(size, '.');
    for (size_t at = 63; at < size; at += 64) {
        text[at] = '\n';
    }
    if (size > 0) {
        text.back() = '\n';
    }
    return text;
}

// Filler lines and then the tail, `size` bytes in all.
std::string textEndingWith(size_t size, const std::string& tail)
{
    return fillerLines(size - tail.size()) + tail;
}

// One line of `length` bytes holding an auth-info value, then another line.
std::string secretLineOf(size_t length)
{
    return "auth-info=" + std::string(length - 10, 'a') + "\nafter\n";
}

// A binary file (a NUL first) of `size` bytes with the bytes at `at`.
std::string binaryWith(size_t size, size_t at, const std::string& bytes)
{
    std::string contents(size, '.');
    contents[0] = '\0';
    contents.replace(at, bytes.size(), bytes);
    return contents;
}

std::string gzipped(const std::string& text)
{
    auto compressed = GWGzipEncode(text);
    return compressed ? std::string(compressed->begin(), compressed->end()) : std::string();
}

}  // namespace

TEST(KVLeakCheckFiles, FindsSecretsAgainstItsReadPiecesAndItsLongestLine)
{
    // Files are read 1 MiB at a time, compressed ones inflated 1 MiB at a
    // time, and a line may be 1 MiB long: each case puts what is to be found
    // against one of those edges. The files stand outside the logs, so that
    // one with a NUL is searched as binary.
    const std::string secret = "auth-info: bob,hunter2";
    const std::string keyBlock = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n";
    const std::string keyEnding = "PRIVATE KEY-----";
    const std::string encodedPassword = std::string("\x41\0\x0cjob-password\0\x02pw", 19);
    const char* const kMasked = "masked";
    const char* const kDropped = "dropped";
    struct Case {
        const char* name;
        std::string contents;
        const char* finding;  // none: the file is left as it is
        const char* action;
        std::string compressedText = {};  // what a compressed file that is masked holds
    };
    const std::string rotatedText = textEndingWith(kReadPiece + 1, secret);
    const std::string whole = gzipped(secret + "\n" + KVPositionalBytes(kReadPiece));
    const std::string cutShort = whole.substr(0, whole.size() / 2);
    const Case cases[] = {
        {"secret ending one byte short of a piece", textEndingWith(kReadPiece - 1, secret), "auth-info value", kMasked},
        {"secret ending where the piece ends", textEndingWith(kReadPiece, secret), "auth-info value", kMasked},
        {"secret ending one byte into the next piece", textEndingWith(kReadPiece + 1, secret), "auth-info value",
         kMasked},
        {"secret whose line feed is all of the next piece", textEndingWith(kReadPiece + 1, secret + "\n"),
         "auth-info value", kMasked},
        {"key block across the pieces", textEndingWith(kReadPiece - 10 + keyBlock.size(), keyBlock), "private key", kMasked},
        {"line one byte short of the longest", secretLineOf(kReadPiece - 1), "auth-info value", kMasked},
        {"line of the longest length", secretLineOf(kReadPiece), "auth-info value", kMasked},
        {"line one byte too long", secretLineOf(kReadPiece + 1), "a line too long to scan", kDropped},
        {"compressed secret across the inflated pieces", gzipped(rotatedText), "auth-info value", kMasked, rotatedText},
        {"compressed secret in the second of two members",
         gzipped(rotatedText.substr(0, kReadPiece)) + gzipped(rotatedText.substr(kReadPiece)), "auth-info value",
         kMasked, rotatedText},
        {"compressed secret before the stream is cut short", cutShort,
         "compressed text holding: auth-info value", kDropped},
        {"compressed text one byte into the next piece", gzipped(fillerLines(kReadPiece + 1)), nullptr, nullptr},
        {"compressed line of the longest length", gzipped(std::string(kReadPiece, 'a') + "\n"), nullptr, nullptr},
        {"compressed line one byte too long", gzipped(std::string(kReadPiece + 1, 'a') + "\n"),
         "compressed text with a line too long to scan", kDropped},
        {"binary with a key marker ending where the piece ends",
         binaryWith(kReadPiece + 1, kReadPiece - keyEnding.size(), keyEnding), "a private key or an encoded password",
         kDropped},
        {"binary with a key marker across the pieces", binaryWith(kReadPiece + 8, kReadPiece - 8, keyEnding),
         "a private key or an encoded password", kDropped},
        {"binary with a key marker starting the next piece", binaryWith(kReadPiece + 16, kReadPiece, keyEnding),
         "a private key or an encoded password", kDropped},
        {"binary with a key marker as its last bytes, one into the next piece",
         binaryWith(kReadPiece + 1, kReadPiece + 1 - keyEnding.size(), keyEnding),
         "a private key or an encoded password", kDropped},
        {"binary with an encoded password across the pieces",
         binaryWith(kReadPiece + 19, kReadPiece - 9, encodedPassword), "a private key or an encoded password",
         kDropped},
        {"binary with a key marker cut short where the piece ends",
         binaryWith(kReadPiece + 1, kReadPiece - keyEnding.size() + 1, keyEnding.substr(0, keyEnding.size() - 1)),
         nullptr, nullptr},
    };
    KVTemporaryFolder folder("kvleaks-");
    std::vector<std::vector<std::string>> expectedLeaks;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string relative = "SystemInfo/case" + std::to_string(i);
        folder.write(relative, cases[i].contents);
        if (cases[i].finding) {
            expectedLeaks.push_back({relative, cases[i].finding, cases[i].action});
        }
    }
    std::sort(expectedLeaks.begin(), expectedLeaks.end());

    KVCollectionManifest manifest;
    KVLeakCheck(manifest).checkFolder(folder.path());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const fs::path path = folder / ("SystemInfo/case" + std::to_string(i));
        if (c.action == kDropped) {
            EXPECT_FALSE(fs::exists(path)) << c.name;
        } else if (c.action == kMasked && !c.compressedText.empty()) {
            // Written anew as one member.
            const std::string left = KVReadFile(path);
            auto text = GWGzipDecode(left.data(), left.size());
            ASSERT_TRUE(text) << c.name;
            EXPECT_TRUE(std::string(text->begin(), text->end()) == KVLeakCheck::maskedText(c.compressedText)) << c.name;
        } else if (c.action == kMasked) {
            EXPECT_TRUE(KVReadFile(path) == KVLeakCheck::maskedText(c.contents)) << c.name;
        } else {
            EXPECT_TRUE(KVReadFile(path) == c.contents) << c.name;
        }
    }
    auto written = GWPlist::fromData(manifest.xmlDataForFolder(folder.path()));
    ASSERT_TRUE(written);
    EXPECT_EQ(KVManifestLeaks(*written), expectedLeaks);
}

TEST(KVLeakCheckFiles, MasksEveryLogWhateverItsBytesAndDropsOtherBinaryFiles)
{
    // Outside the logs, a NUL in the first 8 KiB makes a file binary.
    const std::string nul(1, '\0');
    const std::string secrets = "ipp://alice:hunter2@printhost/ipp/print\njob-password=hunter2\n";
    const std::string keyBlock = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n";
    const std::string encodedPassword = std::string("\x41\0\x0cjob-password\0\x02pw", 19);
    const char* const kMasked = "masked";
    const char* const kDropped = "dropped";
    struct Case {
        std::string relative;
        std::string contents;
        std::vector<std::string> findings;  // none: the file is left as it is
        const char* action;
    };
    const Case cases[] = {
        {"Logs/CUPS/error_log", nul + "E zeros after a crash\n" + nul + nul + secrets, {"job-password value", "password URI"},
         kMasked},
        {"Logs/CUPS/access_log", "a" + nul + "b\n" + keyBlock, {"private key"}, kMasked},
        {"Logs/CUPS/page_log", nul + "\n" + encodedPassword + "\n", {"an encoded password"}, kDropped},
        {"Logs/Kestrova/User/trace.log", nul + "nothing to find\n", {}, nullptr},
        {"Logs/Metadata/Office/c00012", nul + secrets, {"binary data holding: password URI, job-password value"}, kDropped},
        {"Logs/Metadata/Office/c00012.txt", nul + secrets, {"job-password value", "password URI"}, kMasked},
        {"Documents/data_15.txt", secrets, {"binary data holding: password URI, job-password value"}, kDropped},
        {"Preferences/last-looked-at.plist", std::string(8191, '.') + nul + "\n" + keyBlock,
         {"a private key or an encoded password"}, kDropped},
        {"Preferences/one-past.plist", std::string(8192, '.') + nul + "\n" + keyBlock, {"private key"}, kMasked},
        {"Logs/CUPS/error_log.3.gz", "\x1f\x8b" + nul + "-----END PRIVATE KEY-----\n", {"a private key or an encoded password"},
         kDropped},
    };
    KVTemporaryFolder folder("kvleaks-");
    std::vector<std::vector<std::string>> expectedLeaks;
    for (const auto& c : cases) {
        folder.write(c.relative, c.contents);
        for (const auto& finding : c.findings) {
            expectedLeaks.push_back({c.relative, finding, c.action});
        }
    }
    std::sort(expectedLeaks.begin(), expectedLeaks.end());

    KVCollectionManifest manifest;
    KVLeakCheck(manifest).checkFolder(folder.path());
    for (const auto& c : cases) {
        const fs::path path = folder / c.relative;
        if (c.action == kDropped) {
            EXPECT_FALSE(fs::exists(path)) << c.relative;
            continue;
        }
        std::string left = KVReadFile(path);
        EXPECT_TRUE(left == (c.action == kMasked ? KVLeakCheck::maskedText(c.contents) : c.contents)) << c.relative;
        EXPECT_EQ(std::count(left.begin(), left.end(), '\0'), std::count(c.contents.begin(), c.contents.end(), '\0'))
            << c.relative;
        EXPECT_EQ(left.find("hunter2"), std::string::npos) << c.relative;
    }
    auto written = GWPlist::fromData(manifest.xmlDataForFolder(folder.path()));
    ASSERT_TRUE(written);
    EXPECT_EQ(KVManifestLeaks(*written), expectedLeaks);
}

TEST(KVLeakCheckFiles, UndoesEveryLayerOfCompressionAndWritesTheSameLayersAnew)
{
    KVTemporaryFolder scratch("kvlayers-");
    auto with = [&](std::initializer_list<const char*> tools, std::string bytes) {
        // The innermost first.
        for (const char* tool : tools) {
            bytes = compressedWith(tool, bytes, scratch.path());
        }
        return bytes;
    };
    const std::string secret = "job-password=hunter2\n";
    const std::string longText = fillerLines(kReadPiece + 1) + secret;
    const char* const kMasked = "masked";
    const char* const kDropped = "dropped";
    struct Case {
        const char* name;
        std::string contents;
        const char* finding;  // none: the file is left as it is
        const char* action;
        std::string text = {};  // what the innermost layer held, for a file masked
    };
    const Case cases[] = {
        {"xz secret past the first inflated piece", with({"xz"}, longText), "job-password value", kMasked, longText},
        {"bzip2 secret in the second of two streams", with({"bzip2"}, "a\n") + with({"bzip2"}, secret),
         "job-password value", kMasked, "a\n" + secret},
        {"xz streams with padding between them", with({"xz"}, "a\n") + std::string(4, '\0') + with({"xz"}, secret),
         "job-password value", kMasked, "a\n" + secret},
        {"gzip inside bzip2 inside xz", with({"gzip", "bzip2", "xz"}, secret), "job-password value", kMasked, secret},
        {"compressed four times over", with({"gzip", "gzip", "gzip", "gzip"}, secret),
         "compressed more than 3 times over", kDropped},
        {"plain text after the last member", gzipped("a\n") + secret, "job-password value", kMasked, "a\n" + secret},
        {"text that only begins like a compressed stream", gzipped("\x1f\x8b " + secret), "job-password value",
         kMasked, "\x1f\x8b " + secret},
        {"xz cut short after a secret", with({"xz"}, longText).substr(0, 200), nullptr, nullptr},
        {"bzip2 holding nothing", with({"bzip2"}, "a\nb\n"), nullptr, nullptr},
        {"text beginning with bzip2's letters", "BZh9 is no stream\n" + secret, "job-password value", kMasked},
    };
    KVTemporaryFolder folder("kvleaks-");
    std::vector<std::vector<std::string>> expectedLeaks;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string relative = "Logs/CUPS/case" + std::to_string(i);
        folder.write(relative, cases[i].contents);
        if (cases[i].finding) {
            expectedLeaks.push_back({relative, cases[i].finding, cases[i].action});
        }
    }
    std::sort(expectedLeaks.begin(), expectedLeaks.end());

    KVCollectionManifest manifest;
    KVLeakCheck(manifest).checkFolder(folder.path());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const fs::path path = folder / ("Logs/CUPS/case" + std::to_string(i));
        if (c.action == kDropped) {
            EXPECT_FALSE(fs::exists(path)) << c.name;
        } else if (c.action == kMasked && !c.text.empty()) {
            const auto before = decodedLayersOf(path, scratch.path());
            ASSERT_FALSE(before.empty()) << c.name;
            EXPECT_TRUE(before.back() == KVLeakCheck::maskedText(c.text)) << c.name;
            const fs::path planted = scratch / "planted";
            KVWriteFile(planted, c.contents);
            const size_t plantedLayers = c.text.starts_with("\x1f\x8b") ? 2 : decodedLayersOf(planted, scratch.path()).size();
            EXPECT_EQ(before.size(), plantedLayers) << c.name;
        } else if (c.action == kMasked) {
            EXPECT_TRUE(KVReadFile(path) == KVLeakCheck::maskedText(c.contents)) << c.name;
        } else {
            EXPECT_TRUE(KVReadFile(path) == c.contents) << c.name;
        }
    }
    auto written = GWPlist::fromData(manifest.xmlDataForFolder(folder.path()));
    ASSERT_TRUE(written);
    EXPECT_EQ(KVManifestLeaks(*written), expectedLeaks);
}

TEST(KVLeakCheckFiles, AFileItCannotOpenIsLeftOutAndTheArchiveIncomplete)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the check as another account";
    }
    // A staged file that the account running the check may not read.
    KVTemporaryFolder folder("kvleaks-");
    folder.write("Logs/CUPS/error_log", "ipp://alice:hunter2@printhost/ipp/print\n");
    const fs::path file = folder / "Logs/CUPS/error_log";
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    ASSERT_EQ(::chown((folder / "Logs/CUPS").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((folder / "Logs").c_str(), 0755), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        KVCollectionManifest manifest;
        KVLeakCheck(manifest).checkFolder(folder.path());
        ::_exit(manifest.isComplete() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the manifest said complete (1) or the account could not be taken (3)";
    EXPECT_FALSE(fs::exists(file));
}

TEST(KVCollectionManifestDigest, DigestsFilesAroundItsReadPieceWhole)
{
    KVTemporaryFolder folder("kvmanifest-");
    std::map<std::string, std::string> contents;
    for (size_t size : {kReadPiece - 1, kReadPiece, kReadPiece + 1}) {
        const std::string relative = "Logs/" + std::to_string(size) + ".log";
        contents[relative] = KVPositionalBytes(size);
        folder.write(relative, contents[relative]);
    }
    KVCollectionManifest manifest;
    auto written = GWPlist::fromData(manifest.xmlDataForFolder(folder.path()));
    ASSERT_TRUE(written);
    std::map<std::string, std::pair<int64_t, std::string>> listed;
    for (const auto& entry : written->objectForKey("entries")->items()) {
        listed[entry.objectForKey("path")->stringValue().value_or("")] = {
            entry.objectForKey("size")->integerValue().value_or(-1),
            entry.objectForKey("sha256")->stringValue().value_or("")};
    }
    std::map<std::string, std::pair<int64_t, std::string>> expected;
    for (const auto& [relative, bytes] : contents) {
        expected[relative] = {static_cast<int64_t>(bytes.size()), *GWHexEncode(GWDigestSHA256(bytes))};
    }
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(manifest.isComplete());
}

namespace {

// The manifest as the property-list writer makes it of the whole tree, built
// from the same records and the same folder: what the manifest was before it
// was written as the folder is walked, and what its readers know.
struct ReferenceRecords {
    struct Tool {
        std::string command;
        std::vector<std::string> arguments;
        std::string destination;
        std::optional<int> status;
        double seconds;
    };
    std::vector<Tool> tools;
    std::vector<std::vector<std::string>> skipped;  // source, reason, detail
    std::vector<std::vector<std::string>> leaks;    // path, finding, action
};

void setReferenceText(GWPlist& dictionary, const std::string& key, const std::string& text)
{
    if (GWIsValidUTF8(text)) {
        dictionary.setObject(key, GWPlist::string(text));
        return;
    }
    std::string shown;
    for (unsigned char c : text) {
        char escaped[5];
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
        shown += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string(escaped);
    }
    dictionary.setObject(key, GWPlist::string(shown));
    dictionary.setObject(key + "Bytes", GWPlist::data(GWPlist::Bytes(text.begin(), text.end())));
}

std::string referenceManifest(const std::string& folder, const ReferenceRecords& records, bool complete)
{
    std::vector<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink() && it->is_regular_file()) {
            std::string relative = fs::relative(it->path(), folder).string();
            if (relative != ".manifest.plist") {
                paths.push_back(relative);
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    GWPlist entries = GWPlist::array();
    for (const auto& relative : paths) {
        const std::string contents = KVReadFile(folder + "/" + relative);
        GWPlist entry = GWPlist::dictionary();
        setReferenceText(entry, "path", relative);
        entry.setObject("size", GWPlist::integer(static_cast<int64_t>(contents.size())));
        entry.setObject("sha256", GWPlist::string(*GWHexEncode(GWDigestSHA256(contents))));
        entries.append(std::move(entry));
    }
    GWPlist tools = GWPlist::array();
    for (const auto& run : records.tools) {
        GWPlist item = GWPlist::dictionary();
        setReferenceText(item, "command", run.command);
        GWPlist arguments = GWPlist::array();
        for (const auto& argument : run.arguments) {
            GWPlist wrapped = GWPlist::dictionary();
            if (GWIsValidUTF8(argument)) {
                arguments.append(GWPlist::string(argument));
            } else {
                setReferenceText(wrapped, "argument", argument);
                arguments.append(std::move(wrapped));
            }
        }
        item.setObject("arguments", std::move(arguments));
        setReferenceText(item, "destination", run.destination);
        if (run.status) {
            item.setObject("status", GWPlist::integer(*run.status));
        }
        item.setObject("duration", GWPlist::real(run.seconds));
        tools.append(std::move(item));
    }
    GWPlist skipped = GWPlist::array();
    for (const auto& skip : records.skipped) {
        GWPlist item = GWPlist::dictionary();
        setReferenceText(item, "source", skip[0]);
        item.setObject("reason", GWPlist::string(skip[1]));
        setReferenceText(item, "detail", skip[2]);
        skipped.append(std::move(item));
    }
    GWPlist leaks = GWPlist::array();
    for (const auto& leak : records.leaks) {
        GWPlist item = GWPlist::dictionary();
        setReferenceText(item, "path", leak[0]);
        item.setObject("finding", GWPlist::string(leak[1]));
        item.setObject("action", GWPlist::string(leak[2]));
        leaks.append(std::move(item));
    }
    GWPlist manifest = GWPlist::dictionary();
    manifest.setObject("entries", std::move(entries));
    manifest.setObject("tools", std::move(tools));
    manifest.setObject("skipped", std::move(skipped));
    manifest.setObject("leaks", std::move(leaks));
    manifest.setObject("complete", GWPlist::boolean(complete));
    return manifest.xmlData();
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : _name(name)
    {
        if (const char* old = std::getenv(name)) {
            _old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (_old) {
            ::setenv(_name, _old->c_str(), 1);
        } else {
            ::unsetenv(_name);
        }
    }

private:
    const char* _name;
    std::optional<std::string> _old;
};

}  // namespace

TEST(KVCollectionManifestWriter, WritesWhatTheWholeTreeWouldBeByteForByte)
{
    const std::string notUTF8 = "caf\xe9";
    // Names whose whole paths sort differently from their names alone
    // ("a.txt" before "a/b", "a" before "a-b" and "a0"), names to escape, a
    // name that is not UTF-8, an empty file, a deep folder, a manifest below
    // the top (listed) and at the top (not), and what is no regular file.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "1"}, {"a/b", "22"}, {"a-b", ""}, {"a0/c", "333"}, {"a/b.d/e", "x"},
        {"Logs/<&>\"'.log", "esc"}, {"Logs/" + notUTF8 + ".log", "bytes"}, {"sub/.manifest.plist", "listed"},
        {".manifest.plist", "not listed"}, {"d/e/f/g/h/i/j/k/l/m/n/o/p", "deep"}, {"Z", "upper before lower"},
    };
    struct Case {
        const char* name;
        size_t manyFiles;    // plain files besides the ones above
        size_t manySkips;    // skipped sources besides the ones below
        bool spoolFolder;    // whether the temporary folder can take the lists
        bool nothing;        // an empty folder and nothing recorded
    } cases[] = {
        {"a few of each", 0, 0, true, false},
        {"lists past their in-memory piece", 400, 2000, true, false},
        // More names in one folder than the walk holds at a time, with
        // folders among them before, in and after the later batches.
        {"a folder read in several batches", 3 * 4096 + 5, 0, true, false},
        {"lists kept in memory when no temporary file can be made", 0, 2000, false, false},
        {"an empty folder and nothing recorded", 0, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVTemporaryFolder folder("kvmanifest-");
        KVTemporaryFolder temporary("kvmanifest-tmp-");
        ScopedEnvironment tmpdir("TMPDIR", c.spoolFolder ? temporary.path() : temporary.path() + "/none");
        ReferenceRecords records;
        KVCollectionManifest manifest;
        bool complete = true;
        if (!c.nothing) {
            for (const auto& [relative, contents] : files) {
                folder.write(relative, contents);
            }
            for (size_t i = 0; i < c.manyFiles; ++i) {
                folder.write("Logs/Metadata/c" + std::to_string(100000 + i), std::to_string(i));
            }
            if (c.manyFiles > 0) {
                for (size_t at : {size_t(0), c.manyFiles / 3, c.manyFiles / 2, c.manyFiles - 1}) {
                    const std::string name = "Logs/Metadata/c" + std::to_string(100000 + at);
                    folder.write(name + "-/inside", "a folder among the files");
                    folder.write(name + ".txt", "beside it");
                }
            }
            fs::create_symlink("a.txt", folder / "link");
            ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
            fs::create_directories(folder / "empty");

            records.tools = {
                {"/usr/bin/ip", {"address", "show"}, "SystemInfo/if-config.txt", 0, 0.0123456789},
                {"/usr/bin/lpstat", {"-t", notUTF8}, "SystemInfo/lpstat-t.txt", std::nullopt, 30.5},
                {"/bin/" + notUTF8, {}, "SystemInfo/" + notUTF8, 255, 1e-7},
            };
            for (const auto& t : records.tools) {
                manifest.recordToolRun(t.command, t.arguments, t.destination, t.status, t.seconds);
            }
            records.skipped = {
                {"/var/spool/cups/d00012-001", "job data off", "a print job's document"},
                {"/var/log/" + notUTF8, "not permitted", "<Permission denied> & more"},
            };
            for (size_t i = 0; i < c.manySkips; ++i) {
                records.skipped.push_back({"/var/spool/cups/d" + std::to_string(i) + "-001", "job data off",
                                           "a print job's document"});
            }
            manifest.recordSkipped(records.skipped[0][0], KVCollectionManifest::Reason::JobDataOff, records.skipped[0][2]);
            manifest.recordSkipped(records.skipped[1][0], KVCollectionManifest::Reason::NotPermitted,
                                   records.skipped[1][2]);
            for (size_t i = 2; i < records.skipped.size(); ++i) {
                manifest.recordSkipped(records.skipped[i][0], KVCollectionManifest::Reason::JobDataOff,
                                       records.skipped[i][2]);
            }
            records.leaks = {{"Logs/CUPS/error_log", "password URI", "masked"},
                             {"Logs/" + notUTF8 + ".log", "private key", "dropped"}};
            for (const auto& leak : records.leaks) {
                manifest.recordLeak(leak[0], leak[1], leak[2]);
            }
            complete = false;
        }

        const std::string expected = referenceManifest(folder.path(), records, complete);
        EXPECT_EQ(manifest.xmlDataForFolder(folder.path()), expected);
        const std::string written = temporary.path() + "/written.plist";
        int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(manifest.writeForFolder(folder.path(), fd));
        ::close(fd);
        EXPECT_TRUE(KVReadFile(written) == expected) << "the manifest written to a file differs";
        // The lists' temporary files are never left behind with a name.
        EXPECT_EQ(KVFileNamesIn(temporary.path()), std::vector<std::string>{"written.plist"});
    }
}

TEST(KVCollectionManifestWriter, AWriteThatFailsSaysSo)
{
    KVTemporaryFolder folder("kvmanifest-");
    folder.write("a", "1");
    KVCollectionManifest manifest;
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    GWError error;
    EXPECT_FALSE(manifest.writeForFolder(folder.path(), fd, &error));
    EXPECT_EQ(error.code, ENOSPC);
    ::close(fd);
}
