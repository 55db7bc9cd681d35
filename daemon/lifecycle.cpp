// Supervising: the run from preparation to the end, the child's spawn, the
// loop that relays its output until it has ended, and the restart. The
// relay record and the pipe are this file's; every end of the supervisor,
// a failure reported through the err family included, goes through
// take_down, the one clean-up.
#include "daemon/lifecycle.h"

#include "daemon/output.h"
#include "daemon/relay.h"
#include "daemon/signals.h"
#include "daemon/stall_bound.h"
#include "daemon/start.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/proctitle.h"
#include "platform/protect.h"
#include "platform/time_left.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Constant-initialised, so the record costs no code at start: it lies in
// zeroed memory until used.
constinit Relay relay;
// The current child's pipe; -1 while not open.
int pipe_read = -1;
int pipe_write = -1;
// SIGCHLD stays held from one step to the next while reads come back full:
// more is waiting then, and the mask pair of every step would cost as much
// as the read. A short read means the pipe was drained; only then, or when
// the output ends or a stop is asked, is SIGCHLD let through, so the end of
// the child is seen as soon as the output gives way.
bool chld_held = false;
// The child pidfile has been emptied for the child last reaped.
bool pidfile_emptied = false;

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// A supervisor that fails leaves no child running without it: the child
// gets the stop a SIGTERM would have forwarded, and the pidfiles stay until
// it has ended. The handler may reap it first; then there is nothing left
// to wait for.
void end_child()
{
    pid_t pid = supervised_pid;
    if (pid <= 0 || child_reaped != 0)
        return;
    kill(pid, SIGTERM);
    while (child_reaped == 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    child_reaped = 1;
}

// The fatal clean-up of the err family, and the end of every other exit.
void take_down()
{
    int saved = errno;
    end_child();
    close_relay_output(&relay);
    close_fd(pipe_read);
    close_fd(pipe_write);
    release_pidfiles_and_log();
    errno = saved;
}

[[noreturn]] void exit_path()
{
    take_down();
    exit(DAEMON_FAILED);
}

bool wants_supervision(const SupervisorOptions &o)
{
    return o.syslogEnabled || o.childPidfile != nullptr || o.supervisorPidfile != nullptr ||
           o.restartDelay != 0 || relay.logpar.outputFd >= 0;
}

void arm(const SupervisorOptions &o)
{
    arm_signals(o.reopenOnHangup && relay.logpar.outputFd >= 0, o.syslogEnabled);
    protect_process();
    if (o.syslogEnabled)
        prepare_log_bound();
    relay.logpar.useSyslog = o.syslogEnabled ? 1 : 0;
    relay.logpar.syslogPriority = o.syslogPriority;
    relay.logpar.keepStdStreams = o.redirectStdStreams ? 0 : 1;
    batch_file_output(&relay);
}

// Entered with SIGTERM held. Returns in the supervisor only.
void spawn_child(const SupervisorOptions &o)
{
    int ends[2];
    if (pipe(ends) != 0)
        err(DAEMON_FAILED, "pipe");
    pipe_read = ends[0];
    pipe_write = ends[1];
    // The supervisor's end never blocks: a drained pipe shows as such, so
    // the lines gathered for the file go out before the wait for more (see
    // wait_for_output). The child's end blocks as usual.
    if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0)
        err(DAEMON_FAILED, "fcntl");
    child_reaped = 0;
    pidfile_emptied = false;
    // A SIGCHLD of the new child must not be matched against the previous
    // pid: hold it from before the fork until the new pid is stored.
    hold(Held::Chld);
    fflush(stdout);
    pid_t pid = fork();
    supervised_pid = pid;
    if (pid < 0)
        err(DAEMON_FAILED, "fork");
    if (pid == 0)
        start_command(o, Road::Child, pipe_read, pipe_write);
    release(Held::TermChld);
    close_fd(pipe_write);
    setproctitle("%s[%d]", o.title, static_cast<int>(pid));
}

bool relay_step()
{
    if (!chld_held)
        hold(Held::Chld);
    bool more = listen_child(pipe_read, &relay);
    chld_held = more && last_read_was_full(relay) && stop_requested == 0;
    if (!chld_held)
        release(Held::Chld);
    return more;
}

