// What the relay sends to a destination that may stop taking it: a FIFO or
// pipe whose reader does not read, a terminal held by flow control, a system
// logger that no longer drains its socket. A stop always cuts the wait
// short, and after it the waits are bound as stall_bound.h says; past the
// bound, a write that would have to wait fails at once with EAGAIN, and a
// log call that would have to wait is cut short, its line lost (and the
// lines after it: the logger has stalled).
#pragma once

#include <cstddef>

// How a destination takes a write. A regular file always takes what it is
// given, or fails; a non-blocking descriptor (the output file, which only
// the supervisor holds) is written at once and waited on when it is full; a
// blocking one that other processes share (standard output, which cannot be
// made non-blocking under them) is asked for room before each write.
enum class Room { Regular, Waited, Asked };

Room room_of(int fd);

// Writes all len bytes to fd. 0, or -1 with the errno of the call that
// failed (EAGAIN when the limit ran out). On a regular file, whose only
// writer the supervisor is, what a failed write leaves of its last line is
// taken back (the file cut to the end of the last whole line written), so
// that the next line does not continue a cut one; *taken_back receives how
// many bytes that took back, 0 when none were.
int write_relayed(int fd, const char *text, size_t len, Room room, size_t *taken_back);

// syslog(priority, "%.*s", len, text), bound as the writes are. False when
// the line was dropped or its call was cut short by the bound: the first such
// loss is reported, once, as "syslog" with ETIMEDOUT.
bool log_bounded(int priority, const char *text, int len);
