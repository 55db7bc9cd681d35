// Preloaded into the supervisor by tests, chosen by DAEMON_FAULT. Only the
// supervisor's own calls count: the command inherits the library too.
//
// "term-before-delay" sends it SIGTERM just before the wait of its first
// restart delay begins (a nanosleep, or a ppoll that watches no
// descriptor): the moment at which a stop tested before the wait would be
// slept through.
//
// Named stops (SIGSTOP), for a test to act at a known point and let the
// supervisor go on with SIGCONT; a test sees the stop in the process state:
// "stop-at-delay" as its first restart delay's wait begins, with SIGCHLD
// and SIGHUP held until that wait lets them through, so that whatever is
// sent while it is stopped arrives inside the wait; "stop-before-output-wait"
// before it first holds SIGTERM and SIGCHLD together (the wait for output
// after a stop, or for the child once the output has ended);
// "stop-before-lock" before its first flock, between the open of a pidfile
// and its lock; "stop-at-child-wait" as its wait for the child's end (a
// sigsuspend, once the output has ended) first begins, with the signals
// that wait lets through still held.
//
// "term-before-second-read" sends it SIGTERM just before its second read
// from a pipe, the first being the one that took the child's first output;
// with DAEMON_FAULT_NOTES set, each read of a pipe from then on appends
// "read N" (its result) or "read -1 ERRNO" to that file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Taken at load: the supervisor later writes its title over its arguments,
// which the short name points into.
bool in_supervisor = false;

__attribute__((constructor)) void note_program()
{
    in_supervisor = strcmp(program_invocation_short_name, "daemon") == 0;
}

bool fault_is(const char *name)
{
    const char *chosen = getenv("DAEMON_FAULT");
    return in_supervisor && chosen != nullptr && strcmp(chosen, name) == 0;
}

// True the first time only, for each point that asks.
bool first_time(bool &seen)
{
    if (seen)
        return false;
    seen = true;
    return true;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool delay_begins()
{
    static bool seen = false;
    return (fault_is("term-before-delay") || fault_is("stop-at-delay")) && first_time(seen);
}

// For "stop-at-delay": the signals stay held from the stop into the wait,
// whose own mask lets them through; the caller's mask is back after it.
void stop_at_delay(sigset_t *before)
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGCHLD);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, before);
    raise(SIGSTOP);
}

void note(const char *text)
{
    const char *notes = getenv("DAEMON_FAULT_NOTES");
    if (notes == nullptr)
        return;
    int fd = open(notes, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text, strlen(text)) < 0)
        perror(notes);
    close(fd);
}

bool is_pipe(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

} // namespace

extern "C" int nanosleep(const struct timespec *wanted, struct timespec *left)
{
    if (fault_is("term-before-delay") && delay_begins())
        raise(SIGTERM);
    using Nanosleep = int (*)(const struct timespec *, struct timespec *);
    return next<Nanosleep>("nanosleep")(wanted, left);
}

extern "C" int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
                     const sigset_t *mask)
{
    using Ppoll = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    static auto real = next<Ppoll>("ppoll");
    if (count != 0 || !delay_begins())
        return real(fds, count, timeout, mask);
    if (fault_is("term-before-delay")) {
        raise(SIGTERM);
        return real(fds, count, timeout, mask);
    }
    sigset_t before;
    stop_at_delay(&before);
    int result = real(fds, count, timeout, mask);
    int saved = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return result;
}

extern "C" int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    static bool seen = false;
    if (how == SIG_BLOCK && set != nullptr && sigismember(set, SIGTERM) == 1 &&
        sigismember(set, SIGCHLD) == 1 && fault_is("stop-before-output-wait") && first_time(seen))
        raise(SIGSTOP);
    using Sigprocmask = int (*)(int, const sigset_t *, sigset_t *);
    static auto real = next<Sigprocmask>("sigprocmask");
    return real(how, set, old);
}

extern "C" ssize_t read(int fd, void *buffer, size_t size)
{
    using Read = ssize_t (*)(int, void *, size_t);
    static auto real = next<Read>("read");
    static int pipeReads = 0;
    if (!fault_is("term-before-second-read") || !is_pipe(fd))
        return real(fd, buffer, size);
    if (++pipeReads == 2)
        raise(SIGTERM);
    ssize_t got = real(fd, buffer, size);
    int saved = errno;
    if (pipeReads >= 2) {
        char text[64];
        if (got < 0)
            snprintf(text, sizeof text, "read -1 %s\n", strerrorname_np(saved));
        else
            snprintf(text, sizeof text, "read %zd\n", got);
        note(text);
    }
    errno = saved;
    return got;
}

extern "C" int flock(int fd, int operation)
{
    static bool seen = false;
    if (fault_is("stop-before-lock") && first_time(seen))
        raise(SIGSTOP);
    using Flock = int (*)(int, int);
    static auto real = next<Flock>("flock");
    return real(fd, operation);
}

extern "C" int sigsuspend(const sigset_t *mask)
{
    static bool seen = false;
    if (fault_is("stop-at-child-wait") && first_time(seen))
        raise(SIGSTOP);
    using Sigsuspend = int (*)(const sigset_t *);
    static auto real = next<Sigsuspend>("sigsuspend");
    return real(mask);
}
