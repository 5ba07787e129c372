#pragma once

// The two process runners of the network report. Standard input and standard
// error are inherited; standard output is captured. On the main thread the
// main run loop keeps running while the child is awaited, so that browse and
// resolve results of the survey still arrive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The status of a run whose program could not be started.
constexpr int32_t kKVRunCommandCannotStart = 127;

// Runs the program and returns its exit status; the captured standard output
// goes to outputData when given. arguments: none means no arguments. A
// program that cannot be started is a run with no output and status
// kKVRunCommandCannotStart.
int32_t KVRunCommand(const std::string& launchPath, const std::optional<std::vector<std::string>>& arguments,
                     std::string* outputData);

// As KVRunCommand; outputText becomes none first and, on status 0, the
// output when it is valid UTF-8.
int32_t KVRunCommandOutput(const std::string& launchPath,
                           const std::optional<std::vector<std::string>>& arguments,
                           std::optional<std::string>* outputText);
