/*
 * Computes the time left until a deadline on the monotonic clock.
 */
#include "platform/time_left.h"

bool time_left(const timespec &end, timespec *left)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left->tv_sec = end.tv_sec - now.tv_sec;
    left->tv_nsec = end.tv_nsec - now.tv_nsec;
    // Borrows a second: 5.1 s minus 3.9 s gives 2 s and -800000000 ns, then 1 s and 200000000 ns.
    if (left->tv_nsec < 0) {
        left->tv_nsec += 1000000000L;
        left->tv_sec--;
    }
    return left->tv_sec > 0 || (left->tv_sec == 0 && left->tv_nsec > 0);
}
