// Starting a program that detaches: it ends at once, but the process it
// leaves behind keeps its standard streams open for as long as it runs.
#pragma once

#include "support/process.h"

#include <string>
#include <vector>

// Runs argv (argv[0] a path) in cwd with standard input an empty pipe, waits
// for the started process itself to end (killing it after timeoutSeconds),
// then collects what it wrote up to then without waiting for the holders of
// its pipes. status as run_program gives it.
RunResult run_detaching(const std::vector<std::string> &argv, const std::string &cwd,
                        int timeoutSeconds = 30);
