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

// The installed desktop entry's name without ".desktop" (kestrova-diag),
// which the window gives as its desktop file name so that docks and
// Wayland compositors match the window to its entry and icon.
extern const char* const kKVDesktopFileName;

// Names the running application (its name, organisation, desktop file
// name) and gives it the window's icon. Needs the application object.
void KVConfigureDesktopApplication();
