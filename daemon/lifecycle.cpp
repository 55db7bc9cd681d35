#include "daemon/lifecycle.h"

#include "daemon/bounded_write.h"
#include "daemon/relay.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/pidfile.h"
#include "platform/proctitle.h"
#include "platform/time_left.h"
#include "platform/protect.h"
#include "platform/usercontext.h"
#include "platform/write_all.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Shared with the handlers. supervised_pid is written by the main flow only,
// and only while SIGCHLD and SIGTERM are held (see spawn_child).
volatile pid_t supervised_pid = -1;
volatile sig_atomic_t child_reaped = 0;
volatile sig_atomic_t stop_requested = 0;

// What the exit path closes. Descriptors are -1 while not open.
struct Held {
    pidfh *childPidfile = nullptr;
    pidfh *supervisorPidfile = nullptr;
    int pipeRead = -1;
    int pipeWrite = -1;
    bool syslogOpen = false;
};

Held held;
// The output descriptor lives here from the first open on, so the exit path
// closes whichever descriptor the latest reopen left.
RelayTargets targets = {0, 0, 0, -1, nullptr};

sigset_t term_set;
sigset_t chld_set;
sigset_t term_chld_set;
sigset_t saved_mask;
// What the supervisor waits with: the saved mask, which the command gets
// back unchanged, but with every signal that has a handler let through. A
// caller that had SIGCHLD or SIGTERM blocked would otherwise leave the wait
// deaf to the end of the child and to a stop, for good.
sigset_t wait_mask;

// The signals the supervisor catches. The exec gives each its default
// action back; a child does that itself before it lets signals through, so
// a SIGTERM forwarded while it was still being set up acts on it as on the
// command, instead of ending in the child's copy of the handler, lost.
struct Caught {
    int signo;
    bool installed;
};
Caught caught[] = {{SIGTERM, false}, {SIGCHLD, false}, {SIGHUP, false}};

// Limits are errors, not signals: a standard output whose reader has gone
// (SIGPIPE) or an output file at its size limit (SIGXFSZ) must not end the
// supervisor, leaving its pidfiles and an orphaned child behind. The write
// fails with its errno instead, as any failed write. The command gets back
// what the caller gave.
struct Ignored {
    int signo;
    bool ignored;
    struct sigaction caller;
};
Ignored ignored[] = {{SIGPIPE, false, {}}, {SIGXFSZ, false, {}}};

enum class Road { Direct, Child };

void close_if_open(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void close_pipe_read()
{
    if (held.pipeRead >= 0)
        close(held.pipeRead);
    held.pipeRead = -1;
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

[[noreturn]] void exit_path(int status = DAEMON_FAILED)
{
    int saved = errno;
    end_child();
    if (targets.outputFd >= 0)
        flush_output(&targets);
    errno = saved;
    close_if_open(targets.outputFd);
    close_pipe_read();
    close_if_open(held.pipeWrite);
    if (held.syslogOpen)
        closelog();
    pidfile_remove(held.childPidfile);
    held.childPidfile = nullptr;
    pidfile_remove(held.supervisorPidfile);
    held.supervisorPidfile = nullptr;
    exit(status);
}

void change_mask_or_exit(int how, const sigset_t *set)
{
    if (sigprocmask(how, set, nullptr) != 0) {
        warn("sigprocmask");
        exit_path();
    }
}

// --- handlers ---------------------------------------------------------------

// The handlers may run between a failed call of the main flow and its
// message: each one leaves errno as it found it.
void forward_term(int signo)
{
    int saved = errno;
    if (supervised_pid > 0 && child_reaped == 0)
        kill(supervised_pid, signo);
    stop_requested = 1;
    bound_writes();
    errno = saved;
}

// The warning form of the err family, built from async-signal-safe calls
// only: warn() formats through stdio and flushes stdout, which the main flow
// may be using when the signal arrives. One write, as the family does.
void warn_from_handler(const char *what, int code)
{
    const char *text = strerrordesc_np(code);
    const char *parts[] = {program_name(), ": ", what, ": ", text != nullptr ? text : "Unknown error"};
    char line[512];
    size_t used = 0;
    for (const char *part : parts) {
        size_t len = strnlen(part, sizeof line - 1 - used);
        memcpy(line + used, part, len);
        used += len;
    }
    line[used++] = '\n';
    (void)write_all(STDERR_FILENO, line, used);
}

void reap_child(int)
{
    int saved = errno;
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid == supervised_pid && pid > 0) {
            child_reaped = 1;
            break;
        }
        if (pid > 0)
            continue;
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            warn_from_handler("waitpid", errno);
        // 0: nothing has ended (a stopped child); asking again would keep
        // the supervisor in here for as long as the child lives.
        break;
    }
    errno = saved;
}

