// Runs a piece of this test program in a forked child, so that code which
// ends the process (the err family) can be watched from outside.
#pragma once

#include "support/process.h"

#include <functional>

// The child runs body with standard output and standard error captured,
// then exits 0 if body returned. status is as run_program reports it.
RunResult run_in_child(const std::function<void()> &body);
