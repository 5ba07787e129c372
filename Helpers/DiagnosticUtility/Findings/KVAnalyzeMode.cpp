#include "KVAnalyzeMode.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "GWStrings.h"
#include "KVArchiveContents.h"

namespace {

constexpr const char* kUsage = "usage: kestrova-diag --analyze [--json] ARCHIVE|FOLDER...\n";
// A folder of archives is read to this many; more are named as left out.
constexpr size_t kMaxArchivesOfFolder = 10000;
// A folder's archives may lie in folders of their own (one a host, as a
// fleet's gathering files them) this many levels down.
constexpr int kDeepestArchiveFolder = 3;

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool written(const std::string& text)
{
    errno = 0;
    bool ok = std::fputs(text.c_str(), stdout) >= 0;
    ok = std::fflush(stdout) == 0 && ok;
    if (!ok || std::ferror(stdout)) {
        int err = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "kestrova-diag: standard output refused the findings: %s\n", std::strerror(err));
        return false;
    }
    return true;
}

}  // namespace

KVFindingsReport::Analysed KVAnalyzeMode::analyse(const std::string& archive)
{
    KVFindingsReport::Analysed analysed;
    analysed.archive = archive;
    std::string reason;
    std::optional<KVArchiveContents> contents;
    if (isDirectory(archive)) {
        contents = KVArchiveContents::contentsOfFolder(archive, &reason);
        if (contents && !contents->hasFile(".manifest.plist")) {
            contents.reset();
            reason = "it is not a diagnostic archive: it holds no .manifest.plist";
        }
    } else {
        contents = KVArchiveContents::contentsOfArchive(archive, &reason);
    }
    if (!contents) {
        analysed.reason = reason;
        return analysed;
    }
    analysed.readable = true;
    analysed.facts = KVArchiveFacts::factsOfContents(*contents);
    analysed.findings = KVFindingRules::findingsOfFacts(analysed.facts);
    return analysed;
}

std::vector<std::string> KVAnalyzeMode::archivesOfOperands(const std::vector<std::string>& operands)
{
    namespace fs = std::filesystem;
    std::vector<std::string> archives;
    for (const auto& operand : operands) {
        if (!isDirectory(operand) || fs::exists(fs::path(operand) / ".manifest.plist")) {
            archives.push_back(operand);
            continue;
        }
        std::vector<std::string> zips;
        std::error_code ec;
        // No link to a folder is followed.
        for (fs::recursive_directory_iterator it(operand, ec), end; !ec && it != end; it.increment(ec)) {
            if (it.depth() + 1 >= kDeepestArchiveFolder) {
                it.disable_recursion_pending();
            }
            std::error_code typeError;
            if (it->path().extension() == ".zip" && it->is_regular_file(typeError)) {
                zips.push_back(it->path().string());
            }
            if (zips.size() > kMaxArchivesOfFolder) {
                break;
            }
        }
        if (!ec && zips.empty()) {
            std::fprintf(stderr, "kestrova-diag: %s holds no archives\n", operand.c_str());
        }
        if (ec) {
            // Listed as an archive of its own, it is reported unreadable.
            archives.push_back(operand);
            continue;
        }
        std::sort(zips.begin(), zips.end());
        if (zips.size() > kMaxArchivesOfFolder) {
            std::fprintf(stderr, "kestrova-diag: %s holds more than %zu archives; only the first are analysed\n",
                         operand.c_str(), kMaxArchivesOfFolder);
            zips.resize(kMaxArchivesOfFolder);
        }
        archives.insert(archives.end(), zips.begin(), zips.end());
    }
    return archives;
}

int KVAnalyzeMode::run(int argc, char** argv)
{
    bool json = false;
    std::vector<std::string> operands;
    bool folderGiven = false;
    for (int i = 2; i < argc; ++i) {
        if (argv[i] == nullptr) {
            continue;
        }
        std::string argument = argv[i];
        if (argument == "--json") {
            json = true;
        } else if (GWHasPrefix(argument, "--") && !GWHasPrefix(argument, "--/")) {
            std::fprintf(stderr, "kestrova-diag: --analyze does not know the option %s\n%s", argument.c_str(), kUsage);
            return 64;
        } else {
            folderGiven = folderGiven || (isDirectory(argument) && !std::filesystem::exists(argument + "/.manifest.plist"));
            operands.push_back(argument);
        }
    }
    if (operands.empty()) {
        std::fprintf(stderr, "kestrova-diag: --analyze needs an archive or a folder of archives\n%s", kUsage);
        return 64;
    }
    std::vector<KVFindingsReport::Analysed> analysed;
    for (const auto& archive : archivesOfOperands(operands)) {
        analysed.push_back(analyse(archive));
    }
    if (analysed.empty()) {
        return kExitUnreadable;
    }
    int status = 0;
    for (const auto& archive : analysed) {
        if (!archive.readable) {
            std::fprintf(stderr, "kestrova-diag: %s cannot be analysed: %s\n", archive.archive.c_str(),
                         archive.reason.c_str());
            status = kExitUnreadable;
        } else if (status == 0 && KVFindingsReport::countOf(archive.findings, KVFindingSeverity::Error) > 0) {
            status = kExitErrorFound;
        }
    }
    std::string text;
    if (json) {
        text = KVFindingsReport::json(analysed);
    } else if (analysed.size() == 1 && !folderGiven) {
        text = analysed.front().readable ? KVFindingsReport::text(analysed.front().facts, analysed.front().findings)
                                         : std::string();
    } else {
        text = KVFindingsReport::table(analysed);
    }
    if (!text.empty() && !written(text)) {
        return kExitUnreadable;
    }
    return status;
}
