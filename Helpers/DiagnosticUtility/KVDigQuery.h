#pragma once

// DNS queries through the system's lookup tool (dig), reduced to the lines of
// the answer section.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum : int32_t {
    KVDigQueryTCP = 1,      // ask over TCP
    KVDigQueryUDPOnly = 2,  // UDP only: no retry over TCP when truncated
    KVDigQueryEDNS0 = 4,    // EDNS version 0; only together with KVDigQueryUDPOnly
};

// The answer lines (possibly none) of a NOERROR answer; none when the tool
// failed, the status was anything else or the answer was malformed.
// port: none for "53"; type in dig's notation ("ptr", "txt", "a", "aaaa").
std::optional<std::vector<std::string>> KVDigQuery(const std::string& server, const std::optional<std::string>& port,
                                                   const std::string& name, const std::string& type, int32_t options);

// One query, as KVDigQuery takes it; ordered so that equal queries can be
// found and asked once.
struct KVDigQueryRequest {
    std::string server;
    std::optional<std::string> port;
    std::string name;
    std::string type;
    int32_t options = 0;

    auto operator<=>(const KVDigQueryRequest&) const = default;
};

// What one run of the lookup tool gave: its exit status (127 when it is not
// installed or could not be started), its standard output as it came, and
// how long it took.
struct KVDigQueryRun {
    int32_t status = 127;
    std::string output;
    double seconds = 0;
};

// Runs the lookup tool for the request (KVDigQuery is this and
// KVDigQueryAnswer). May be called on any thread.
KVDigQueryRun KVDigQueryRunTool(const KVDigQueryRequest& request);
// The answer lines of a run, as KVDigQuery gives them.
std::optional<std::vector<std::string>> KVDigQueryAnswer(const KVDigQueryRun& run);

// The pieces of KVDigQuery: the tool's arguments, and the answer lines found
// in its output.
std::vector<std::string> KVDigQueryArguments(const std::string& server, const std::optional<std::string>& port,
                                             const std::string& name, const std::string& type, int32_t options);
std::optional<std::vector<std::string>> KVDigAnswerLines(const std::string& output);
