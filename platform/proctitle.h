// The process title shown by process listings (/proc/PID/cmdline), written
// over the argument area the kernel gave the program.
#pragma once

// Moves the argument and environment strings out of the argument area, so the
// area can be overwritten, and points argv[] and environ at the copies. Call
// it first thing in main, before anything keeps a pointer into argv.
void setproctitle_init(int argc, char **argv);

// Shows "<program name>: <formatted text>" as the process's command line. The
// short command name (/proc/PID/comm) is left as it is. Text that does not fit
// the area is cut. Does nothing before setproctitle_init.
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
