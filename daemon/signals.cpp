// The handlers only set flags (and forward a stop); the main flow tests the
// flags with the signals held, as signals.h sets out.
#include "daemon/signals.h"

#include "daemon/stall_bound.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/write_all.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

volatile pid_t supervised_pid = -1;
volatile sig_atomic_t child_reaped = 0;
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t reopen_pending = 0;

namespace {

struct Sets {
    sigset_t term;
    sigset_t chld;
    sigset_t termChld;
};

Sets make_sets()
{
    Sets sets;
    sigemptyset(&sets.term);
    sigaddset(&sets.term, SIGTERM);
    sigemptyset(&sets.chld);
    sigaddset(&sets.chld, SIGCHLD);
    sets.termChld = sets.term;
    sigaddset(&sets.termChld, SIGCHLD);
    return sets;
}

// Built once, on first use: the relayed writes wait with them too, in tests
// that never arm the supervisor. Not a function-local static: its guard
// would link the C++ runtime's unwinder and demangler into the program, 95
// KB of text and 80 KiB or more of resident memory. One thread, and no
// handler asks for them.
Sets built_sets;
bool sets_built = false;

const Sets &sets()
{
    if (!sets_built) {
        built_sets = make_sets();
        sets_built = true;
    }
    return built_sets;
}

const sigset_t &set_of(Held set)
{
    switch (set) {
    case Held::Term:
        return sets().term;
    case Held::Chld:
        return sets().chld;
    case Held::TermChld:
        break;
    }
    return sets().termChld;
}

sigset_t saved_mask;
sigset_t waiting_mask;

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

// The signals the supervisor catches, and what each handler holds back
// besides its own signal. A hangup or the log's timer cuts no one short.
// The command gets the default action of each, except SIGALRM: only the
// supervisor's own timer raises it, so the command gets the caller's, as
// it did before the supervisor caught it.
enum class Holds { Nothing, Term, Chld };
struct Caught {
    int signo;
    void (*handler)(int);
    Holds holds;
    bool callersForCommand;
    bool installed;
    struct sigaction caller;
};
Caught caught[] = {
    {SIGTERM, forward_term, Holds::Chld, false, false, {}},
    {SIGCHLD, reap_child, Holds::Term, false, false, {}},
    {SIGHUP, note_hangup, Holds::Nothing, false, false, {}},
    {SIGALRM, log_timer_rang, Holds::Nothing, true, false, {}},
};

struct Ignored {
    int signo;
    bool ignored;
    struct sigaction caller;
};
Ignored ignored[] = {{SIGPIPE, false, {}}, {SIGXFSZ, false, {}}};

void install(Caught &entry)
{
    struct sigaction action = {};
    action.sa_handler = entry.handler;
    sigemptyset(&action.sa_mask);
    if (entry.holds != Holds::Nothing)
        action.sa_mask = set_of(entry.holds == Holds::Term ? Held::Term : Held::Chld);
    action.sa_flags = 0; // interrupted calls fail with EINTR: the loop must see the flags
    if (sigaction(entry.signo, &action, &entry.caller) != 0)
        err(DAEMON_FAILED, "sigaction");
    entry.installed = true;
}

// SIGTERM and SIGCHLD are let through after each fork; the others must not
// stay blocked by an inherited mask.
void let_through(int signo)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    if (sigprocmask(SIG_UNBLOCK, &one, nullptr) != 0)
        err(DAEMON_FAILED, "sigprocmask");
}

} // namespace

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

void arm_signals(bool hangup, bool syslog)
{
    if (sigprocmask(SIG_BLOCK, &sets().term, &saved_mask) != 0)
        err(DAEMON_FAILED, "sigprocmask");
    const bool wanted[] = {true, true, hangup, syslog};
    for (size_t i = 0; i < std::size(caught); i++) {
        if (!wanted[i])
            continue;
        install(caught[i]);
        if (caught[i].holds == Holds::Nothing)
            let_through(caught[i].signo);
    }
    waiting_mask = saved_mask;
    for (const auto &entry : caught)
        if (entry.installed)
            sigdelset(&waiting_mask, entry.signo);
}

void hold(Held set)
{
    if (sigprocmask(SIG_BLOCK, &set_of(set), nullptr) != 0)
        err(DAEMON_FAILED, "sigprocmask");
}

void release(Held set)
{
    if (sigprocmask(SIG_UNBLOCK, &set_of(set), nullptr) != 0)
        err(DAEMON_FAILED, "sigprocmask");
}

const sigset_t &wait_mask()
{
    return waiting_mask;
}

int hold_term(sigset_t *before)
{
    return sigprocmask(SIG_BLOCK, &sets().term, before);
}

void restore_mask(const sigset_t &before)
{
    int saved = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
}

void restore_limit_signals()
{
    for (const auto &entry : ignored)
        if (entry.ignored && sigaction(entry.signo, &entry.caller, nullptr) != 0)
            err(DAEMON_FAILED, "sigaction");
}

void restore_signals_for_command()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (const auto &entry : caught)
        if (entry.installed &&
            sigaction(entry.signo, entry.callersForCommand ? &entry.caller : &action, nullptr) != 0)
            err(DAEMON_FAILED, "sigaction");
    if (sigprocmask(SIG_SETMASK, &saved_mask, nullptr) != 0)
        err(DAEMON_FAILED, "sigprocmask");
}
