// The supervisor's signals: the flags its handlers share with the main flow,
// the handlers themselves, and every change of the signal mask.
//
// The main flow decides when a handler may run by what it holds back:
// - from arming to the first fork, and from the end of a restart delay to
//   the next fork: SIGTERM, so that a stop that comes while a child is
//   being made is forwarded to that child once its pid is known;
// - around each relay step: SIGCHLD, so that the end of the child never
//   cuts a read short (SIGTERM and SIGHUP do: a stop or a reopen is acted
//   on at once);
// - while a flag is tested before a wait: SIGTERM and SIGCHLD, let through
//   only inside the wait itself (ppoll or sigsuspend with wait_mask()), so
//   that a signal between the test and the wait is never lost;
// - from the end without a restart to the end of the process: SIGTERM.
// forward_term runs with SIGCHLD held and reap_child with SIGTERM held, so
// neither interrupts the other. SIGHUP (with -H and -o) and SIGALRM (with
// -S, the bound of a stalled system log) are never held back by the
// supervisor. No handler restarts what it interrupts.
#pragma once

#include <csignal>
#include <sys/types.h>

// Written by the main flow only, and once the handlers are installed only
// while SIGCHLD and SIGTERM are held: the child the handlers forward to and
// reap.
extern volatile pid_t supervised_pid;
extern volatile sig_atomic_t child_reaped;
extern volatile sig_atomic_t stop_requested;
// Set by the SIGHUP handler; tested and cleared only by listen_child.
extern volatile sig_atomic_t reopen_pending;

// The sets the main flow holds back.
enum class Held { Term, Chld, TermChld };

// Before the first write that could meet a limit: a standard output whose
// reader has gone (SIGPIPE) or an output file at its size limit (SIGXFSZ)
// must not end the supervisor, leaving its pidfiles and an orphaned child
// behind. The write fails with its errno instead.
void ignore_limit_signals();

// Installs the handlers (SIGTERM, SIGCHLD; SIGHUP when hangup, SIGALRM when
// syslog) and holds SIGTERM back; the mask found is saved for the command.
void arm_signals(bool hangup, bool syslog);

// SIG_BLOCK and SIG_UNBLOCK of one of the sets; a failure is fatal.
void hold(Held set);
void release(Held set);

// What the supervisor waits with: the saved mask with every signal that has
// a handler let through. A caller that had SIGCHLD or SIGTERM blocked would
// otherwise leave the waits deaf to the end of the child and to a stop.
const sigset_t &wait_mask();

// For a wait that may not be fatal on failure (a relayed write): holds
// SIGTERM, the mask before in *before. 0, or -1 with errno.
int hold_term(sigset_t *before);
// Puts back a mask that hold_term saved, leaving errno as it was.
void restore_mask(const sigset_t &before);

// In a child before the exec, while its signals are still held as at the
// fork: the handlers' signals get their default action back (a SIGTERM
// forwarded while the child was being set up then acts on it as on the
// command), SIGALRM and the limit signals what the caller gave, and the
// mask is the caller's again. A failure is fatal.
void restore_limit_signals();
void restore_signals_for_command();
