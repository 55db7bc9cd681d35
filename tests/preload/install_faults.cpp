// Preloaded into the installer by tests to make one system call misbehave,
// chosen by INSTALL_FAULT: "stop-at-fsync" stops the process (SIGSTOP) at
// its first fsync, so a test can act while a file is half-installed;
// "stop-at-rename" stops it likewise just before its first rename (of any
// form: rename, renameat, renameat2); "fail-rename" makes every rename fail
// with EIO; "fail-fsync" fsync, and
// "fail-waitpid" waitpid, with EIO and ECHILD; "note-fsync" appends the
// device and inode of every file the installer syncs to INSTALL_FAULT_NOTES;
// "stop-at-chown" stops it at its first change of owner, by name or by
// descriptor; "stop-at-unlink" stops it just before it
// removes a name whose last component is INSTALL_FAULT_NAME (unlink or
// unlinkat); "shrink-after-mmap" empties every file the installer maps,
// right after mapping it, as another user truncating it would;
// "grow-after-seek-data" appends "grown" to the file of the installer's
// first lseek with SEEK_DATA, right after it, as a writer still appending
// to a sparse source would, and notes "grown" in INSTALL_FAULT_NOTES;
// "shrink-after-seek-data" cuts that file to half its size instead, and
// notes "shrunk";
// "stop-after-mkdir" stops it right after its first mkdirat has made a
// directory; "stop-after-setflags" right after its first change of a
// file's attributes (FS_IOC_SETFLAGS) has succeeded; "stop-after-link" right after its first linkat has made a
// hard link; "zero-random-once" gives zeros for the installer's first
// getrandom (so its first temporary file is INS@AAAAAA, a temporary link
// TARGET.inst.AAAAAA) and notes "random zeroed" in INSTALL_FAULT_NOTES.
//
// Apart from those, the sweep: with INSTALL_SWEEP_FAIL=N the Nth counted
// system call of the installer fails with a plausible error (EIO; ENOSPC
// for writes and copies; EPERM for owner and mode changes) and does
// nothing; N=0 fails none. INSTALL_SWEEP_NOTES names a file that gets
// "fired NAME ERRNO" when the call fails and "count C" at exit (C calls
// counted, the failed one included). "fail-read" fails every read and
// pread with EIO, and "fail-chmod" every fchmod and chmod with EPERM.
// With INSTALL_SWEEP_SIGNAL=S the Nth call is not failed: signal S is
// raised just before it, and the call then runs (the notes get "fired NAME
// 0"); with INSTALL_SWEEP_INTERRUPT=1 as well it then fails with EINTR
// instead, as a call of a slow file system that the signal interrupted.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool fault_is(const char *name)
{
    const char *chosen = getenv("INSTALL_FAULT");
    return chosen != nullptr && strcmp(chosen, name) == 0;
}

template <typename Function>
Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Only the installer's own calls: programs it starts inherit the library.
void note_synced(int fd)
{
    const char *notes = getenv("INSTALL_FAULT_NOTES");
    struct stat st;
    if (notes == nullptr || strcmp(program_invocation_short_name, "install") != 0 ||
        fstat(fd, &st) != 0)
        return;
    int out = open(notes, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    char line[64];
    int length = snprintf(line, sizeof line, "%ju %ju\n", static_cast<uintmax_t>(st.st_dev),
                          static_cast<uintmax_t>(st.st_ino));
    if (write(out, line, static_cast<size_t>(length)) < 0)
        perror(notes);
    close(out);
}

bool is_installer()
{
    return strcmp(program_invocation_short_name, "install") == 0;
}

} // namespace

// ---- The sweep: fail the Nth system call ----

