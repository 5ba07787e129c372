#pragma once

// The desktop face of the executable: the window that opens when no mode
// option is given (KVSetDesktopFace hands the desktop mode to it).

// Runs the desktop application until its window is closed; its exit status.
// Without a display to open the window on, a line on standard error and
// kKVExitUsage.
int KVDesktopApplicationMain(int argc, char** argv);

// Whether a window can be opened: a Qt platform was chosen, or an X11 or
// Wayland display is named.
bool KVDesktopSessionAvailable();
