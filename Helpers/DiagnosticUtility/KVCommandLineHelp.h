#pragma once

#include <optional>

// The GNU options every command-line tool answers besides its own modes:
// "--help" prints the usage on standard output, "--version" the name and
// version from the info dictionary. Only the first argument is looked at, as
// for the modes. Returns the exit status when the first argument was one of
// them; none otherwise, and the modes take over.
std::optional<int> KVRunInformationOption(int argc, char** argv);

// Exit status when the information could not be given (standard output
// refused it, or the executable carries no version).
inline constexpr int kKVExitInformationFailed = 1;
