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
// before it first holds SIGTERM and SIGCHLD together once it has passed a
// SIGTERM on to its child (the wait for output after a stop, or for the
// child once the output has ended);
// "stop-before-lock" before its first flock, between the open of a pidfile
// and its lock; "stop-at-child-wait" as its wait for the child's end (a
// sigsuspend, once the output has ended) first begins, with the signals
// that wait lets through still held.
//
// "term-before-output-wait" sends it SIGTERM just before its first wait for
// output (a ppoll on one descriptor) that follows a read of the child's
// first output, and with DAEMON_FAULT_NOTES set appends "term before wait"
// to that file; each read of a pipe from then on appends "read N" (its
// result) or "read -1 ERRNO".
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A pipe read has brought output; the supervisor has passed a SIGTERM on.
bool output_seen = false;
bool term_forwarded = false;
// Reads are noted once the stop has been sent.
bool stopping = false;

bool is_pipe(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The start-up sweep below counts these calls as well.
bool sweep_fails(const char *name, int code);

} // namespace

extern "C" int nanosleep(const struct timespec *wanted, struct timespec *left)
{
    if (sweep_fails("nanosleep", EINVAL))
        return -1;
    if (fault_is("term-before-delay") && delay_begins())
        raise(SIGTERM);
    using Nanosleep = int (*)(const struct timespec *, struct timespec *);
    return next<Nanosleep>("nanosleep")(wanted, left);
}

