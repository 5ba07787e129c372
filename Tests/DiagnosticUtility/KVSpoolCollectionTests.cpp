// The print spool in the archive: the real executable gathers from a fixture
// system tree, once from hand-made control files and once from the spool of a
// real cupsd with held jobs, and the archive is read back with the real unzip.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "GWPlist.h"
#include "KVCupsTestServer.h"
#include "KVIPPPacketDecoding.h"
#include "KVGatheringRun.h"
#include "KVTestFiles.h"

namespace fs = std::filesystem;

namespace {

// A whole-second date, as the archive carries it.
fs::file_time_type fileTime(int64_t secondsSinceEpoch)
{
    return fs::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::seconds(secondsSinceEpoch)));
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// --- IPP messages as CUPS writes them into control files -------------------

std::string u16(size_t n)
{
    return {static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

std::string attribute(uint8_t tag, const std::string& name, const std::string& value)
{
    return std::string(1, static_cast<char>(tag)) + u16(name.size()) + name + u16(value.size()) + value;
}

constexpr uint8_t kKeyword = 0x44, kURI = 0x45, kName = 0x42, kInteger = 0x21;

// Version 2.0, status 0, request-id 1; the two required operation
// attributes, then the job group's attributes as given (already encoded).
std::string controlFile(const std::string& jobAttributes, bool ended = true)
{
    return std::string("\x02\x00\x00\x00\x00\x00\x00\x01", 8) + "\x01" + attribute(0x47, "attributes-charset", "utf-8") +
           attribute(0x48, "attributes-natural-language", "en") + "\x02" + jobAttributes + (ended ? "\x03" : "");
}

std::string job(const std::string& printerURI, const std::string& name)
{
    return controlFile(attribute(kURI, "printer-uri", printerURI) + attribute(kName, "job-name", name));
}

// --- the fixture tree ------------------------------------------------------

class KVSpoolCollectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _root = _work / "root";
        fs::create_directories(spool());
        fs::create_directories(_root / "etc/cups");
    }

    // The work folder must stay removable, whatever a test did to it.
    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(_work, fs::perms::owner_all, fs::perm_options::add, ignored);
    }

    fs::path spool() const { return _root / "var/spool/cups"; }

    // The description line of an attribute with one text value.
    static std::string line(const std::string& key, const std::string& tag, const std::string& value)
    {
        return "    \"" + key + "\" (" + tag + "):  \"" + value + "\"";
    }

    // No part of the secret's text appears in any file or file name.
    static void expectNowhere(const fs::path& folder, const std::string& secret)
    {
        for (const auto& path : KVRelativePathsBelow(folder)) {
            EXPECT_FALSE(contains(path, secret)) << path;
            if (fs::is_regular_file(folder / path)) {
                EXPECT_FALSE(contains(KVReadFile(folder / path), secret)) << path;
            }
        }
    }

    KVTemporaryFolder _folder{"kvspool-"};
    const fs::path _work = _folder.path();
    fs::path _root;
};

}  // namespace