// The pipe is drained: waits for more output, the end of the child or a
// signal. The flags are tested with both signals held, and they are let
// through only inside ppoll. The end of the child does not end the output:
// a process it left behind may still write.
void wait_for_output()
{
    hold(Held::TermChld);
    if (stop_requested == 0) {
        pollfd pipe_end = {pipe_read, POLLIN, 0};
        if (ppoll(&pipe_end, 1, nullptr, &wait_mask()) < 0 && errno != EINTR)
            err(DAEMON_FAILED, "ppoll");
    }
    release(Held::TermChld);
}

// Once a stop has been asked for, the child may go on writing while it shuts
// down, but a process it left behind may hold the pipe open for good: the
// end of the child must cut the wait for output short. The flag is tested
// with both signals held, and they are let through only inside ppoll. True
// when output (or its end) is waiting.
bool wait_for_output_or_child()
{
    hold(Held::TermChld);
    int ready = 0;
    if (child_reaped == 0) {
        pollfd pipe_end = {pipe_read, POLLIN, 0};
        ready = ppoll(&pipe_end, 1, nullptr, &wait_mask());
        if (ready < 0 && errno != EINTR)
            err(DAEMON_FAILED, "ppoll");
    }
    release(Held::TermChld);
    return ready > 0;
}

// After a stop, once the child has ended: relays what the pipe holds now and
// the unfinished line, without waiting for whoever still holds the pipe.
void relay_what_is_waiting()
{
    hold(Held::Chld);
    drain_child(pipe_read, &relay);
    release(Held::Chld);
}

// The flag is tested with both signals held, and the signals are let
// through only inside sigsuspend: none can slip in between. A stop does not
// end the wait: the forwarded SIGTERM is the child's to act on.
void wait_for_child()
{
    hold(Held::TermChld);
    while (child_reaped == 0)
        sigsuspend(&wait_mask());
    release(Held::TermChld);
}

// A pidfile that named the reaped child would let a stop by it reach
// whatever process is given that pid next.
void note_reaped(const SupervisorOptions &o)
{
    if (child_reaped == 0 || pidfile_emptied)
        return;
    empty_child_pidfile(o);
    pidfile_emptied = true;
}

// Returns once the child has been reaped and its output has ended; after a
// stop, once the child has been reaped and what it wrote has been relayed.
void supervise(const SupervisorOptions &o)
{
    bool output_ended = false;
    for (;;) {
        note_reaped(o);
        // The child may be reaped between the two tests: the restart delay
        // must not begin under a pidfile that still names it.
        if (output_ended && child_reaped) {
            note_reaped(o);
            return;
        }
        if (output_ended) {
            wait_for_child();
        } else if (!stop_requested) {
            output_ended = !relay_step();
            if (!output_ended && !chld_held)
                wait_for_output();
        } else if (child_reaped) {
            relay_what_is_waiting();
            return;
        } else if (wait_for_output_or_child()) {
            output_ended = !relay_step();
        }
    }
}

// The delay ends early only for a stop. The flag is tested with SIGTERM held
// and the signal let through only inside ppoll: a SIGTERM that came just
// before the wait began would otherwise sleep through the whole delay.
// Interruptions do not shorten it. Returns with SIGTERM held.
void wait_out_restart_delay(int seconds)
{
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += seconds;
    hold(Held::Term);
    timespec left;
    while (stop_requested == 0 && time_left(end, &left)) {
        if (ppoll(nullptr, 0, &left, &wait_mask()) < 0 && errno != EINTR)
            err(DAEMON_FAILED, "ppoll");
    }
}

// Returns, with SIGTERM held, when the next child is due.
void child_done(const SupervisorOptions &o)
{
    if (o.restartDelay == 0) {
        hold(Held::Term);
        exit_path();
    }
    wait_out_restart_delay(o.restartDelay);
    if (stop_requested)
        exit_path();
    close_fd(pipe_read);
}

} // namespace

void run_lifecycle(const SupervisorOptions &options)
{
    // Before the first write that could meet a limit: the pidfiles'.
    ignore_limit_signals();
    if (options.outputFile != nullptr && open_relay_output(&relay, options.outputFile) != 0)
        err(DAEMON_OUTPUT_FILE, "open");
    set_fatal_cleanup(take_down);
    take_pidfiles_and_log(options);
    detach(options);
    if (!wants_supervision(options))
        start_command(options, Road::Direct);
    arm(options);
    for (;;) {
        spawn_child(options);
        supervise(options);
        child_done(options);
    }
}
