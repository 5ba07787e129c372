/*
 * Hands the wait to the standard library, blocking this thread.
 */
#include "GWSleep.h"

#include <thread>

void GWSleep(std::chrono::steady_clock::duration duration)
{
    std::this_thread::sleep_for(duration);
}
