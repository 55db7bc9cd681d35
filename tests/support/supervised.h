// Watching a running supervisor from outside: its processes through /proc,
// the files it keeps, and a fixture that starts the built program the way a
// shell would and kills whatever it left once the test is over.
#pragma once

#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

// The contents of a file, or "" when it cannot be read (not yet written,
// already removed): the tests poll for both.
std::string slurp(const std::string &path);
mode_t mode_of(const std::string &path);

// /proc/PID/NAME and the target of the link /proc/PID/NAME ("" when gone).
std::string proc(pid_t pid, const std::string &name);
std::string proc_link(pid_t pid, const std::string &name);
// The fields of /proc/PID/stat after the command name: [0] is the state.
std::vector<std::string> stat_fields(pid_t pid);
// Running, and not a zombie that nobody has reaped yet.
bool alive(pid_t pid);
pid_t parent_of(pid_t pid);
pid_t session_of(pid_t pid);
// A field of /proc/PID/status ("SigBlk", "ShdPnd", ...), without its name.
std::string status_field(pid_t pid, const std::string &name);
// A signal set as /proc/PID/status shows it: bit signo - 1, 16 hex digits.
std::string mask_text(std::initializer_list<int> signals);
// Stopped by a signal (state T), as at a named stop of the fault library.
bool stopped(pid_t pid);
// Lets a command blocked in opening the FIFO for reading run on.
void release_fifo(const std::string &path);

// kill, refusing the pids that would reach this process's own group or
// everything (a pidfile that was never written gives 0).
int send(pid_t pid, int signo);
std::string pid_text(pid_t pid);
size_t count_of(const std::string &text, const std::string &word);
std::vector<std::string> lines_of(const std::string &text);

struct Ended {
    pid_t pid;
    int status; // as exit_status_of gives it
};

// Starts the program from a child that is a subreaper, so the supervisor
// that detaching leaves behind is reparented to it and its own exit status
// can be seen. The child runs act after starting it, then reaps everything
// until nothing is left; it gives up after 30 seconds.
struct SubreaperView {
    pid_t acted = 0;           // what act returned
    std::vector<Ended> ended;  // in the order they were reaped
};

SubreaperView ends_seen_by_a_subreaper(const std::vector<std::string> &argv, const std::string &cwd,
                                       const std::function<pid_t()> &act);

class Lifecycle : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<std::string> pidfiles_to_kill;
    std::vector<pid_t> pids_to_kill;

    // Nothing started here may outlive the test: supervisors first, so none
    // of them starts a child again, then whatever the pidfiles named.
    void TearDown() override;

    std::string at(const std::string &name) const { return dir / name; }

    // Runs the program in the test's folder with args; returns once the
    // process that detaches has ended.
    RunResult start(std::vector<std::string> args);
    // Starts and expects the invoking process to end with 0 at once; with
    // fault, the fault library preloaded as with_fault gives it.
    void start_ok(const std::vector<std::string> &args, const std::vector<std::string> &pidfiles,
                  const char *fault = nullptr);
    // The pid a file names once it has been written; registered for killing.
    pid_t pid_in(const std::string &name);
    bool file_has(const std::string &name, const std::string &text);
    // The start of a shell line that runs what follows with the fault
    // library preloaded and fault chosen (tests/preload/daemon_faults.cpp);
    // its notes, if any, go to the test's file "notes".
    std::string with_fault(const char *fault) const;
    // Runs the shell line in the test's folder; returns once the process
    // that detaches has ended, expecting it to end with 0.
    void start_line_ok(const std::string &line, const std::vector<std::string> &pidfiles);
};
