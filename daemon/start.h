// Starting: what the supervisor takes before it detaches (the system log,
// the pidfiles), the detaching itself, and the start of the command, either
// in place of the detached process or in a freshly forked child.
#pragma once

#include "daemon/options.h"

// Opens the system log when asked and takes the pidfiles, child's first. A
// pidfile that cannot be taken ends the program (2, or 3 when another
// process holds it) through the err family.
void take_pidfiles_and_log(const SupervisorOptions &o);

// Detaches (daemon(3)) and writes the supervisor's pid into its pidfile.
void detach(const SupervisorOptions &o);

// The command runs in place of this process (Direct) or in a child that
// has just been forked (Child), with the pipe's write end as the streams
// outputMask names; the read end is closed. Never returns.
enum class Road { Direct, Child };
[[noreturn]] void start_command(const SupervisorOptions &o, Road road, int pipe_read = -1,
                                int pipe_write = -1);

// Once the child has been reaped: the child pidfile names no process until
// the next child writes its own pid. It stays locked, so no second
// supervisor takes it meanwhile.
void empty_child_pidfile(const SupervisorOptions &o);

// On the way out: closes the system log and removes the pidfiles. errno is
// kept.
void release_pidfiles_and_log();
