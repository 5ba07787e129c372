/*
 * Answers the two options that only give information, and returns an exit status for them or none
 * when a mode has to take the command line. Both answers go through one routine that writes and
 * flushes standard output and turns a failed write into a message and status 1. A version that
 * cannot be found gives the same status without writing to standard output.
 */
#include "KVCommandLineHelp.h"

#include "GWEnvironment.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kHelp =
    "usage: kestrova-diag --gatherLogs ARCHIVE USER\n"
    "       kestrova-diag --gatherLogsWithJobData ARCHIVE USER\n"
    "       kestrova-diag --netDiagnostics\n"
    "       kestrova-diag --logEnable | --logDisable | --logStatus\n"
    "       kestrova-diag --analyze [--json] ARCHIVE|FOLDER...\n"
    "       kestrova-diag --help | --version\n"
    "\n"
    "Gathers what Kestrova's support needs when printing misbehaves. Started\n"
    "without a mode, it opens the desktop window.\n"
    "\n"
    "  --gatherLogs ARCHIVE USER    collect a diagnostic zip archive at ARCHIVE\n"
    "                               (\".zip\" appended unless it ends in \"zip\")\n"
    "                               with the Kestrova preferences and logs of USER\n"
    "  --gatherLogsWithJobData ARCHIVE USER\n"
    "                               the same, with the documents of queued jobs\n"
    "  --netDiagnostics             print the network report on standard output\n"
    "  --logEnable, --logDisable    switch CUPS debug logging on or off\n"
    "  --logStatus                  print \"on\" or \"off\": whether CUPS logs at a\n"
    "                               debug level\n"
    "  --analyze [--json] ARCHIVE|FOLDER...\n"
    "                               print the findings of saved archives: one\n"
    "                               archive's in full, several (or a folder of\n"
    "                               them) as one table; --json for tools\n"
    "  --help                       print this help and exit\n"
    "  --version                    print the version and exit\n"
    "\n"
    "Exit status: 0 when the mode did its job; 2 when the archive was written\n"
    "without something it wanted (its .manifest.plist says what); 1 when no\n"
    "archive was written (a line on standard error says why), no network\n"
    "interface is active, a logging switch did not take or the logging status\n"
    "cannot be told (a line on standard error says why); 64 for a command line\n"
    "it cannot act on. --analyze exits 0 when no archive has an error finding,\n"
    "3 when one has, and 1 when an archive cannot be read.\n"
    "\n"
    "Gathering reads root-only files and the logging switches change the\n"
    "scheduler's configuration: run them as root (sudo or pkexec).\n"
    "See kestrova-diag(1) for the settings and files.\n";

// Writes the text whole and flushed; a full or closed standard output is
// said on standard error, as a text that never arrived is no answer.
int printed(const std::string& text)
{
    // Cleared so that the message below cannot name an error left behind by an earlier call.
    errno = 0;
    bool ok = std::fputs(text.c_str(), stdout) >= 0;
    // The flush stands left of && so that it runs even when fputs has failed. Standard output is
    // usually buffered, so a full disk may show only here.
    ok = std::fflush(stdout) == 0 && ok;
    if (!ok || std::ferror(stdout)) {
        // The stream's error flag can be set by an earlier write while errno is still 0 here; EIO
        // then stands in, so that the message never reads "Success".
        int err = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "kestrova-diag: standard output refused the text: %s\n", std::strerror(err));
        return kKVExitInformationFailed;
    }
    return 0;
}

int printVersion()
{
    auto version = GWEnvironment::appReadableVersion();
    if (!version) {
        std::fputs("kestrova-diag: the version is unknown: this executable carries no info dictionary\n", stderr);
        return kKVExitInformationFailed;
    }
    // Only the version is indispensable: a missing name falls back to a fixed one, and a missing
    // build just drops its line. Version 2.1 with build 345 gives two lines, the first ending in
    // "2.1", the second "build 345".
    std::string text = "kestrova-diag (" + GWEnvironment::appName().value_or("Kestrova Diagnostic Utility") +
                       ") " + *version + "\n";
    if (auto build = GWEnvironment::appBuildVersion()) {
        text += "build " + *build + "\n";
    }
    return printed(text);
}

}  // namespace

std::optional<int> KVRunInformationOption(int argc, char** argv)
{
    // The null test has to come before the string_view below, which measures the string it is
    // built from.
    if (argc < 2 || argv[1] == nullptr) {
        return std::nullopt;
    }
    const std::string_view argument = argv[1];
    // The whole argument must match, so "-h" or "--help=all" gives none and is left to the modes.
    if (argument == "--help") {
        return printed(kHelp);
    }
    if (argument == "--version") {
        return printVersion();
    }
    return std::nullopt;
}
