#pragma once

#include "KVDiagnosticUtilityMain.h"

// Start-up steps of the executable that run before any mode is chosen.

// The legacy re-execution guard. On this platform there is no older system to
// re-execute for; what remains is the marker check, which sends the notice
// "re-spawn to 32-bit was unsuccessful" to the system log when any argument
// (the program path included) is exactly "-respawn". Returns whether it did.
bool GWRespawnIfNeeded(int argc, char** argv);

// The mode dispatcher main hands over to.
using KVModeDispatcher = int (*)(int argc, char** argv, char** envp);

// Exit status when an exception escaped everything below main; it is logged
// as "exception: %@".
inline constexpr int kKVExitFailure = 1;

// main's body: ignores SIGPIPE, starts the logger clock, runs the guard and
// hands over to the mode dispatcher.
int KVProcessMain(int argc, char** argv, char** envp, KVModeDispatcher dispatcher = KVDiagnosticUtilityMain);