void note_hangup(int)
{
    reopen_pending = 1;
}

// --- preparation --------------------------------------------------------------

pidfh *take_pidfile(const char *path, pid_t *other)
{
    *other = -1;
    return pidfile_open(path, 0600, other);
}

// word is "pidfile" or "ppidfile"; errno is still that of the failed open.
[[noreturn]] void pidfile_not_taken(const char *word, const char *path, pid_t other)
{
    if (errno == EEXIST)
        errx(DAEMON_RUNNING, "process already running, pid: %d", other);
    if (const char *why = pidfile_refusal())
        errx(DAEMON_PIDFILE, "%s ``%s'': %s", word, path, why);
    err(DAEMON_PIDFILE, "%s ``%s''", word, path);
}

void ignore_limit_signals()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    for (auto &entry : ignored) {
        if (sigaction(entry.signo, &action, &entry.caller) != 0)
            err(DAEMON_FAILED, "sigaction");
        entry.ignored = true;
    }
}

void prepare(const SupervisorOptions &o)
{
    // Before the first write that could meet a limit: the pidfiles'.
    ignore_limit_signals();
    if (o.outputFile != nullptr) {
        targets.outputFd = open_output_file(o.outputFile);
        if (targets.outputFd < 0)
            err(DAEMON_OUTPUT_FILE, "open");
    }
    if (o.syslogEnabled) {
        openlog(o.syslogTag, LOG_PID | LOG_NDELAY, o.syslogFacility);
        held.syslogOpen = true;
    }
    pid_t other;
    if (o.childPidfile != nullptr) {
        held.childPidfile = take_pidfile(o.childPidfile, &other);
        if (held.childPidfile == nullptr)
            pidfile_not_taken("pidfile", o.childPidfile, other);
    }
    if (o.supervisorPidfile != nullptr) {
        held.supervisorPidfile = take_pidfile(o.supervisorPidfile, &other);
        if (held.supervisorPidfile == nullptr) {
            pidfile_remove(held.childPidfile); // keeps errno
            held.childPidfile = nullptr;
            pidfile_not_taken("ppidfile", o.supervisorPidfile, other);
        }
    }
}

void detach(const SupervisorOptions &o)
{
    // Whatever stdio holds now would be written once by each process.
    fflush(stdout);
    if (daemon(o.changeToRoot ? 0 : 1, o.redirectStdStreams ? 0 : 1) != 0) {
        warn("daemon");
        exit_path();
    }
    // An empty pidfile would stand for a supervisor that nobody can find
    // or stop by it, and the next start would take it for a running one.
    if (held.supervisorPidfile != nullptr && pidfile_write(held.supervisorPidfile) != 0) {
        warn("ppidfile ``%s''", o.supervisorPidfile);
        exit_path(DAEMON_PIDFILE);
    }
    supervised_pid = -1;
}

bool wants_supervision(const SupervisorOptions &o)
{
    return o.syslogEnabled || o.childPidfile != nullptr || o.supervisorPidfile != nullptr ||
           o.restartDelay != 0 || targets.outputFd >= 0;
}

// --- starting the command -------------------------------------------------------

// In a child, while its signals are still held as at the fork.
void reset_caught_signals()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (const auto &entry : caught)
        if (entry.installed && sigaction(entry.signo, &action, nullptr) != 0)
            err(DAEMON_FAILED, "sigaction");
}

void restore_limit_signals()
{
    for (const auto &entry : ignored)
        if (entry.ignored && sigaction(entry.signo, &entry.caller, nullptr) != 0)
            err(DAEMON_FAILED, "sigaction");
}

void switch_user(const char *name)
{
    const passwd *pwd = getpwnam(name);
    if (pwd == nullptr)
        errx(DAEMON_FAILED, "unknown user: %s", name);
    if (setusercontext(nullptr, pwd, pwd->pw_uid, LOGIN_SETALL) != 0)
        errx(DAEMON_FAILED, "failed to set user environment");
}

