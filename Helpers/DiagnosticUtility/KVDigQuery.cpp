/*
 * Asks a DNS question by running dig and reduces what it prints to the lines of the answer
 * section. A request becomes an argument list, the run keeps status, output and duration, and the
 * parser then turns the output into lines or nullopt. Running and reading are separate steps that
 * share no state, so a caller can keep the raw run and read its answer later.
 */
#include "KVDigQuery.h"

#include "GWLogger.h"
#include "GWPlatformPaths.h"
#include "GWStrings.h"
#include "KVRunCommand.h"

#include <chrono>
#include <string_view>

std::vector<std::string> KVDigQueryArguments(const std::string& server, const std::optional<std::string>& port,
                                             const std::string& name, const std::string& type, int32_t options)
{
    const bool tcp = (options & KVDigQueryTCP) != 0;
    const bool udpOnly = (options & KVDigQueryUDPOnly) != 0;
    const bool edns0 = (options & KVDigQueryEDNS0) != 0;

    std::vector<std::string> arguments;
    // TCP and UDP-only together cancel out: neither flag is passed and dig keeps its own default.
    if (tcp && !udpOnly) {
        arguments.emplace_back("+tcp");
    } else if (udpOnly && !tcp) {
        // Makes dig accept a truncated UDP answer instead of asking again over TCP.
        arguments.emplace_back("+ignore");
    }
    if (udpOnly && edns0) {
        arguments.emplace_back("+edns=0");
        // dig advertises only 1232 bytes by default, too small for the large
        // test answers over UDP; ask for the buffer a DNS-SD client offers.
        arguments.emplace_back("+bufsize=4096");
    }
    arguments.push_back("@" + server);
    arguments.emplace_back("-p");
    arguments.push_back(port.value_or("53"));
    const auto timing = GWPlatformPaths::command(GWPlatformPaths::SystemOutput::DNSAnswers).arguments;
    arguments.insert(arguments.end(), timing.begin(), timing.end());
    // Names come from resolver files and DNS answers: one that dig would
    // take for an option is handed over as the query name explicitly.
    auto readAsOption = [](const std::string& text) { return text.starts_with('-') || text.starts_with('+'); };
    // A name such as "-x" would otherwise start a reverse lookup; after -q it is plain text.
    if (readAsOption(name)) {
        arguments.emplace_back("-q");
    }
    arguments.push_back(name);
    if (readAsOption(type)) {
        arguments.emplace_back("-t");
    }
    arguments.push_back(type);
    return arguments;
}

std::optional<std::vector<std::string>> KVDigAnswerLines(const std::string& output)
{
    std::vector<std::string> lines;
    bool inAnswer = false;
    bool noError = false;
    std::string_view rest = output;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string line = GWTrimWhitespaceAndNewlines(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);

        // Reading stops here. If the warning precedes the header, noError is still false and the
        // result is nullopt, whatever records follow.
        if (line.starts_with(";; Warning: Message parser reports malformed")) {
            break;
        }
        // The order of these tests matters: a ";;" line closes the section before the line could
        // be stored, and "ANSWER SECTION" opens it only after that. So the heading itself is left
        // out, the records below it are kept, and the next ";;" line ends them.
        if (line.starts_with(";;")) {
            inAnswer = false;
        }
        if (inAnswer && !line.empty()) {
            lines.push_back(line);
        }
        if (line.starts_with(";; ->>HEADER<<-")) {
            if (line.find("status: NOERROR") != std::string::npos) {
                noError = true;
            }
        } else if (line.starts_with(";; ANSWER SECTION")) {
            inAnswer = true;
        }
    }
    // NOERROR without records gives an empty vector, which callers can tell from the nullopt of a
    // failure.
    if (!noError) {
        return std::nullopt;
    }
    return lines;
}

KVDigQueryRun KVDigQueryRunTool(const KVDigQueryRequest& request)
{
    KVDigQueryRun run;
    auto dig = GWPlatformPaths::toolPath(GWPlatformPaths::command(GWPlatformPaths::SystemOutput::DNSAnswers).tool);
    if (!dig) {
        GWLog(kGWLogLevelError, nullptr, "cannot query %@ for %@: dig is not installed", request.server, request.name);
        // The status is still the initial 127, so KVDigQueryAnswer gives nullopt for this run.
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    run.status = KVRunCommand(
        *dig, KVDigQueryArguments(request.server, request.port, request.name, request.type, request.options),
        &run.output);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

std::optional<std::vector<std::string>> KVDigQueryAnswer(const KVDigQueryRun& run)
{
    if (run.status != 0 || !GWIsValidUTF8(run.output)) {
        return std::nullopt;
    }
    return KVDigAnswerLines(run.output);
}

std::optional<std::vector<std::string>> KVDigQuery(const std::string& server, const std::optional<std::string>& port,
                                                   const std::string& name, const std::string& type, int32_t options)
{
    return KVDigQueryAnswer(KVDigQueryRunTool({server, port, name, type, options}));
}