namespace sweep {

long calls_made = 0;
long call_to_fail = -1; // -1 until the environment is read
bool inside = false;    // the notes' own calls are not counted

long chosen_call()
{
    if (call_to_fail < 0) {
        const char *text = getenv("INSTALL_SWEEP_FAIL");
        call_to_fail = text != nullptr ? strtol(text, nullptr, 10) : 0;
    }
    return call_to_fail;
}

void note(const char *line)
{
    const char *notes = getenv("INSTALL_SWEEP_NOTES");
    if (notes == nullptr)
        return;
    static auto real_open = next_definition<int (*)(const char *, int, ...)>("open");
    static auto real_write = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    inside = true;
    int saved = errno;
    int fd = real_open(notes, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (real_write(fd, line, strlen(line)) < 0)
            perror(notes);
        close(fd);
    }
    errno = saved;
    inside = false;
}

// True, with errno set to error, when this is the call to fail.
bool fails(const char *name, int error)
{
    if (inside || !is_installer() || getenv("INSTALL_SWEEP_NOTES") == nullptr)
        return false;
    calls_made++;
    if (calls_made != chosen_call())
        return false;
    char line[96];
    if (const char *signalled = getenv("INSTALL_SWEEP_SIGNAL")) {
        const char *interrupt = getenv("INSTALL_SWEEP_INTERRUPT");
        bool interrupts = interrupt != nullptr && strcmp(interrupt, "1") == 0;
        snprintf(line, sizeof line, "fired %s %d\n", name, interrupts ? EINTR : 0);
        note(line);
        int saved = errno;
        raise(atoi(signalled));
        errno = interrupts ? EINTR : saved;
        return interrupts;
    }
    snprintf(line, sizeof line, "fired %s %d\n", name, error);
    note(line);
    errno = error;
    return true;
}

__attribute__((destructor)) void note_count()
{
    if (!is_installer() || getenv("INSTALL_SWEEP_NOTES") == nullptr)
        return;
    char line[48];
    snprintf(line, sizeof line, "count %ld\n", calls_made);
    note(line);
}

template <typename Function>
Function real(const char *name)
{
    return next_definition<Function>(name);
}

} // namespace sweep

// Stops around the opening of a name, for the walk of a path:
// "stop-before-open" stops the installer just before it opens a path whose
// last component is INSTALL_FAULT_NAME (open or openat), "stop-after-open"
// right after such an open has succeeded; each stops once. A test then
// swaps or moves what the walk is about to enter, or has just entered.
// Called from the definitions of open and openat below, and for openat2,
// which has no library function of its own, from syscall.
namespace walk_stops {

bool names_fault_target(const char *path)
{
    const char *name = getenv("INSTALL_FAULT_NAME");
    if (name == nullptr || path == nullptr || !is_installer())
        return false;
    const char *slash = strrchr(path, '/');
    return strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

void stop_once(const char *fault, const char *path, bool *stopped)
{
    if (*stopped || !fault_is(fault) || !names_fault_target(path))
        return;
    *stopped = true;
    int saved = errno;
    raise(SIGSTOP);
    errno = saved;
}

void before(const char *path)
{
    static bool stopped = false;
    stop_once("stop-before-open", path, &stopped);
}

int after(const char *path, int fd)
{
    static bool stopped = false;
    if (fd >= 0)
        stop_once("stop-after-open", path, &stopped);
    return fd;
}

} // namespace walk_stops

namespace walk_stops {

// Resolved at load: the installer's signal handler makes raw calls too, and
// must not be the first to look the function up.
long (*real_syscall)(long, ...) = nullptr;

__attribute__((constructor)) void resolve_syscall()
{
    real_syscall = next_definition<long (*)(long, ...)>("syscall");
}

} // namespace walk_stops

extern "C" long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &argument : a)
        argument = va_arg(ap, long);
    va_end(ap);
    const char *path = reinterpret_cast<const char *>(a[1]);
    if (number == SYS_openat2)
        walk_stops::before(path);
    long result = walk_stops::real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number == SYS_openat2)
        walk_stops::after(path, static_cast<int>(result));
    return result;
}

extern "C" int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    walk_stops::before(path);
    if (sweep::fails("open", EIO))
        return -1;
    static auto real = sweep::real<int (*)(const char *, int, ...)>("open");
    return walk_stops::after(path, real(path, flags, mode));
}

extern "C" int openat(int folder, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    walk_stops::before(path);
    if (sweep::fails("openat", EIO))
        return -1;
    static auto real = sweep::real<int (*)(int, const char *, int, ...)>("openat");
    return walk_stops::after(path, real(folder, path, flags, mode));
}

extern "C" int fstat(int fd, struct stat *st)
{
    if (sweep::fails("fstat", EIO))
        return -1;
    static auto real = sweep::real<int (*)(int, struct stat *)>("fstat");
    return real(fd, st);
}

