// Waits bounded by a point on the monotonic clock: the wall clock may be set
// back or forward while a wait is under way.
#pragma once

#include <ctime>

// The time left until end, in left; false once end has come.
bool time_left(const timespec &end, timespec *left);
