// `kestrova-diag --analyze` on archives zipped here with the real zip from
// two staged trees: a healthy gathering made in the test LAN, and the same
// with a stopped queue, an aborted job, CUPS errors, debug logging, an
// unfit DNS server, a firewall rule, a crash and a source not permitted.

#include <filesystem>
#include <gtest/gtest.h>

#include "KVChildProcess.h"
#include "KVTestFiles.h"

#include <string>
#include <vector>

namespace {

// Runs the real executable on zips of the fixture trees and checks its exit status, its report and
// its error output. Each test makes its archives in a temporary folder of its own, passes their
// paths through one helper that starts the process, and compares the text that comes back. One
// archive gives a list of findings, several or a folder give a table or JSON, and unusable input
// gives an error line. The expected counts and evidence lines depend on the fixture trees, so a
// change there must be matched here.
const std::string kFixtures = KESTROVA_SOURCE_DIR "/Tests/DiagnosticUtility/Fixtures/findings";

KVChildProcess::Result analyze(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {KESTROVA_EXECUTABLE, "--analyze"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return KVChildProcess::run(argv, {}, 60.0);
}

// The fixture tree zipped as the gathering zips it: one top folder.
std::string zipped(const KVTemporaryFolder& folder, const std::string& tree, const std::string& name)
{
    // The name may hold a subfolder, as in "hostb/b-broken", but that folder must exist before the
    // call. zip adds to an archive that is already there, so a name is used once per temporary
    // folder.
    std::string archive = folder / (name + ".zip");
    auto result = KVChildProcess::run({"/bin/sh", "-c", "cd '" + kFixtures + "' && zip -qr '" + archive + "' " + tree},
                                      {}, 60.0);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(result.status, 0) << result.errorOutput;
    return archive;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(KVAnalyzeMode, OneArchivePrintsItsFindingsAndExitsByTheirSeverity)
{
    KVTemporaryFolder folder("kvanalyze");
    auto healthy = analyze({zipped(folder, "healthy", "healthy")});
    EXPECT_EQ(healthy.status, 0) << healthy.errorOutput;
    EXPECT_TRUE(contains(healthy.output, "Findings for healthy (host host, gathered 2027-01-05 04:10:19 UTC)\n"
                                         "0 errors, 0 warnings, 0 notes\n\nNo problem found.\n"))
        << healthy.output;

    const std::string archive = zipped(folder, "broken", "broken");
    auto broken = analyze({archive});
    EXPECT_EQ(broken.status, 3) << broken.errorOutput;
    // The prefix fixes the header, the counts and which error is printed first, all in one
    // comparison.
    EXPECT_TRUE(broken.output.starts_with("Findings for broken (host host, gathered 2027-01-05 04:10:19 UTC)\n"
                                          "4 errors, 6 warnings, 0 notes\n\n"
                                          "error: Printer Office_Laser is stopped: Paper jam in tray 2 [printer-stopped]\n"))
        << broken.output;
    // A fragment ending in a newline fixes the end of its line; the DNS warning has none, so what
    // follows it is left open.
    for (const char* line : {"error: Job 12 on Office_Laser was aborted: Paper jam in tray 2 [jobs-failed]\n",
                             "    evidence: Logs/Metadata/Office_Laser/c00012.txt:8\n",
                             "    evidence: SystemInfo/firewall.txt:4\n",
                             "    Shared No\n    evidence: Preferences/CUPS/printers.conf:2\n",
                             "warning: DNS server 198.51.100.54 is unfit for wide-area service discovery",
                             "    not permitted (1): /var/log/cups/error_log.2 \u2014 collect as root\n"}) {
        EXPECT_TRUE(contains(broken.output, line)) << line << "\n" << broken.output;
    }
    // The last error comes before the first warning.
    EXPECT_LT(broken.output.rfind("\nerror: "), broken.output.find("\nwarning: "));
    // The same archive gives the same bytes, and a staged folder the same findings.
    EXPECT_EQ(analyze({archive}).output, broken.output);
    // The zip, its top folder and the staged folder are all called broken, so the name in the
    // header agrees whichever of them it comes from.
    EXPECT_EQ(analyze({kFixtures + "/broken"}).output, broken.output);
}

TEST(KVAnalyzeMode, SeveralArchivesOrAFolderGiveOneTable)
{
    KVTemporaryFolder folder("kvanalyze");
    zipped(folder, "healthy", "a-healthy");
    // Filed by host, as a fleet's gathering files them, beside other files.
    std::filesystem::create_directories(folder / "hostb");
    zipped(folder, "broken", "hostb/b-broken");
    folder.write("gather-status.json", "{}\n");
    auto table = analyze({folder.path()});
    EXPECT_EQ(table.status, 3) << table.errorOutput;
    auto lines = std::vector<std::string>();
    // Takes only text closed by a newline: "ab\ncd\n" gives "ab" (0 to 2), then "cd" (3 to 5), and
    // the search from 6 ends the loop. A last line without its newline would not be counted.
    for (size_t start = 0, end; (end = table.output.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(table.output.substr(start, end - start));
    }
    // One heading and two archives; gather-status.json gets no row. It is fatal because the lines
    // are indexed below.
    ASSERT_EQ(lines.size(), 3u) << table.output;
    EXPECT_TRUE(lines[0].starts_with("archive ")) << lines[0];
    for (const char* column : {"host", "gathered", "errors", "warnings", "notes", "printer-stopped", "jobs-failed",
                               "firewall-blocks", "archive-incomplete"}) {
        EXPECT_TRUE(contains(lines[0], column)) << column << "\n" << lines[0];
    }
    EXPECT_FALSE(contains(lines[0], "scheduler-not-running")) << "only rules that fired have a column";
    EXPECT_TRUE(contains(lines[1], "a-healthy.zip")) << lines[1];
    // The spaces on both sides make this a cell holding just 0, not a digit inside a date or a
    // larger number.
    EXPECT_TRUE(contains(lines[1], "  0  ")) << lines[1];
    EXPECT_TRUE(contains(lines[2], "hostb/b-broken.zip")) << lines[2];

    auto json = analyze({"--json", folder.path()});
    EXPECT_EQ(json.status, 3);
    // JSON names the archive by its full path, while the table row for the nested one is checked
    // by its path below the folder.
    EXPECT_TRUE(json.output.starts_with("{\"archives\": [\n  {\"archive\": \"" + folder.path() + "/a-healthy.zip\""))
        << json.output;
    EXPECT_TRUE(contains(json.output, "\"counts\": {\"error\": 4, \"warning\": 6, \"note\": 0}")) << json.output;
    EXPECT_TRUE(contains(json.output, "{\"path\": \"SystemInfo/firewall.txt\", \"line\": 4}")) << json.output;
}

TEST(KVAnalyzeMode, WhatIsNoArchiveOfOursIsRefusedWithALine)
{
    KVTemporaryFolder folder("kvanalyze");
    const std::string healthy = zipped(folder, "healthy", "healthy");
    const std::string text = folder.write("notes.zip", "not a zip");
    // A zip of something else: no manifest in its one top folder.
    auto other = KVChildProcess::run(
        {"/bin/sh", "-c", "cd '" + kFixtures + "' && zip -qr '" + folder.path() + "/other.zip' healthy/SystemInfo"},
        {}, 60.0);
    // Only the SystemInfo subfolder was zipped, so the top folder is still "healthy" but the
    // manifest beside SystemInfo is left out.
    ASSERT_EQ(other.status, 0);
    std::filesystem::create_directories(folder / "empty");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* said;
    };
    // Status 64 stands for a wrong command line, 1 for input that cannot be analysed. The third
    // case shows that one good archive does not make up for a missing one.
    const Case cases[] = {
        {{text}, 1, "notes.zip cannot be analysed: it cannot be read as a zip archive"},
        {{folder / "other.zip"}, 1, "other.zip cannot be analysed: it is not a diagnostic archive: it holds no .manifest.plist"},
        {{healthy, folder / "missing.zip"}, 1, "missing.zip cannot be analysed"},
        {{}, 64, "--analyze needs an archive"},
        {{"--tabular", healthy}, 64, "does not know the option --tabular"},
        {{folder / "empty"}, 1, "empty holds no archives"},
    };
    for (const Case& c : cases) {
        auto result = analyze(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.said;
        EXPECT_TRUE(contains(result.errorOutput, c.said)) << result.errorOutput;
    }
    // The unreadable archive has its row in the table too.
    auto table = analyze({healthy, text});
    // With more than one archive the failure is also reported on standard output, as a row, where
    // the cases above look at the error output.
    EXPECT_TRUE(contains(table.output, "notes.zip") && contains(table.output, "cannot be read: ")) << table.output;
}

}  // namespace
