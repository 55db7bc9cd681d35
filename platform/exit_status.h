// The exit statuses of both programs, named once. The installer's are the
// values scripts know from the system's exit codes (its own texts say which
// is which); the supervisor's small numbers each name one way a start fails.
#pragma once

// install
constexpr int EX_REFUSED_NAME = 1; // an unknown owner, group or link letter; a link text too long
constexpr int EX_USAGE = 64;       // the command line cannot be carried out
constexpr int EX_SOFTWARE = 70;    // the strip program failed
constexpr int EX_OSERR = 71;       // a system call failed
constexpr int EX_TEMPFAIL = 75;    // no process could be started for now

// daemon
constexpr int DAEMON_FAILED = 1;       // usage, a failed system call, the end of a stop
constexpr int DAEMON_PIDFILE = 2;      // a pidfile that cannot be taken or written
constexpr int DAEMON_RUNNING = 3;      // another instance holds the pidfile's lock
constexpr int DAEMON_BAD_PRIORITY = 4; // -s
constexpr int DAEMON_BAD_FACILITY = 5; // -l
constexpr int DAEMON_BAD_NUMBER = 6;   // -m, -R
constexpr int DAEMON_OUTPUT_FILE = 7;  // -o cannot be opened
