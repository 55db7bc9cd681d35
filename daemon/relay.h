// The relay of the child's output: cuts the pipe's byte stream into lines and
// sends each to syslog, the output file or the supervisor's standard output.
#pragma once

#include <csignal>
#include <cstddef>

constexpr size_t LBUF_SIZE = 4096;

struct RelayTargets {
    int useSyslog;
    int syslogPriority;
    int keepStdStreams;
    int outputFd;
    const char *outputPath;
};

// Set by the SIGHUP handler; tested and cleared only by listen_child.
extern volatile sig_atomic_t reopen_pending;

// One relay step, at most one read of the pipe: reopens the output file first
// when a hangup asked for it (a failed reopen is reported once, on standard
// error and in the system log when that is in use), then emits every complete
// line read (gathered for the file, see batch_file_output). True while more
// output may come (an interrupted read included, and one that found nothing
// on a pipe that does not block); false at the end of the output or after a
// read error. The pending bytes of
// an unfinished line live as long as the process: a read error keeps them for
// the next child.
bool listen_child(int fd, RelayTargets *targets);

// For a stop that will not wait for the end of the output (a process the
// child left behind may hold the pipe for ever): relays what is waiting in
// the pipe now, without blocking, then emits the pending unfinished line, as
// the end of the output would. Honours a requested reopen first.
void drain_child(int fd, RelayTargets *targets);

// Opens the output file for appending, creating it with mode 0600 when it is
// missing, close-on-exec. A symbolic link at the name is refused (ELOOP):
// whoever can write to the file's folder, the command itself perhaps, could
// otherwise send everything relayed into a file of their choosing. A FIFO at
// the name never blocks the open: one without a reader fails (ENXIO), one
// with a reader is taken. The descriptor stays non-blocking, so a reader
// that stops reading holds a write only as long as write_relayed allows.
// -1 with errno on failure.
int open_output_file(const char *path);

// Emits a run of pieces (whole lines, or a single piece without a newline)
// to every destination logpar selects: the output file takes the run in one
// write, the system log one message per line, standard output each line up
// to its first zero byte. A failed write is reported once, as "write".
void do_output(const char *text, size_t len, const RelayTargets *logpar);

// The last read of listen_child got all it asked for: more is likely
// waiting in the pipe.
bool last_read_was_full();

// From now on the whole lines for a regular output file are gathered while
// reads come back full and written once a read finds the pipe drained.
// Only for a read end that never blocks: a full read followed by a wait for
// more output would otherwise hold the lines of that read.
void batch_file_output(const RelayTargets *targets);

// Writes what is gathered for the output file; the exit path calls it before
// it closes the file.
void flush_output(const RelayTargets *targets);

// For tests only: forgets the pending bytes and any requested reopen, so each
// case starts from the state of a fresh process.
void reset_relay_for_tests();
