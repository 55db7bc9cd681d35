// Runs a program the way a shell would and captures what it did.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;      // exit status, or 128 + signal number
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

struct RunOptions {
    std::string input;                 // fed to standard input, then closed
    std::vector<std::string> setEnv;   // "NAME=value" added to the environment
    std::vector<std::string> unsetEnv; // names removed from the environment
    std::string cwd;                   // working directory, when not empty
    // Stop reading once the started process has exited, instead of waiting
    // until every holder of its output pipes has closed them (a program that
    // detaches leaves such holders behind).
    bool stopAtExit = false;
    int timeoutSeconds = 60;           // then the process is killed
    // Run in the child just before the exec, after cwd and the environment
    // are set (become another user, say); when it returns false the child
    // exits with 126.
    std::function<bool()> prepare;
};

// A waitpid status as RunResult.status reports it: the exit status, or 128
// plus the number of the signal that ended the process.
int exit_status_of(int waitStatus);

// In a child forked from parent (its pid taken before the fork): the child
// is killed when parent ends, so a test that fails or is killed leaves no
// process of it behind. A change of user clears this; call it again then.
void end_with_parent(pid_t parent);

// argv[0] is a path; it is not searched for.
RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options = {});

// Whole-file helpers that fail the current test on error.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents, unsigned mode = 0644);

// Polls cond until it holds or the deadline passes; true when it held.
bool wait_until(const std::function<bool()> &cond, int timeoutMs = 10000);
