// Runs a piece of this test program in a forked child, so that code which
// ends the process (the err family) can be watched from outside.
#pragma once

#include "support/process.h"

#include <functional>

// The child runs body with standard output and standard error captured,
// then exits 0 if body returned. status is as run_program reports it.
RunResult run_in_child(const std::function<void()> &body);

// Standard output and standard error of a forked child, kept in memory
// files: they need no reader while the child runs, so no amount of output
// can make the child block.
struct ChildStreams {
    int out = -1;
    int err = -1;
};

// Makes both files; false (and a test failure) when they cannot be made.
bool open_child_streams(ChildStreams &streams);
// In the child: point descriptors 1 and 2 at the files.
void redirect_to_child_streams(const ChildStreams &streams);
// In the parent, once the child is done: what it wrote; closes the files.
void take_child_streams(ChildStreams &streams, std::string &out, std::string &err);