extern "C" int fstatat(int folder, const char *path, struct stat *st, int flags)
{
    if (sweep::fails("fstatat", EIO))
        return -1;
    static auto real = sweep::real<int (*)(int, const char *, struct stat *, int)>("fstatat");
    return real(folder, path, st, flags);
}

extern "C" int lstat(const char *path, struct stat *st)
{
    if (sweep::fails("lstat", EIO))
        return -1;
    static auto real = sweep::real<int (*)(const char *, struct stat *)>("lstat");
    return real(path, st);
}

extern "C" ssize_t read(int fd, void *buffer, size_t size)
{
    if (sweep::fails("read", EIO) || (fault_is("fail-read") && is_installer())) {
        errno = EIO;
        return -1;
    }
    static auto real = sweep::real<ssize_t (*)(int, void *, size_t)>("read");
    return real(fd, buffer, size);
}

extern "C" ssize_t pread(int fd, void *buffer, size_t size, off_t offset)
{
    if (sweep::fails("pread", EIO) || (fault_is("fail-read") && is_installer())) {
        errno = EIO;
        return -1;
    }
    static auto real = sweep::real<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    return real(fd, buffer, size, offset);
}

// Writes to standard output and error are the messages themselves.
extern "C" ssize_t write(int fd, const void *buffer, size_t size)
{
    if (fd > STDERR_FILENO && sweep::fails("write", ENOSPC))
        return -1;
    static auto real = sweep::real<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, buffer, size);
}

extern "C" ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset)
{
    if (sweep::fails("pwrite", ENOSPC))
        return -1;
    static auto real = sweep::real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return real(fd, buffer, size, offset);
}

extern "C" off_t lseek(int fd, off_t offset, int whence)
{
    if (sweep::fails("lseek", EIO))
        return -1;
    static auto real = sweep::real<off_t (*)(int, off_t, int)>("lseek");
    off_t result = real(fd, offset, whence);
    static bool changed = false;
    bool grows = fault_is("grow-after-seek-data");
    if (whence == SEEK_DATA && !changed && (grows || fault_is("shrink-after-seek-data")) &&
        is_installer()) {
        changed = true;
        int saved = errno;
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        struct stat st;
        int out = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (out < 0 || fstat(out, &st) != 0 ||
            (grows ? write(out, "grown", 5) != 5 : ftruncate(out, st.st_size / 2) != 0))
            perror(path);
        if (out >= 0)
            close(out);
        const char *notes = getenv("INSTALL_FAULT_NOTES");
        int note = notes != nullptr ? open(notes, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
        const char *line = grows ? "grown\n" : "shrunk\n";
        if (note >= 0 && write(note, line, strlen(line)) != static_cast<ssize_t>(strlen(line)))
            perror(notes);
        if (note >= 0)
            close(note);
        errno = saved;
    }
    return result;
}

extern "C" ssize_t copy_file_range(int from, off64_t *fromOffset, int to, off64_t *toOffset,
                                   size_t size, unsigned int flags)
{
    if (sweep::fails("copy_file_range", ENOSPC))
        return -1;
    static auto real = sweep::real<ssize_t (*)(int, off64_t *, int, off64_t *, size_t,
                                               unsigned int)>("copy_file_range");
    return real(from, fromOffset, to, toOffset, size, flags);
}

extern "C" int ftruncate(int fd, off_t size)
{
    if (sweep::fails("ftruncate", EIO))
        return -1;
    static auto real = sweep::real<int (*)(int, off_t)>("ftruncate");
    return real(fd, size);
}

extern "C" int futimens(int fd, const struct timespec times[2])
{
    if (sweep::fails("futimens", EIO))
        return -1;
    static auto real = sweep::real<int (*)(int, const struct timespec *)>("futimens");
    return real(fd, times);
}

extern "C" int fchmod(int fd, mode_t mode)
{
    if (sweep::fails("fchmod", EPERM) || (fault_is("fail-chmod") && is_installer())) {
        errno = EPERM;
        return -1;
    }
    static auto real = sweep::real<int (*)(int, mode_t)>("fchmod");
    return real(fd, mode);
}

extern "C" int chmod(const char *path, mode_t mode)
{
    if (sweep::fails("chmod", EPERM) || (fault_is("fail-chmod") && is_installer())) {
        errno = EPERM;
        return -1;
    }
    static auto real = sweep::real<int (*)(const char *, mode_t)>("chmod");
    return real(path, mode);
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *argument = va_arg(ap, void *);
    va_end(ap);
    if (sweep::fails("ioctl", EIO))
        return -1;
    static auto real = sweep::real<int (*)(int, unsigned long, ...)>("ioctl");
    int result = real(fd, request, argument);
    static bool stopped = false;
    if (result == 0 && request == FS_IOC_SETFLAGS && !stopped && fault_is("stop-after-setflags") &&
        is_installer()) {
        stopped = true;
        raise(SIGSTOP);
    }
    return result;
}

extern "C" int fcntl(int fd, int command, ...)
{
    va_list ap;
    va_start(ap, command);
    void *argument = va_arg(ap, void *);
    va_end(ap);
    bool locking = command == F_SETLKW || command == F_SETLK;
    if (sweep::fails("fcntl", locking ? ENOLCK : EIO))
        return -1;
    static auto real = sweep::real<int (*)(int, int, ...)>("fcntl");
    return real(fd, command, argument);
}

extern "C" int symlinkat(const char *text, int folder, const char *path)
{
    if (sweep::fails("symlinkat", EIO))
        return -1;
    static auto real = sweep::real<int (*)(const char *, int, const char *)>("symlinkat");
    return real(text, folder, path);
}

extern "C" ssize_t readlinkat(int folder, const char *path, char *buffer, size_t size)
{
    if (sweep::fails("readlinkat", EIO))
        return -1;
    static auto real = sweep::real<ssize_t (*)(int, const char *, char *, size_t)>("readlinkat");
    return real(folder, path, buffer, size);
}

extern "C" char *realpath(const char *path, char *resolved)
{
    if (sweep::fails("realpath", EIO))
        return nullptr;
    static auto real = sweep::real<char *(*)(const char *, char *)>("realpath");
    return real(path, resolved);
}

extern "C" int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                            const posix_spawnattr_t *attributes, char *const argv[],
                            char *const envp[])
{
    if (sweep::fails("posix_spawnp", EIO))
        return EIO;
    static auto real = sweep::real<int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                                           const posix_spawnattr_t *, char *const *,
                                           char *const *)>("posix_spawnp");
    return real(pid, file, actions, attributes, argv, envp);
}

