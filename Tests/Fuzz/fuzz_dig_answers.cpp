// The lookup tool's output reduced to its answer lines, and the PTR and TXT
// rules of the DNS server tests over those lines (and over any lines).

#include <sstream>
#include <vector>

#include "KVDigQuery.h"
#include "KVFuzzSupport.h"
#include "KVNetworkDiagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string output(KVFuzzText(data, size));
    if (std::optional<std::vector<std::string>> lines = KVDigAnswerLines(output)) {
        (void)KVNetworkDiagnostics::_ptrAnswerTargets(*lines);
        (void)KVNetworkDiagnostics::_txtAnswerStrings(*lines);
    }
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    (void)KVNetworkDiagnostics::_ptrAnswerTargets(lines);
    (void)KVNetworkDiagnostics::_txtAnswerStrings(lines);
    return 0;
}
