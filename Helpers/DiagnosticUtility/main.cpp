#include "KVDesktopMain.h"
#include "KVProcessEntry.h"

int main(int argc, char** argv, char** envp)
{
    return KVProcessMain(argc, argv, envp, KVDesktopModeDispatcher);
}
