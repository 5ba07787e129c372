#pragma once

#include <chrono>

// Suspends the calling thread for at least the duration; the one way the
// program waits without a descriptor or a run loop to wait on.
void GWSleep(std::chrono::steady_clock::duration duration);
