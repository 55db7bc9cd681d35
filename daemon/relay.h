// The relay of the child's output: cuts the pipe's byte stream into lines and
// sends each to syslog, the output file or the supervisor's standard output.
// Everything it keeps between steps is in one Relay record: the supervisor
// has one for the whole run, a test builds a fresh one per case.
#pragma once

#include <cstddef>

constexpr size_t LBUF_SIZE = 4096;

// Where text goes; filled once before the first child is started. Only the
// relay changes it afterwards (outputFd, at a reopen).
struct RelayTargets {
    int useSyslog = 0;
    int syslogPriority = 5;
    int keepStdStreams = 0;
    int outputFd = -1; // -1: no output file
    const char *outputPath = nullptr;
};

// Whole lines for a regular output file, gathered while reads come back
// full and written once a read finds the pipe drained (or the batch is
// full): one write per 64 KiB instead of one per 4 KiB.
constexpr size_t BATCH_SIZE = 64 * 1024;

struct Relay {
    RelayTargets logpar;
    // Pending bytes sit at the front; the last byte never holds data, so at
    // most LBUF_SIZE - 1 are pending and the buffer always ends in a zero.
    // They live as long as the record: a read error keeps them for the next
    // child.
    char lineBuffer[LBUF_SIZE] = {};
    size_t bytesRead = 0;
    // The last read asked for as much as the buffer could take and got it all.
    bool readWasFull = false;
    char batch[BATCH_SIZE];
    size_t batched = 0;
    bool batchingWanted = false;
    bool batching = false;
    // Whether standard output is a regular file, must be asked for room, ...:
    // asked once, as it stays the same file for the whole run. -1: not yet.
    int stdoutRoom = -1;
};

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