TEST_F(KVSpoolCollectionTest, ControlFilesAreFiledByPrinterWithTheirText)
{
    const int64_t date = 1388656800;  // 2014-01-02 10:00:00
    struct Fixture {
        const char* name;
        std::string contents;
    } fixtures[] = {
        {"c00001", job("ipp://localhost/printers/Office_Laser", "Quarterly report")},
        {"c00002", job("ipp://localhost/printers/", "Trailing slash")},
        {"c00003", job("ipp://localhost/printers/ \t\r\n", "Blank name")},
        {"c00004", job("ipp://localhost/printers/..", "Up one")},
        {"c00005", job("ipp://localhost/printers/.", "Here")},
        {"c00006", controlFile(attribute(kName, "job-name", "No printer"))},
        {"c00007", job("  ipp://localhost/printers/Front_Desk \n", "Padded")},
        // Decoding stops at an integer of two octets: what came before shows.
        {"c00008", controlFile(attribute(kURI, "printer-uri", "ipp://localhost/printers/Lab") +
                                   attribute(kName, "job-name", "Partial job") +
                                   attribute(kInteger, "copies", std::string("\x00\x02", 2)) +
                                   attribute(kKeyword, "job-sheets", "none"))},
        {"c00009", job("ipp://localhost/printers/Office_Laser", "Unreadable")},
        // Its name with an extension: its text must not take c00001's place.
        {"c00001.x", job("ipp://localhost/printers/Office_Laser", "Same stem")},
    };
    for (const auto& f : fixtures) {
        KVWriteFile(spool() / f.name, f.contents);
        fs::last_write_time(spool() / f.name, fileTime(date));
    }
    // Not directly in the spool folder, and not a control file.
    KVWriteFile(spool() / "tmp/c00099", job("ipp://localhost/printers/Office_Laser", "Temporary"));
    KVWriteFile(spool() / "a00001", job("ipp://localhost/printers/Office_Laser", "Other"));

    KVGatheringRun run(_work.string());
    run.setSystemRoot(_root.string());
    // Root reads every file: the unreadable control file needs an account
    // that the file's mode keeps out.
    if (::geteuid() == 0) {
        struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        run.setAccount(nobody->pw_uid, nobody->pw_gid);
        ASSERT_EQ(std::system(("chmod -R a+rX '" + _work.string() + "'").c_str()), 0);
    }
    fs::permissions(spool() / "c00009", fs::perms::none);
    // The control file it could not read makes the archive incomplete.
    run.setExpectedStatus(2);
    ASSERT_TRUE(run.gather(true, "Spool")) << run.lastError();
    fs::path metadata = fs::path(run.unzipped()) / "Logs/Metadata";

    EXPECT_EQ(KVRelativePathsBelow(metadata),
              (std::vector<std::string>{"Front_Desk", "Front_Desk/c00007", "Front_Desk/c00007.txt", "Lab",
                                        "Lab/c00008", "Lab/c00008.txt", "Office_Laser", "Office_Laser/c00001",
                                        "Office_Laser/c00001.txt", "Office_Laser/c00001.x",
                                        "Office_Laser/c00001.x.txt", "Unknown", "Unknown/c00002", "Unknown/c00002.txt",
                                        "Unknown/c00003", "Unknown/c00003.txt", "Unknown/c00004",
                                        "Unknown/c00004.txt", "Unknown/c00005", "Unknown/c00005.txt",
                                        "Unknown/c00006", "Unknown/c00006.txt"}));
    EXPECT_FALSE(fs::exists(fs::path(run.unzipped()) / "Logs/Unknown")) << "climbed out of Logs/Metadata";

    // The manifest says which control file could not be read, and why.
    std::vector<std::string> unreadable;
    for (const auto& [source, reason] : KVManifestSkips(run.unzipped())) {
        if (reason == "not permitted") {
            unreadable.push_back(source);
        }
    }
    EXPECT_EQ(unreadable, std::vector<std::string>{(spool() / "c00009").string()});

    // The copy is the control file; its text is the decoded job, both dated
    // like the control file.
    EXPECT_EQ(KVReadFile(metadata / "Office_Laser/c00001"), fixtures[0].contents);
    std::string text = KVReadFile(metadata / "Office_Laser/c00001.txt");
    EXPECT_TRUE(contains(text, line("printer-uri", "uri", "ipp://localhost/printers/Office_Laser"))) << text;
    EXPECT_TRUE(contains(text, line("job-name", "name", "Quarterly report"))) << text;
    EXPECT_TRUE(contains(text, "    status: 0 (")) << text;
    EXPECT_TRUE(contains(KVReadFile(metadata / "Office_Laser/c00001.x.txt"), line("job-name", "name", "Same stem")));
    for (const char* file : {"Office_Laser/c00001", "Office_Laser/c00001.txt", "Unknown/c00004.txt", "Lab/c00008.txt"}) {
        EXPECT_EQ(fs::last_write_time(metadata / file), fileTime(date)) << file;
    }

    // A corrupt control file keeps what was decoded before the fault.
    std::string partial = KVReadFile(metadata / "Lab/c00008.txt");
    EXPECT_TRUE(contains(partial, line("job-name", "name", "Partial job"))) << partial;
    EXPECT_TRUE(contains(partial, line("printer-uri", "uri", "ipp://localhost/printers/Lab"))) << partial;
    EXPECT_FALSE(contains(partial, "copies")) << partial;
    EXPECT_FALSE(contains(partial, "job-sheets")) << partial;
}

