// Where the relay's lines go: the output file (its descriptor is the
// relay's from the first open to the last close), the system log and the
// supervisor's standard output.
#pragma once

#include "daemon/relay_record.h"

// Opens the output file for appending, creating it with mode 0600 when it is
// missing, close-on-exec. A symbolic link at the name is refused (ELOOP):
// whoever can write to the file's folder, the command itself perhaps, could
// otherwise send everything relayed into a file of their choosing. A FIFO at
// the name never blocks the open: one without a reader fails (ENXIO), one
// with a reader is taken. The descriptor stays non-blocking, so a reader
// that stops reading holds a write only as long as write_relayed allows.
// -1 with errno on failure.
int open_output_file(const char *path);

// The first open of the output file, into relay->logpar. 0, or -1 with errno.
int open_relay_output(Relay *relay, const char *path);

// From now on the whole lines for a regular output file are gathered while
// reads come back full and written once a read finds the pipe drained.
// Only for a read end that never blocks: a full read followed by a wait for
// more output would otherwise hold the lines of that read.
void batch_file_output(Relay *relay);

// A hangup asked for it: writes what was gathered to the file it was read
// for, then opens the name again. A failed open leaves no file output at all
// (reported once, on standard error and in the system log when in use).
void reopen_output(Relay *relay);

// Emits a run of pieces (whole lines, or a single piece without a newline)
// to every destination logpar selects: the output file takes the run in one
// write, the system log one message per line, standard output each line up
// to its first zero byte. A failed write is reported once, as "write".
void do_output(const char *text, size_t len, Relay *relay);

// Writes what is gathered for the output file.
void flush_output(Relay *relay);

// On the way out: writes what is gathered and closes the output file.
void close_relay_output(Relay *relay);
