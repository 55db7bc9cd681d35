// Writes of relayed output to a destination that may stop taking it: a FIFO
// or pipe whose reader does not read, a terminal held by flow control. While
// the service runs, such a write waits for room for as long as it takes (the
// child then waits too, and nothing is lost), but a stop always cuts the
// wait short. Once a stop has been asked, the waits of all writes together
// last at most STALL_LIMIT_SECONDS; after that, every write that would have
// to wait fails at once with EAGAIN.
#pragma once

#include <cstddef>

constexpr int STALL_LIMIT_SECONDS = 3;

// For the SIGTERM handler (async-signal-safe): from now on writes are bound.
void bound_writes();

// Writes all len bytes to fd. A non-blocking fd (the output file, which only
// the supervisor holds) is written at once and waited on when it is full. A
// blocking one that other processes share (standard output, which cannot be
// made non-blocking under them) is asked for room before each write when
// must_ask_for_room says so. 0, or -1 with the errno of the call that
// failed (EAGAIN when the limit ran out).
int write_relayed(int fd, const char *text, size_t len, bool ask_first);

// False for a regular file, which always takes what it is given.
bool must_ask_for_room(int fd);
