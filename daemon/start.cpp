#include "daemon/start.h"

#include "daemon/signals.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/pidfile.h"
#include "platform/protect.h"
#include "platform/usercontext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// What the supervisor took, for the way out.
pidfh *child_pidfile = nullptr;
pidfh *supervisor_pidfile = nullptr;
bool syslog_open = false;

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

} // namespace

void take_pidfiles_and_log(const SupervisorOptions &o)
{
    if (o.syslogEnabled) {
        openlog(o.syslogTag, LOG_PID | LOG_NDELAY, o.syslogFacility);
        syslog_open = true;
    }
    pid_t other;
    if (o.childPidfile != nullptr) {
        child_pidfile = take_pidfile(o.childPidfile, &other);
        if (child_pidfile == nullptr)
            pidfile_not_taken("pidfile", o.childPidfile, other);
    }
    if (o.supervisorPidfile != nullptr) {
        supervisor_pidfile = take_pidfile(o.supervisorPidfile, &other);
        if (supervisor_pidfile == nullptr)
            pidfile_not_taken("ppidfile", o.supervisorPidfile, other);
    }
}

void detach(const SupervisorOptions &o)
{
    // Whatever stdio holds now would be written once by each process.
    fflush(stdout);
    if (daemon(o.changeToRoot ? 0 : 1, o.redirectStdStreams ? 0 : 1) != 0)
        err(DAEMON_FAILED, "daemon");
    // An empty pidfile would stand for a supervisor that nobody can find
    // or stop by it, and the next start would take it for a running one.
    if (supervisor_pidfile != nullptr && pidfile_write(supervisor_pidfile) != 0)
        err(DAEMON_PIDFILE, "ppidfile ``%s''", o.supervisorPidfile);
    supervised_pid = -1;
}

void start_command(const SupervisorOptions &o, Road road, int pipe_read, int pipe_write)
{
    // Nothing the supervisor holds is this process's to take back: a child
    // that fails must leave the pidfiles and the supervisor's child alone.
    set_fatal_cleanup(nullptr);
    if (road == Road::Child) {
        // The command does not run under a pidfile that does not name it:
        // a stop by the file would miss it, and the next start would take
        // the empty file for a running one.
        if (child_pidfile != nullptr && pidfile_write(child_pidfile) != 0)
            err(DAEMON_PIDFILE, "pidfile ``%s''", o.childPidfile);
        // Before the user switch: an unprivileged process may no longer be
        // allowed to write its own score afterwards.
        unprotect_process();
    }
    restore_limit_signals();
    if (o.userName != nullptr)
        switch_user(o.userName);
    if (road == Road::Child) {
        close(pipe_read);
        restore_signals_for_command();
        redirect_streams(o.outputMask, pipe_write);
    }
    execvp(o.command[0], o.command);
    err(DAEMON_FAILED, "%s", o.command[0]);
}

void empty_child_pidfile(const SupervisorOptions &o)
{
    if (child_pidfile != nullptr && ftruncate(pidfile_fileno(child_pidfile), 0) != 0)
        warn("pidfile ``%s''", o.childPidfile);
}

void release_pidfiles_and_log()
{
    int saved = errno;
    if (syslog_open)
        closelog();
    syslog_open = false;
    pidfile_remove(child_pidfile);
    child_pidfile = nullptr;
    pidfile_remove(supervisor_pidfile);
    supervisor_pidfile = nullptr;
    errno = saved;
}
