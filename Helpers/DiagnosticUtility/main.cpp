/*
 * Registers the desktop entry function first, then hands control to KVProcessMain.
 */
#include "KVDesktopMain.h"
#include "KVProcessEntry.h"

int main(int argc, char** argv, char** envp)
{
    KVSetDesktopFace(KVDesktopApplicationMain);
    return KVProcessMain(argc, argv, envp);
}