void redirect_streams(int32_t mask, int write_end)
{
    if ((mask & 2) != 0 && dup2(write_end, STDERR_FILENO) < 0)
        err(DAEMON_FAILED, "dup2");
    if ((mask & 1) != 0 && dup2(write_end, STDOUT_FILENO) < 0)
        err(DAEMON_FAILED, "dup2");
    if (write_end != STDOUT_FILENO && write_end != STDERR_FILENO)
        close(write_end);
}

[[noreturn]] void start_command(const SupervisorOptions &o, Road road)
{
    if (road == Road::Child) {
        // The command does not run under a pidfile that does not name it:
        // a stop by the file would miss it, and the next start would take
        // the empty file for a running one.
        if (held.childPidfile != nullptr && pidfile_write(held.childPidfile) != 0)
            err(DAEMON_PIDFILE, "pidfile ``%s''", o.childPidfile);
        // Before the user switch: an unprivileged process may no longer be
        // allowed to write its own score afterwards.
        unprotect_process();
    }
    restore_limit_signals();
    if (o.userName != nullptr)
        switch_user(o.userName);
    if (road == Road::Child) {
        close(held.pipeRead);
        reset_caught_signals();
        if (sigprocmask(SIG_SETMASK, &saved_mask, nullptr) != 0)
            err(DAEMON_FAILED, "sigprocmask");
        redirect_streams(o.outputMask, held.pipeWrite);
    }
    execvp(o.command[0], o.command);
    err(DAEMON_FAILED, "%s", o.command[0]);
}

// --- the supervisor -------------------------------------------------------------

Caught *caught_entry(int signo)
{
    for (auto &entry : caught)
        if (entry.signo == signo)
            return &entry;
    return nullptr;
}

void install_handler(int signo, void (*handler)(int), const sigset_t *held_back)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_mask = *held_back;
    action.sa_flags = 0; // interrupted calls fail with EINTR: the loop must see the flags
    if (sigaction(signo, &action, nullptr) != 0) {
        warn("sigaction");
        exit_path();
    }
    caught_entry(signo)->installed = true;
}

void arm(const SupervisorOptions &o)
{
    sigemptyset(&term_set);
    sigaddset(&term_set, SIGTERM);
    sigemptyset(&chld_set);
    sigaddset(&chld_set, SIGCHLD);
    sigemptyset(&term_chld_set);
    sigaddset(&term_chld_set, SIGTERM);
    sigaddset(&term_chld_set, SIGCHLD);
    sigset_t nothing;
    sigemptyset(&nothing);

    if (sigprocmask(SIG_BLOCK, &term_set, &saved_mask) != 0) {
        warn("sigprocmask");
        exit_path();
    }
    install_handler(SIGTERM, forward_term, &chld_set);
    install_handler(SIGCHLD, reap_child, &term_set);
    protect_process();
    targets.useSyslog = o.syslogEnabled ? 1 : 0;
    targets.syslogPriority = o.syslogPriority;
    targets.keepStdStreams = o.redirectStdStreams ? 0 : 1;
    targets.outputPath = o.outputFile;
    batch_file_output(&targets);
    if (o.reopenOnHangup && targets.outputFd >= 0) {
        install_handler(SIGHUP, note_hangup, &nothing);
        // SIGTERM and SIGCHLD are let through after each fork; a hangup
        // asked for with -H must not stay blocked by an inherited mask.
        sigset_t hup_set;
        sigemptyset(&hup_set);
        sigaddset(&hup_set, SIGHUP);
        change_mask_or_exit(SIG_UNBLOCK, &hup_set);
    }
    wait_mask = saved_mask;
    for (const auto &entry : caught)
        if (entry.installed)
            sigdelset(&wait_mask, entry.signo);
}

// Entered with SIGTERM held. Returns in the supervisor only.
void spawn_child(const SupervisorOptions &o)
{
    int ends[2];
    if (pipe(ends) != 0) {
        warn("pipe");
        exit_path();
    }
    held.pipeRead = ends[0];
    held.pipeWrite = ends[1];
    // The supervisor's end never blocks: a drained pipe shows as such, so
    // the lines gathered for the file go out before the wait for more (see
    // wait_for_output). The child's end blocks as usual.
    if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
        warn("fcntl");
        exit_path();
    }
    child_reaped = 0;
    // A SIGCHLD of the new child must not be matched against the previous
    // pid: hold it from before the fork until the new pid is stored.
    change_mask_or_exit(SIG_BLOCK, &chld_set);
    fflush(stdout);
    pid_t pid = fork();
    supervised_pid = pid;
    if (pid < 0) {
        warn("fork");
        exit_path();
    }
    if (pid == 0)
        start_command(o, Road::Child);
    change_mask_or_exit(SIG_UNBLOCK, &term_chld_set);
    close_if_open(held.pipeWrite);
    setproctitle("%s[%d]", o.title, static_cast<int>(pid));
}