// ---- The named faults ----

extern "C" int stat(const char *path, struct stat *st)
{
    if (sweep::fails("stat", EIO))
        return -1;
    static auto real = next_definition<int (*)(const char *, struct stat *)>("stat");
    return real(path, st);
}

namespace {

void stop_before_removing(const char *path)
{
    const char *name = getenv("INSTALL_FAULT_NAME");
    const char *slash = strrchr(path, '/');
    const char *last = slash != nullptr ? slash + 1 : path;
    if (fault_is("stop-at-unlink") && name != nullptr && strcmp(last, name) == 0 &&
        is_installer())
        raise(SIGSTOP);
}

} // namespace

extern "C" int unlink(const char *path)
{
    stop_before_removing(path);
    static auto real = next_definition<int (*)(const char *)>("unlink");
    return real(path);
}

extern "C" int unlinkat(int folder, const char *path, int flags)
{
    if (sweep::fails("unlinkat", EIO))
        return -1;
    stop_before_removing(path);
    static auto real = next_definition<int (*)(int, const char *, int)>("unlinkat");
    return real(folder, path, flags);
}

extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd,
                      off_t offset)
{
    if (fd >= 0 && sweep::fails("mmap", ENODEV))
        return MAP_FAILED;
    static auto real =
        next_definition<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
    void *mapped = real(address, length, protection, flags, fd, offset);
    if (mapped != MAP_FAILED && fd >= 0 && fault_is("shrink-after-mmap") && is_installer()) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        if (truncate(path, 0) != 0)
            perror(path);
    }
    return mapped;
}

extern "C" int fsync(int fd)
{
    if (sweep::fails("fsync", EIO))
        return -1;
    if (fault_is("stop-at-fsync"))
        raise(SIGSTOP);
    if (fault_is("fail-fsync")) {
        errno = EIO;
        return -1;
    }
    if (fault_is("note-fsync"))
        note_synced(fd);
    static auto real = next_definition<int (*)(int)>("fsync");
    return real(fd);
}

