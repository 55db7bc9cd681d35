// Running the built installer from a test, and making one of its system
// calls misbehave on request through the fault library.
#pragma once

#include "support/process.h"
#include "support/tempdir.h"

#include <functional>
#include <string>
#include <vector>

// Runs the installer with args in cwd. DONTSTRIP and STRIPBIN are removed
// from the environment first, so a caller's settings cannot change what -s
// does; env ("NAME=value") is added after that and may set them again.
RunResult run_install(const std::string &cwd, std::vector<std::string> args,
                      std::vector<std::string> env = {});
RunResult run_install(const TempDir &dir, std::vector<std::string> args,
                      std::vector<std::string> env = {});

// As run_install, but prepare runs in the child just before the exec (after
// the change of folder and environment) and the child ends with 126 when it
// returns false. program is the installer to run: a copy of it, say.
RunResult run_install_prepared(const TempDir &dir, const std::vector<std::string> &args,
                               const std::function<bool()> &prepare,
                               std::vector<std::string> env = {},
                               const std::string &program = INSTALL_PROGRAM);

// The installer that nobody can run in dir: as root, dir is opened to
// everyone and the answer is a copy of the program in a folder that nobody
// can reach (the build folder may lie in a closed home folder); empty, with
// the reason in why, when there is none (callers skip then). Unprivileged,
// the program itself.
std::string install_for_nobody(const TempDir &dir, std::string &why);

// Runs program (from install_for_nobody) without root's powers: as nobody
// when the tests run as root, else as the current user.
RunResult run_install_unprivileged(const TempDir &dir, const std::vector<std::string> &args,
                                   const std::string &program, std::vector<std::string> env = {});

// Environment entries that preload the fault library into the installer with
// fault chosen (see tests/preload/install_faults.cpp); notes, when not
// empty, is the file the "note-" faults append to.
std::vector<std::string> preload(const char *fault, const std::string &notes = "");

// a followed by b.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b);

// Bytes that differ from one position to the next and between seeds, so a
// misplaced, repeated or unread block shows.
std::string pattern(size_t size, unsigned seed);

// Starts the installer in cwd and returns at once: its pid. env is added as
// for run_install; the ending signals start with their default actions, and
// standard input, output and error are the null device.
pid_t start_install(const std::string &cwd, const std::vector<std::string> &args,
                    const std::vector<std::string> &env = {});

// Starts the installer in cwd with a fault that stops it (SIGSTOP) and waits
// until it has stopped there: its pid, or -1 with a test failure when it
// ended first or did not stop in time. env is added as for run_install. The
// ending signals (SIGHUP, SIGINT, SIGPIPE, SIGTERM) start with their default
// actions, those in blocked start blocked and those in ignored ignored, as a
// caller may leave them. Standard input, output and error are the null
// device. With endedInstead given, an installer that ends without stopping
// is no failure: -1 with its wait status there.
pid_t start_install_stopped(const std::string &cwd, const std::vector<std::string> &args,
                            const char *fault, const std::vector<std::string> &env = {},
                            const std::vector<int> &blocked = {},
                            const std::vector<int> &ignored = {}, int *endedInstead = nullptr);

// The wait status of a stopped process let go on, once it has ended; -1
// after killing it when it has not ended by the deadline.
int wait_status_after_continue(pid_t pid, int timeoutMs = 60000);

// Lets a stopped process go on and waits for its end: the status as
// run_program reports it. It is killed, and the test fails, when it has not
// ended by the deadline.
int continue_to_end(pid_t pid, int timeoutMs = 60000);