// A control file with a secret in its attributes keeps its octets, the
// secret's overwritten with asterisks, so that support still has the message
// CUPS wrote and its text says the same.
TEST_F(KVSpoolCollectionTest, ControlFilesHoldingASecretAreMaskedInPlace)
{
    const std::string secret = "Sup3rS3cret";
    const std::string stars(secret.size(), '*');
    const std::string office = "ipp://localhost/printers/Office_Laser";
    struct Fixture {
        const char* name;
        std::string contents;
        std::string staged;                 // under Logs/Metadata; empty: none
        std::vector<std::string> findings;  // listed as masked, or as dropped without a staged file
    } fixtures[] = {
        {"c00021", controlFile(attribute(kURI, "printer-uri", office) + attribute(0x30, "job-password", secret)),
         "Office_Laser/c00021", {"job-password value"}},
        // The user name stays; only the password goes.
        {"c00022",
         controlFile(attribute(kURI, "printer-uri", office) + attribute(0x41, "auth-info", "bob") +
                     attribute(0x41, "", secret)),
         "Office_Laser/c00022", {"auth-info value"}},
        // The printer's own address: filed by its last segment all the same.
        {"c00023", job("ipps://alice:" + secret + "@printhost/printers/Front_Desk", "Quarterly report"),
         "Front_Desk/c00023", {"password URI"}},
        // Inside a collection, and as text in other values (a name with its
        // language among them).
        {"c00024",
         controlFile(attribute(kURI, "printer-uri", office) + attribute(0x34, "job-presets", "") +
                     attribute(0x4A, "", "document-password") + attribute(0x41, "", secret) + attribute(0x37, "", "") +
                     attribute(0x36, "job-name", std::string("\0\x02", 2) + "en" + u16(27 + secret.size()) +
                                                     "From ipp://bob:" + secret + "@printhost/q") +
                     attribute(0x41, "job-message-from-operator", "job-password=" + secret)),
         "Office_Laser/c00024", {"document-password value", "job-password value", "password URI"}},
        // Past an attribute that does not decode no value can be found: the
        // file is left out, its text (what decoded) is kept.
        {"c00025",
         controlFile(attribute(kURI, "printer-uri", office) + attribute(kInteger, "copies", std::string("\0\x02", 2)) +
                     attribute(0x30, "job-password", secret)),
         "", {"a private key or an encoded password"}},
    };
    for (const auto& f : fixtures) {
        KVWriteFile(spool() / f.name, f.contents);
    }

    KVGatheringRun run(_work.string());
    run.setSystemRoot(_root.string());
    ASSERT_TRUE(run.gather(false, "Masked")) << run.lastError();
    const fs::path r = run.unzipped();
    const fs::path metadata = r / "Logs/Metadata";
    expectNowhere(r, secret);

    std::vector<std::vector<std::string>> expectedLeaks;
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        if (f.staged.empty()) {
            EXPECT_FALSE(fs::exists(metadata / "Office_Laser" / f.name));
            EXPECT_TRUE(fs::exists(metadata / "Office_Laser" / (std::string(f.name) + ".txt")));
            for (const auto& finding : f.findings) {
                expectedLeaks.push_back({"Logs/Metadata/Office_Laser/" + std::string(f.name), finding, "dropped"});
            }
            continue;
        }
        // Octet for octet the message CUPS wrote, but for the secret.
        std::string expected = f.contents;
        for (size_t at; (at = expected.find(secret)) != std::string::npos;) {
            expected.replace(at, secret.size(), stars);
        }
        const std::string raw = KVReadFile(metadata / f.staged);
        EXPECT_EQ(raw.size(), f.contents.size());
        EXPECT_TRUE(raw == expected);
        KVIPPError error = -1;
        auto packet = KVIPPPacketDecoding::packetWithDataRepresentation(raw, true, &error);
        EXPECT_EQ(error, kIPPErrorNone);
        EXPECT_EQ(KVReadFile(metadata / (f.staged + ".txt")), packet->sortedDescription());
        for (const auto& finding : f.findings) {
            expectedLeaks.push_back({"Logs/Metadata/" + f.staged, finding, "masked"});
        }
    }
    EXPECT_TRUE(contains(KVReadFile(metadata / "Office_Laser/c00022.txt"), "\"bob\", " + stars));
    EXPECT_TRUE(contains(KVReadFile(metadata / "Front_Desk/c00023.txt"),
                         line("printer-uri", "uri", "ipps://alice:" + stars + "@printhost/printers/Front_Desk")));
    std::sort(expectedLeaks.begin(), expectedLeaks.end());

    auto manifest = GWPlist::fromFile(r / ".manifest.plist");
    ASSERT_TRUE(manifest && manifest->objectForKey("leaks"));
    EXPECT_EQ(KVPlantedManifestLeaks(*manifest), expectedLeaks);
    EXPECT_EQ(manifest->objectForKey("complete")->booleanValue(), true);
}

