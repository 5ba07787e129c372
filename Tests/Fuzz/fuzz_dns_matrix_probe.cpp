// The lookup tool's output read as a probe of the DNS server matrix, its
// cell, and the verdict on ten such probes: whatever the tool wrote, a cell
// is one field of the matrix (printable, no line end, no two blanks in a
// row) and a verdict is one line.

#include <algorithm>
#include <string>
#include <vector>

#include "KVDNSServerMatrix.h"
#include "KVFuzzSupport.h"

namespace {

bool isOneField(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || (c == ' ' && i + 1 < text.size() && text[i + 1] == ' ')) {
            return false;
        }
    }
    return !text.empty() && text.front() != ' ' && text.back() != ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string output(KVFuzzText(data, size));
    // The exit status dig gives: 0, 9 (no answer), 127 (not started), other.
    const int32_t statuses[] = {0, 9, 127, 1};
    const int32_t status = statuses[KVFuzzChoice(data, size, 0, 3)];
    const double seconds = static_cast<double>(KVFuzzChoice(data, size, 1, 5000)) / 1000.0;

    const KVDNSServerMatrix::Probe probe = KVDNSServerMatrix::_probe({status, output, seconds});
    KV_FUZZ_REQUIRE(isOneField(KVDNSServerMatrix::_cellText(probe, seconds)));
    if (probe.outcome == KVDNSServerMatrix::Probe::Outcome::Answer) {
        KV_FUZZ_REQUIRE(!probe.status.empty());
    }

    // Ten probes: the output cut into ten pieces, each read on its own.
    std::vector<KVDNSServerMatrix::Probe> probes;
    const size_t piece = output.size() / 10 + 1;
    for (size_t i = 0; i < 10; ++i) {
        const size_t start = std::min(output.size(), i * piece);
        probes.push_back(KVDNSServerMatrix::_probe({status, output.substr(start, piece), seconds}));
    }
    const std::string verdict = KVDNSServerMatrix::_verdict(probes);
    KV_FUZZ_REQUIRE(!verdict.empty() && verdict.find('\n') == std::string::npos);
    return 0;
}
