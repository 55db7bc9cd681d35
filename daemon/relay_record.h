// Everything the relay keeps between steps, in one record: the supervisor
// has one for the whole run, a test builds a fresh one per case. The line
// cutting (relay.h) and the destinations (output.h) both work on it.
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
    char batch[BATCH_SIZE] = {};
    size_t batched = 0;
    bool batchingWanted = false;
    bool batching = false;
    // Whether standard output is a regular file, must be asked for room, ...:
    // asked once, as it stays the same file for the whole run. -1: not yet.
    int stdoutRoom = -1;
};