TEST_F(KVSpoolCollectionTest, ConfigurationCopiesMaskEveryURIPassword)
{
    const std::string printers = "# Printer configuration file\n"
                                 "<Printer Office_Laser>\n"
                                 "Info Office Laser\n"
                                 "DeviceURI ipp://alice:s3cret@printhost/ipp/print\n"
                                 "State Idle\r\n"
                                 "</Printer>\n"
                                 "<Printer Lab>\n"
                                 "deviceuri smb://bob:s3cret@fileserver/lab\r\n"
                                 "DeviceURI socket://192.0.2.7:9100\n"
                                 "</Printer>";
    const std::string cupsd = "LogLevel warn\n"
                              "# relay: ipps://carol:s3cret@relay.example/ipp/print\n"
                              "Listen localhost:631\n";
    KVWriteFile(_root / "etc/cups/printers.conf", printers);
    KVWriteFile(_root / "etc/cups/cupsd.conf", cupsd);
    fs::permissions(_root / "etc/cups/printers.conf", fs::perms::owner_read | fs::perms::owner_write);

    KVGatheringRun run(_work.string());
    run.setSystemRoot(_root.string());
    ASSERT_TRUE(run.gather(false, "Conf")) << run.lastError();
    fs::path r = run.unzipped();

    std::string expectedPrinters = printers;
    for (auto [from, to] : {std::pair{"alice:s3cret@", "alice:******@"}, {"bob:s3cret@", "bob:******@"}}) {
        expectedPrinters.replace(expectedPrinters.find(from), std::string(from).size(), to);
    }
    EXPECT_EQ(KVReadFile(r / "Preferences/CUPS/printers.conf"), expectedPrinters);
    EXPECT_TRUE(contains(KVReadFile(r / "Preferences/CUPS/printers.conf"),
                         "DeviceURI ipp://alice:******@printhost/ipp/print\n"));
    std::string expectedCupsd = cupsd;
    expectedCupsd.replace(expectedCupsd.find("carol:s3cret@"), 13, "carol:******@");
    EXPECT_EQ(KVReadFile(r / "Preferences/CUPS/cupsd.conf"), expectedCupsd);
    expectNowhere(r, "s3cret");
}