extern "C" int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
                     const sigset_t *mask)
{
    if (sweep_fails("ppoll", ENOMEM))
        return -1;
    using Ppoll = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    static auto real = next<Ppoll>("ppoll");
    static bool termSent = false;
    if (count == 1 && output_seen && fault_is("term-before-output-wait") && first_time(termSent)) {
        note("term before wait\n");
        stopping = true;
        raise(SIGTERM);
    }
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

// --- the start-up sweep --------------------------------------------------------
//
// Counts the supervisor's system calls through the C library and fails one
// of them once. Each process of the daemon image counts its own calls, a
// forked process going on from its parent's count; the command started by
// exec is never touched (the library sees another program there).
// DAEMON_SWEEP_NOTES names a file that receives, one per line,
// "fork N" (the count at the first fork of a child), "exec N" (the child's
// count at its exec), "read N" (the supervisor's count at its first read
// after that fork) and "failed NAME N" once the fault has fired.
// DAEMON_SWEEP_FAIL=N fails the Nth call of the side DAEMON_SWEEP_SIDE
// names: "supervisor" (the invoking process, the detached one and the
// supervisor it becomes) or "child" (the first child, before its exec).
// DAEMON_SWEEP_FAIL_CALL=NAME fails instead the first call NAME of that
// side, or with DAEMON_SWEEP_AFTER_FORK=1 the first one after the first
// fork of a child.

namespace {

// Shared by every process of the daemon image, so the fault fires once in
// all of them together.
struct SweepShared {
    int fired;
    int forked;
};

struct Sweep {
    bool active = false;
    long failAt = 0;
    char failCall[32] = "";
    bool afterFork = false;
    bool failInChild = false;
    // A copy: the process title is later written over the environment.
    char notes[4096] = "";
    long count = 0;
    bool isChild = false;
    bool readNoted = false;
    SweepShared *shared = nullptr;
};

Sweep sweep;

__attribute__((constructor)) void start_sweep()
{
    const char *notes = getenv("DAEMON_SWEEP_NOTES");
    if (notes == nullptr || strcmp(program_invocation_short_name, "daemon") != 0)
        return;
    void *map = mmap(nullptr, sizeof(SweepShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return;
    sweep.shared = static_cast<SweepShared *>(map);
    snprintf(sweep.notes, sizeof sweep.notes, "%s", notes);
    const char *at = getenv("DAEMON_SWEEP_FAIL");
    const char *side = getenv("DAEMON_SWEEP_SIDE");
    sweep.failAt = at != nullptr ? atol(at) : 0;
    sweep.failInChild = side != nullptr && strcmp(side, "child") == 0;
    if (const char *call = getenv("DAEMON_SWEEP_FAIL_CALL"))
        snprintf(sweep.failCall, sizeof sweep.failCall, "%s", call);
    const char *after = getenv("DAEMON_SWEEP_AFTER_FORK");
    sweep.afterFork = after != nullptr && strcmp(after, "1") == 0;
    sweep.active = true;
}

// Through the real calls, uncounted.
void note(const char *what, long n)
{
    using Open = int (*)(const char *, int, ...);
    using Write = ssize_t (*)(int, const void *, size_t);
    static auto real_open = next<Open>("open");
    static auto real_write = next<Write>("write");
    static auto real_close = next<int (*)(int)>("close");
    int fd = real_open(sweep.notes, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[96];
    int len = snprintf(line, sizeof line, "%s %ld\n", what, n);
    if (real_write(fd, line, static_cast<size_t>(len)) < 0)
        perror(sweep.notes);
    real_close(fd);
}

// Counts one call; true when this is the one to fail, with errno set.
bool sweep_fails(const char *name, int code)
{
    if (!sweep.active)
        return false;
    sweep.count++;
    bool chosen = sweep.failCall[0] != '\0'
                      ? strcmp(name, sweep.failCall) == 0 && (!sweep.afterFork || sweep.shared->forked != 0)
                      : sweep.count == sweep.failAt;
    if (!chosen || sweep.isChild != sweep.failInChild ||
        __atomic_exchange_n(&sweep.shared->fired, 1, __ATOMIC_SEQ_CST) != 0)
        return false;
    char what[64];
    snprintf(what, sizeof what, "failed %s", name);
    note(what, sweep.count);
    errno = code;
    return true;
}

template <typename Function> Function real(const char *name)
{
    return next<Function>(name);
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    static auto call = real<int (*)(const char *, int, ...)>("open");
    return sweep_fails("open", EMFILE) ? -1 : call(path, flags, mode);
}

extern "C" int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    static auto call = real<int (*)(int, const char *, int, ...)>("openat");
    return sweep_fails("openat", EMFILE) ? -1 : call(dir, path, flags, mode);
}

extern "C" int fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *arg = va_arg(args, void *);
    va_end(args);
    static auto call = real<int (*)(int, int, ...)>("fcntl");
    return sweep_fails("fcntl", EBADF) ? -1 : call(fd, command, arg);
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    static auto call = real<int (*)(int, unsigned long, ...)>("ioctl");
    return sweep_fails("ioctl", EIO) ? -1 : call(fd, request, arg);
}

extern "C" int flock(int fd, int operation)
{
    static bool seen = false;
    if (fault_is("stop-before-lock") && first_time(seen))
        raise(SIGSTOP);
    if (sweep_fails("flock", ENOLCK))
        return -1;
    using Flock = int (*)(int, int);
    static auto real = next<Flock>("flock");
    return real(fd, operation);
}

extern "C" int fstat(int fd, struct stat *st)
{
    static auto call = real<int (*)(int, struct stat *)>("fstat");
    return sweep_fails("fstat", EIO) ? -1 : call(fd, st);
}

extern "C" int lstat(const char *path, struct stat *st)
{
    static auto call = real<int (*)(const char *, struct stat *)>("lstat");
    return sweep_fails("lstat", EIO) ? -1 : call(path, st);
}

extern "C" int fstatat(int dir, const char *path, struct stat *st, int flags)
{
    static auto call = real<int (*)(int, const char *, struct stat *, int)>("fstatat");
    return sweep_fails("fstatat", EIO) ? -1 : call(dir, path, st, flags);
}

extern "C" int ftruncate(int fd, off_t length)
{
    static auto call = real<int (*)(int, off_t)>("ftruncate");
    return sweep_fails("ftruncate", EIO) ? -1 : call(fd, length);
}

extern "C" char *getcwd(char *buf, size_t size)
{
    static auto call = real<char *(*)(char *, size_t)>("getcwd");
    return sweep_fails("getcwd", EACCES) ? nullptr : call(buf, size);
}

extern "C" int daemon(int nochdir, int noclose)
{
    static auto call = real<int (*)(int, int)>("daemon");
    return sweep_fails("daemon", EAGAIN) ? -1 : call(nochdir, noclose);
}

extern "C" int pipe(int fds[2])
{
    static auto call = real<int (*)(int *)>("pipe");
    return sweep_fails("pipe", EMFILE) ? -1 : call(fds);
}

extern "C" int pipe2(int fds[2], int flags)
{
    static auto call = real<int (*)(int *, int)>("pipe2");
    return sweep_fails("pipe2", EMFILE) ? -1 : call(fds, flags);
}

extern "C" pid_t fork()
{
    static auto call = real<pid_t (*)()>("fork");
    if (sweep_fails("fork", EAGAIN))
        return -1;
    long at = sweep.count;
    bool first = sweep.active && sweep.shared->forked == 0;
    pid_t pid = call();
    if (pid == 0 && first)
        sweep.isChild = true;
    if (pid > 0 && first) {
        sweep.shared->forked = 1;
        note("fork", at);
    }
    return pid;
}

extern "C" int execvp(const char *file, char *const argv[])
{
    static auto call = real<int (*)(const char *, char *const[])>("execvp");
    if (sweep_fails("execvp", EACCES))
        return -1;
    if (sweep.isChild)
        note("exec", sweep.count);
    return call(file, argv);
}

extern "C" int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    static bool seen = false;
    if (how == SIG_BLOCK && set != nullptr && sigismember(set, SIGTERM) == 1 &&
        sigismember(set, SIGCHLD) == 1 && term_forwarded && fault_is("stop-before-output-wait") &&
        first_time(seen))
        raise(SIGSTOP);
    if (sweep_fails("sigprocmask", EINVAL))
        return -1;
    using Sigprocmask = int (*)(int, const sigset_t *, sigset_t *);
    static auto real = next<Sigprocmask>("sigprocmask");
    return real(how, set, old);
}

extern "C" int sigaction(int signo, const struct sigaction *action, struct sigaction *old)
{
    static auto call = real<int (*)(int, const struct sigaction *, struct sigaction *)>("sigaction");
    return sweep_fails("sigaction", EINVAL) ? -1 : call(signo, action, old);
}

extern "C" int sigsuspend(const sigset_t *mask)
{
    static bool seen = false;
    if (fault_is("stop-at-child-wait") && first_time(seen))
        raise(SIGSTOP);
    if (sweep_fails("sigsuspend", EFAULT))
        return -1;
    using Sigsuspend = int (*)(const sigset_t *);
    static auto real = next<Sigsuspend>("sigsuspend");
    return real(mask);
}

extern "C" int dup2(int from, int to)
{
    static auto call = real<int (*)(int, int)>("dup2");
    return sweep_fails("dup2", EBADF) ? -1 : call(from, to);
}

extern "C" int close(int fd)
{
    static auto call = real<int (*)(int)>("close");
    return sweep_fails("close", EIO) ? -1 : call(fd);
}

extern "C" ssize_t read(int fd, void *buffer, size_t size)
{
    using Read = ssize_t (*)(int, void *, size_t);
    static auto real = next<Read>("read");
    if (sweep_fails("read", EIO))
        return -1;
    if (sweep.active && !sweep.isChild && !sweep.readNoted && sweep.shared->forked != 0) {
        sweep.readNoted = true;
        note("read", sweep.count);
    }
    if (!fault_is("term-before-output-wait") || !is_pipe(fd))
        return real(fd, buffer, size);
    ssize_t got = real(fd, buffer, size);
    int saved = errno;
    if (got > 0)
        output_seen = true;
    if (stopping) {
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

extern "C" ssize_t write(int fd, const void *buf, size_t len)
{
    static auto call = real<ssize_t (*)(int, const void *, size_t)>("write");
    return sweep_fails("write", EIO) ? -1 : call(fd, buf, len);
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t len, off_t offset)
{
    static auto call = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return sweep_fails("pwrite", ENOSPC) ? -1 : call(fd, buf, len, offset);
}

extern "C" int unlink(const char *path)
{
    static auto call = real<int (*)(const char *)>("unlink");
    return sweep_fails("unlink", EIO) ? -1 : call(path);
}

extern "C" int unlinkat(int dir, const char *path, int flags)
{
    static auto call = real<int (*)(int, const char *, int)>("unlinkat");
    return sweep_fails("unlinkat", EIO) ? -1 : call(dir, path, flags);
}

extern "C" int kill(pid_t pid, int signo)
{
    static auto call = real<int (*)(pid_t, int)>("kill");
    if (sweep_fails("kill", EPERM))
        return -1;
    if (pid > 0 && signo == SIGTERM)
        term_forwarded = true;
    return call(pid, signo);
}

extern "C" pid_t waitpid(pid_t pid, int *status, int options)
{
    static auto call = real<pid_t (*)(pid_t, int *, int)>("waitpid");
    return sweep_fails("waitpid", ECHILD) ? -1 : call(pid, status, options);
}
