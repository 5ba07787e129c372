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

// The pieces of KVDigQuery: the tool's arguments, and the answer lines found
// in its output.
std::vector<std::string> KVDigQueryArguments(const std::string& server, const std::optional<std::string>& port,
                                             const std::string& name, const std::string& type, int32_t options);
std::optional<std::vector<std::string>> KVDigAnswerLines(const std::string& output);