TEST_F(KVSpoolCollectionTest, HeldJobsOfARealSchedulerArriveWithTheirDocuments)
{
    if (!KVCupsTestServer::isAvailable()) {
        GTEST_SKIP() << "cupsd, lp or ippeveprinter not installed";
    }
    KVCupsTestServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    ASSERT_TRUE(server.addIppEvePrinter("Office_Laser")) << server.lastError();

    const std::string pdf = "%PDF-1.4\n"
                            "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                            "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                            "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n"
                            "trailer << /Root 1 0 R >>\n"
                            "%%EOF\n";
    const std::string pcl = "\x1b" "E\x1b&l0O\x1b(s0p12h10v0s0b3T" "Hello from PCL\r\n\x0c\x1b" "E";
    const std::string blob = std::string("\x00\x01\x02\x03KV\xfe\xff\x10\x20", 10);
    fs::path documents = _work / "documents";
    KVWriteFile(documents / "report.pdf", pdf);
    KVWriteFile(documents / "page.pcl", pcl);
    KVWriteFile(documents / "blob.bin", blob);

    const std::string title = "Rapport trimestriel \xE2\x80\x94 \xC3\x89t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC";
    auto pdfJob = server.submitHeldJob("Office_Laser", {(documents / "report.pdf").string()}, {}, title);
    ASSERT_TRUE(pdfJob) << server.lastError();
    auto mixedJob = server.submitHeldJob(
        "Office_Laser", {(documents / "page.pcl").string(), (documents / "report.pdf").string(),
                         (documents / "blob.bin").string()},
        {"raw"}, "Three documents");
    ASSERT_TRUE(mixedJob) << server.lastError();
    for (int id : {*pdfJob, *mixedJob}) {
        ASSERT_TRUE(server.waitForControlFile(id)) << "no control file for job " << id;
    }

    fs::copy(server.spoolDirectory(), spool(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    char pdfName[16], mixedName[16];
    std::snprintf(pdfName, sizeof pdfName, "%05d", *pdfJob);
    std::snprintf(mixedName, sizeof mixedName, "%05d", *mixedJob);
    const std::string pdfControl = std::string("c") + pdfName, mixedControl = std::string("c") + mixedName;
    fs::last_write_time(spool() / pdfControl, fileTime(1420106400));  // 2015-01-01 10:00:00

    KVGatheringRun run(_work.string());
    run.setSystemRoot(_root.string());
    ASSERT_TRUE(run.gather(true, "Jobs")) << run.lastError();
    fs::path r = run.unzipped();

    EXPECT_EQ(KVRelativePathsBelow(r / "Logs/Metadata"),
              (std::vector<std::string>{"Office_Laser", "Office_Laser/" + pdfControl, "Office_Laser/" + pdfControl + ".txt",
                                        "Office_Laser/" + mixedControl, "Office_Laser/" + mixedControl + ".txt"}));
    EXPECT_EQ(KVReadFile(r / "Logs/Metadata/Office_Laser" / pdfControl), KVReadFile(spool() / pdfControl));
    std::string text = KVReadFile(r / "Logs/Metadata/Office_Laser" / (pdfControl + ".txt"));
    EXPECT_TRUE(contains(text, line("job-name", "name", title))) << text;
    EXPECT_TRUE(contains(text, "    \"printer-uri\" (uri):  \"ipp://")) << text;
    EXPECT_TRUE(contains(text, "/printers/Office_Laser\"")) << text;
    EXPECT_TRUE(contains(text, "\"job-state\" (enum):  4 [held]")) << text;
    EXPECT_EQ(fs::last_write_time(r / "Logs/Metadata/Office_Laser" / (pdfControl + ".txt")), fileTime(1420106400));
    std::string mixedText = KVReadFile(r / "Logs/Metadata/Office_Laser" / (mixedControl + ".txt"));
    EXPECT_TRUE(contains(mixedText, line("job-name", "name", "Three documents"))) << mixedText;

    const std::string d = std::string("d");
    std::map<std::string, std::string> expected = {
        {d + pdfName + "-001.pdf", pdf},
        {d + mixedName + "-001.data", pcl},
        {d + mixedName + "-002.pdf", pdf},
        {d + mixedName + "-003.data", blob},
    };
    std::vector<std::string> names;
    for (const auto& [name, contents] : expected) {
        names.push_back(name);
        EXPECT_EQ(KVReadFile(r / "Documents" / name), contents) << name;
    }
    EXPECT_EQ(KVRelativePathsBelow(r / "Documents"), names);

    // Without job data the documents stay out; the metadata does not.
    ASSERT_TRUE(run.gather(false, "NoJobs")) << run.lastError();
    EXPECT_FALSE(fs::exists(fs::path(run.unzipped()) / "Documents"));
    EXPECT_EQ(KVRelativePathsBelow(fs::path(run.unzipped()) / "Logs/Metadata").size(), 5u);
}

TEST_F(KVSpoolCollectionTest, JobDocumentsHoldingASecretAreLeftOutAndListedAsLeaks)
{
    const std::string secret = "Sup3rS3cret";
    // A long stretch without a line feed, as binary print data has, and a
    // secret in it across a mark where reading in pieces may cut it.
    const std::string binary(3 << 20, '\x01');
    auto withSecretAcross = [&](size_t mark) {
        return binary.substr(0, mark - 12) + " lpd://bob:" + secret + "@oldhost/queue " + binary.substr(mark - 12);
    };
    struct Document {
        const char* name;
        std::string contents;
        std::string staged;   // its name under Documents
        std::string finding;  // empty: kept as it is
    } documents[] = {
        {"d00001-001", "Quarterly figures\nfrom ipp://alice:" + secret + "@printhost/ipp/print\n", "d00001-001.data",
         "binary data holding: password URI"},
        {"d00002-001", "%!PS-Adobe-3.0\n%%Title: (job-password=" + secret + ")\nshowpage\n", "d00002-001.ps",
         "binary data holding: job-password value"},
        {"d00003-001", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Author (auth-info: bob," + secret + ") >> endobj\n",
         "d00003-001.pdf", "binary data holding: auth-info value"},
        {"d00004-001", withSecretAcross(64 << 10), "d00004-001.data", "binary data holding: password URI"},
        {"d00005-001", withSecretAcross(1 << 20), "d00005-001.data", "binary data holding: password URI"},
        {"d00006-001", withSecretAcross(2 << 20), "d00006-001.data", "binary data holding: password URI"},
        {"d00007-001", "%PDF-1.4\n1 0 obj << /Title (ipp://printhost/ipp/print) >> endobj\n", "d00007-001.pdf", ""},
        {"d00008-001", binary, "d00008-001.data", ""},
    };
    for (const auto& d : documents) {
        KVWriteFile(spool() / d.name, d.contents);
    }

    KVGatheringRun run(_work.string());
    run.setSystemRoot(_root.string());
    ASSERT_TRUE(run.gather(true, "Documents")) << run.lastError();
    const fs::path r = run.unzipped();
    expectNowhere(r, secret);

    std::vector<std::string> kept;
    std::vector<std::vector<std::string>> expectedLeaks;
    for (const auto& d : documents) {
        if (d.finding.empty()) {
            kept.push_back(d.staged);
            EXPECT_EQ(KVReadFile(r / "Documents" / d.staged), d.contents) << d.name;
        } else {
            expectedLeaks.push_back({"Documents/" + d.staged, d.finding, "dropped"});
        }
    }
    EXPECT_EQ(KVFileNamesIn(r / "Documents"), kept);
    auto manifest = GWPlist::fromFile(r / ".manifest.plist");
    ASSERT_TRUE(manifest && manifest->objectForKey("leaks"));
    EXPECT_EQ(KVPlantedManifestLeaks(*manifest), expectedLeaks);
    // What the archive holds by rule is still whole.
    EXPECT_EQ(manifest->objectForKey("complete")->booleanValue(), true);
}

// Documents whose names differ only where the archive's name drops it (the
// extension, which the detected format replaces) each keep an entry of their
// own, named the same way in every run.
TEST_F(KVSpoolCollectionTest, DocumentsSharingAnArchiveNameEachKeepTheirOwn)
{
    struct Document {
        const char* name;
        std::string staged;  // its name under Documents
    } documents[] = {
        {"d00012-001", "d00012-001.pdf"},
        {"d00012-001.pdf", "d00012-001~2.pdf"},
        {"d00012-001.prn", "d00012-001~3.pdf"},
        // Its own name is one the later ones were given.
        {"d00012-001~2", "d00012-001~2~2.pdf"},
        // The same stem, another format: no clash.
        {"d00012-001.ps", "d00012-001.ps"},
    };
    for (const auto& d : documents) {
        const std::string header = contains(d.staged, ".ps") ? "%!PS-Adobe-3.0\n" : "%PDF-1.4\n";
        KVWriteFile(spool() / d.name, header + "% document " + d.name + "\n");
    }

    KVGatheringRun run(_work.string());
    run.setSystemRoot(_root.string());
    for (const char* name : {"First", "Second"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(run.gather(true, name)) << run.lastError();
        const fs::path r = run.unzipped();
        std::vector<std::string> staged;
        for (const auto& d : documents) {
            staged.push_back(d.staged);
            EXPECT_EQ(KVReadFile(r / "Documents" / d.staged), KVReadFile(spool() / d.name)) << d.name;
        }
        std::sort(staged.begin(), staged.end());
        EXPECT_EQ(KVFileNamesIn(r / "Documents"), staged);

        auto manifest = GWPlist::fromFile(r / ".manifest.plist");
        ASSERT_TRUE(manifest && manifest->objectForKey("entries"));
        std::vector<std::string> listed;
        for (const auto& entry : manifest->objectForKey("entries")->items()) {
            std::string path = entry.objectForKey("path")->stringValue().value_or("");
            if (path.starts_with("Documents/")) {
                listed.push_back(path.substr(std::string("Documents/").size()));
            }
        }
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, staged);
        EXPECT_EQ(manifest->objectForKey("complete")->booleanValue(), true);
    }
}