// SIGCHLD stays held from one step to the next while reads come back full:
// more is waiting then, and the mask pair of every step would cost as much
// as the read. A short read means the pipe was drained; only then, or when
// the output ends or a stop is asked, is SIGCHLD let through, so the end of
// the child is seen as soon as the output gives way.
bool chld_held = false;

bool relay_step()
{
    if (!chld_held)
        change_mask_or_exit(SIG_BLOCK, &chld_set);
    bool more = listen_child(held.pipeRead, &targets);
    chld_held = more && last_read_was_full() && stop_requested == 0;
    if (!chld_held)
        change_mask_or_exit(SIG_UNBLOCK, &chld_set);
    return more;
}

// The pipe is drained: waits for more output, the end of the child or a
// signal. The flags are tested with both signals held, and they are let
// through only inside ppoll. The end of the child does not end the output:
// a process it left behind may still write.
void wait_for_output()
{
    change_mask_or_exit(SIG_BLOCK, &term_chld_set);
    if (stop_requested == 0) {
        pollfd pipe_end = {held.pipeRead, POLLIN, 0};
        if (ppoll(&pipe_end, 1, nullptr, &wait_mask) < 0 && errno != EINTR) {
            warn("ppoll");
            exit_path();
        }
    }
    change_mask_or_exit(SIG_UNBLOCK, &term_chld_set);
}

// Once a stop has been asked for, the child may go on writing while it shuts
// down, but a process it left behind may hold the pipe open for good: the
// end of the child must cut the wait for output short. The flag is tested
// with both signals held, and they are let through only inside ppoll. True
// when output (or its end) is waiting.
bool wait_for_output_or_child()
{
    change_mask_or_exit(SIG_BLOCK, &term_chld_set);
    int ready = 0;
    if (child_reaped == 0) {
        pollfd pipe_end = {held.pipeRead, POLLIN, 0};
        ready = ppoll(&pipe_end, 1, nullptr, &wait_mask);
        if (ready < 0 && errno != EINTR) {
            warn("ppoll");
            exit_path();
        }
    }
    change_mask_or_exit(SIG_UNBLOCK, &term_chld_set);
    return ready > 0;
}

// After a stop, once the child has ended: relays what the pipe holds now and
// the unfinished line, without waiting for whoever still holds the pipe.
void relay_what_is_waiting()
{
    change_mask_or_exit(SIG_BLOCK, &chld_set);
    drain_child(held.pipeRead, &targets);
    change_mask_or_exit(SIG_UNBLOCK, &chld_set);
}

// The flag is tested with both signals held, and the signals are let
// through only inside sigsuspend: none can slip in between. A stop does not
// end the wait: the forwarded SIGTERM is the child's to act on.
void wait_for_child()
{
    change_mask_or_exit(SIG_BLOCK, &term_chld_set);
    while (child_reaped == 0)
        sigsuspend(&wait_mask);
    change_mask_or_exit(SIG_UNBLOCK, &term_chld_set);
}

// Returns once the child has been reaped and its output has ended; after a
// stop, once the child has been reaped and what it wrote has been relayed.
void supervise()
{
    bool output_ended = false;
    while (!(output_ended && child_reaped)) {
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
    change_mask_or_exit(SIG_BLOCK, &term_set);
    timespec left;
    while (stop_requested == 0 && time_left(end, &left)) {
        if (ppoll(nullptr, 0, &left, &wait_mask) < 0 && errno != EINTR) {
            warn("ppoll");
            exit_path();
        }
    }
}

// Returns, with SIGTERM held, when the next child is due.
void child_done(const SupervisorOptions &o)
{
    if (o.restartDelay == 0) {
        if (sigprocmask(SIG_BLOCK, &term_set, nullptr) != 0)
            warn("sigprocmask");
        exit_path();
    }
    wait_out_restart_delay(o.restartDelay);
    if (stop_requested)
        exit_path();
    close_pipe_read();
}

} // namespace

void run_lifecycle(const SupervisorOptions &options)
{
    prepare(options);
    detach(options);
    if (!wants_supervision(options))
        start_command(options, Road::Direct);
    arm(options);
    for (;;) {
        spawn_child(options);
        supervise();
        child_done(options);
    }
}
