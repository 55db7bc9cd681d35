// The relay of the child's output: cuts the pipe's byte stream into lines and
// sends each to syslog, the output file or the supervisor's standard output
// (see output.h).
#pragma once

#include "daemon/relay_record.h"

// One relay step, at most one read of the pipe: reopens the output file first
// when a hangup asked for it (a failed reopen is reported once, on standard
// error and in the system log when that is in use), then emits every complete
// line read (gathered for the file, see batch_file_output). True while more
// output may come (an interrupted read included, and one that found nothing
// on a pipe that does not block); false at the end of the output or after a
// read error.
bool listen_child(int fd, Relay *relay);

// For a stop that will not wait for the end of the output (a process the
// child left behind may hold the pipe for ever): relays what is waiting in
// the pipe now, without blocking, then emits the pending unfinished line, as
// the end of the output would. Honours a requested reopen first.
void drain_child(int fd, Relay *relay);

// The last read of listen_child got all it asked for: more is likely
// waiting in the pipe.
bool last_read_was_full(const Relay &relay);