namespace {

// The rename faults, for every form of the call; true when it is to fail.
bool rename_fails()
{
    if (fault_is("stop-at-rename"))
        raise(SIGSTOP);
    if (fault_is("fail-rename")) {
        errno = EIO;
        return true;
    }
    return false;
}

} // namespace

extern "C" int rename(const char *from, const char *to)
{
    if (rename_fails())
        return -1;
    static auto real = next_definition<int (*)(const char *, const char *)>("rename");
    return real(from, to);
}

extern "C" int renameat(int fromFolder, const char *from, int toFolder, const char *to)
{
    if (sweep::fails("renameat", EIO))
        return -1;
    if (rename_fails())
        return -1;
    static auto real = next_definition<int (*)(int, const char *, int, const char *)>("renameat");
    return real(fromFolder, from, toFolder, to);
}

extern "C" int renameat2(int fromFolder, const char *from, int toFolder, const char *to,
                         unsigned int flags)
{
    if (sweep::fails("renameat2", EIO))
        return -1;
    if (rename_fails())
        return -1;
    static auto real =
        next_definition<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    return real(fromFolder, from, toFolder, to, flags);
}

extern "C" pid_t waitpid(pid_t pid, int *status, int options)
{
    if (sweep::fails("waitpid", ECHILD))
        return -1;
    if (fault_is("fail-waitpid")) {
        errno = ECHILD;
        return -1;
    }
    static auto real = next_definition<pid_t (*)(pid_t, int *, int)>("waitpid");
    return real(pid, status, options);
}

namespace {

// Each form of the owner change stops first, then does what was asked.
void stop_before_chown()
{
    static bool stopped = false;
    if (!stopped && fault_is("stop-at-chown")) {
        stopped = true;
        raise(SIGSTOP);
    }
}

} // namespace

extern "C" int chown(const char *path, uid_t uid, gid_t gid)
{
    stop_before_chown();
    static auto real = next_definition<int (*)(const char *, uid_t, gid_t)>("chown");
    return real(path, uid, gid);
}

extern "C" int fchown(int fd, uid_t uid, gid_t gid)
{
    if (sweep::fails("fchown", EPERM))
        return -1;
    stop_before_chown();
    static auto real = next_definition<int (*)(int, uid_t, gid_t)>("fchown");
    return real(fd, uid, gid);
}

extern "C" int fchownat(int dirfd, const char *path, uid_t uid, gid_t gid, int flags)
{
    if (sweep::fails("fchownat", EPERM))
        return -1;
    stop_before_chown();
    static auto real = next_definition<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
    return real(dirfd, path, uid, gid, flags);
}

extern "C" int mkdirat(int dirfd, const char *path, mode_t mode)
{
    if (sweep::fails("mkdirat", EIO))
        return -1;
    static auto real = next_definition<int (*)(int, const char *, mode_t)>("mkdirat");
    int made = real(dirfd, path, mode);
    static bool stopped = false;
    if (made == 0 && !stopped && fault_is("stop-after-mkdir")) {
        stopped = true;
        int saved = errno;
        raise(SIGSTOP);
        errno = saved;
    }
    return made;
}

extern "C" int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags)
{
    if (sweep::fails("linkat", EIO))
        return -1;
    static auto real = next_definition<int (*)(int, const char *, int, const char *, int)>("linkat");
    int made = real(fromFolder, from, toFolder, to, flags);
    static bool stopped = false;
    if (made == 0 && !stopped && fault_is("stop-after-link")) {
        stopped = true;
        int saved = errno;
        raise(SIGSTOP);
        errno = saved;
    }
    return made;
}

extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags)
{
    if (sweep::fails("getrandom", EIO))
        return -1;
    static bool zeroed = false;
    if (!zeroed && fault_is("zero-random-once") && is_installer()) {
        zeroed = true;
        memset(buffer, 0, length);
        const char *notes = getenv("INSTALL_FAULT_NOTES");
        int out = notes != nullptr ? open(notes, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
        if (out >= 0 && write(out, "random zeroed\n", 14) != 14)
            perror(notes);
        if (out >= 0)
            close(out);
        return static_cast<ssize_t>(length);
    }
    static auto real = next_definition<ssize_t (*)(void *, size_t, unsigned int)>("getrandom");
    return real(buffer, length, flags);
}
