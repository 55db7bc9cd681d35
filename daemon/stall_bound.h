// The bound of a stalled destination after a stop. While the service runs,
// a write or log call that must wait for room waits for as long as it
// takes (the child then waits too, and nothing is lost). Once a stop has
// been asked, the waits of all writes and log calls together last at most
// STALL_LIMIT_SECONDS, counted from the first wait after the stop (or from
// the stop itself, when it finds a log call waiting).
#pragma once

#include <ctime>

constexpr int STALL_LIMIT_SECONDS = 3;

// For the SIGTERM handler (async-signal-safe): from now on waits are bound,
// the log call in progress included.
void bound_writes();

// How long the next wait for room may last: *timeout null for as long as it
// takes, else pointing at *left. False when no wait is left.
bool wait_allowed(timespec *left, timespec **timeout);

// The system log's socket belongs to the C library, so a log call cannot be
// waited on with a timeout: a timer whose signal interrupts the send cuts it
// short at the bound instead, and beats every 10 ms after it, as the C
// library tries once more on a fresh connection.

// Makes that timer; before the first child, with the SIGALRM handler
// installed. A failure is fatal.
void prepare_log_bound();

// Around one log call. end_log_call is false when the timer cut the call
// short; from then on the logger counts as stalled, and begin_log_call is
// false (the line is then not to be sent). Past the bound a call is still
// made, and cut short should it have to wait at all.
bool begin_log_call();
bool end_log_call();

// The SIGALRM handler.
void log_timer_rang(int);
