#include "GWPlist.h"
#include "KVTestFiles.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct Outcome {
    int status;
    std::string standardOutput;
    std::string standardError;
};

// Runs an executable with its output captured, or sent to `standardOutput`
// when one is named (such as /dev/full).
Outcome run(const std::string& executable, const std::vector<std::string>& arguments,
            const std::string& standardOutput = {})
{
    KVTemporaryFolder dir("kvhelp");
    std::string command = "'" + executable + "'";
    for (const auto& a : arguments) {
        command += " '" + a + "'";
    }
    const std::string out = standardOutput.empty() ? dir.path() + "/out" : standardOutput;
    command += " </dev/null >'" + out + "' 2>'" + dir.path() + "/err'";
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, standardOutput.empty() ? KVReadFile(out) : std::string(),
            KVReadFile(dir.path() + "/err")};
}

std::string infoString(const char* key)
{
    auto info = GWPlist::fromFile(KESTROVA_BINARY_DIR "/Info.plist");
    if (!info || info->objectForKey(key) == nullptr) {
        return {};
    }
    return info->objectForKey(key)->stringValue().value_or("");
}

TEST(KVCommandLineHelp, HelpAndVersionAnswerOnStandardOutput)
{
    auto help = run(KESTROVA_EXECUTABLE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.standardError, "");
    for (const char* mode : {"--gatherLogs ARCHIVE USER", "--gatherLogsWithJobData ARCHIVE USER", "--netDiagnostics",
                             "--logEnable", "--logDisable", "--logStatus", "--analyze [--json] ARCHIVE", "--version",
                             "Exit status"}) {
        EXPECT_NE(help.standardOutput.find(mode), std::string::npos) << mode;
    }
    EXPECT_TRUE(help.standardOutput.starts_with("usage: kestrova-diag ")) << help.standardOutput;

    // The version is the one the build wrote into the info dictionary.
    const std::string version = infoString("CFBundleShortVersionString");
    const std::string build = infoString("CFBundleVersion");
    ASSERT_FALSE(version.empty());
    auto shown = run(KESTROVA_EXECUTABLE, {"--version"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.standardError, "");
    EXPECT_EQ(shown.standardOutput, "kestrova-diag (Kestrova Diagnostic Utility) " + version + "\nbuild " + build + "\n");

    // Only the first argument chooses: later ones are the mode's own.
    auto later = run(KESTROVA_EXECUTABLE, {"--gatherLogs", "--help"});
    EXPECT_EQ(later.status, 64);
    EXPECT_EQ(later.standardOutput, "");
}

TEST(KVCommandLineHelp, InformationThatCannotBeGivenFails)
{
    // A full standard output: the text never arrived, so it is no success.
    for (const char* option : {"--help", "--version"}) {
        auto full = run(KESTROVA_EXECUTABLE, {option}, "/dev/full");
        EXPECT_EQ(full.status, 1) << option;
        EXPECT_NE(full.standardError.find("kestrova-diag: standard output refused the text: No space left on device"),
                  std::string::npos)
            << option << ": " << full.standardError;
    }

    // A copy without the embedded info dictionary has no version to tell.
    KVTemporaryFolder dir("kvhelp");
    const std::string bare = dir.path() + "/kestrova-diag";
    const std::string strip = "objcopy --remove-section .info_plist '" KESTROVA_EXECUTABLE "' '" + bare + "'";
    ASSERT_EQ(std::system(strip.c_str()), 0);
    auto unknown = run(bare, {"--version"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.standardOutput, "");
    EXPECT_EQ(unknown.standardError,
              "kestrova-diag: the version is unknown: this executable carries no info dictionary\n");
    EXPECT_EQ(run(bare, {"--help"}).status, 0);
}

}  // namespace
