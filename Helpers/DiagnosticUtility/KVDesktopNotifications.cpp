/*
 * Hands out the process's single notification centre, built on first use.
 */
#include "KVDesktopNotifications.h"

KVDesktopNotifications* KVDesktopNotifications::defaultCenter()
{
    static KVDesktopNotifications center;
    return &center;
}
