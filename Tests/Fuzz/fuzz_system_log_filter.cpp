// The collector's filter of the system log, over any text and over the same
// text read from a file. What it keeps are the input's lines that name
// mDNSResponder, discoveryd, avahi-daemon or kestrova (in any case), each as
// it was and in the input's order, joined by line feeds; text that is not
// UTF-8 keeps nothing and says so. The file is read in pieces: the text may
// also stand after a hole of zeros, one line longer than any log writes
// (which is left out), so that it runs across the boundary between pieces
// where the fuzzer chooses.

#include <cctype>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "GWStrings.h"
#include "KVFuzzSupport.h"
#include "KVGatherDiagnostics.h"

struct KVGatherDiagnosticsTesting {
    static std::string filtered(std::string_view text, bool* notUTF8)
    {
        return KVGatherDiagnostics::_filteredSystemLogLines(text, notUTF8);
    }
    static std::optional<std::string> filteredFile(int descriptor, bool* notUTF8)
    {
        return KVGatherDiagnostics::_filteredSystemLogLinesOfFile(descriptor, notUTF8);
    }
};

namespace {

const char* const kWords[] = {"mdnsresponder", "discoveryd", "avahi-daemon", "kestrova"};
// The pieces the collector reads the file in. The hole is two of them long
// less the bytes of the text that reach before the second boundary, and
// longer than any line the collector holds.
constexpr size_t kPiece = size_t(1) << 20;

bool namesAWord(std::string_view line)
{
    std::string lower(line);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : kWords) {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::string expectedLines(std::string_view text)
{
    std::string kept;
    bool first = true;
    for (;;) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (namesAWord(line)) {
            kept += first ? "" : "\n";
            kept += line;
            first = false;
        }
        if (end == std::string_view::npos)
            return kept;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::string> filteredFile(std::string_view bytes, size_t offset, bool* notUTF8)
{
    const std::string path = KVFuzzTemporaryFolder() + "/syslog";
    KVFuzzWriteFile(path, bytes, offset);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    KV_FUZZ_REQUIRE(fd >= 0);
    auto kept = KVGatherDiagnosticsTesting::filteredFile(fd, notUTF8);
    close(fd);
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = KVFuzzText(data, size);
    const bool utf8 = GWIsValidUTF8(text);
    const std::string expected = utf8 ? expectedLines(text) : std::string();

    bool notUTF8 = false;
    KV_FUZZ_REQUIRE(KVGatherDiagnosticsTesting::filtered(text, &notUTF8) == expected);
    KV_FUZZ_REQUIRE(notUTF8 == !utf8);

    notUTF8 = false;
    KV_FUZZ_REQUIRE(filteredFile(text, 0, &notUTF8) == expected);
    KV_FUZZ_REQUIRE(notUTF8 == !utf8);

    // Behind the hole, the text's first line belongs to the overlong one.
    if (KVFuzzChoice(data, size, 0, 3) != 0)
        return 0;
    const size_t firstLineEnd = text.find('\n');
    const std::string_view after =
        firstLineEnd == std::string_view::npos ? std::string_view() : text.substr(firstLineEnd + 1);
    const bool afterUTF8 = GWIsValidUTF8(after);
    notUTF8 = false;
    const auto kept = filteredFile(text, 2 * kPiece - KVFuzzChoice(data, size, 1, size), &notUTF8);
    KV_FUZZ_REQUIRE(kept == (afterUTF8 ? expectedLines(after) : std::string()));
    KV_FUZZ_REQUIRE(notUTF8 == !afterUTF8);
    return 0;
}
