// Preloaded into the installer by tests to make one system call misbehave,
// chosen by INSTALL_FAULT: "stop-at-fsync" stops the process (SIGSTOP) at
// its first fsync, so a test can act while a file is half-installed;
// "stop-at-rename" stops it likewise just before its first rename (of any
// form: rename, renameat, renameat2); "fail-rename" makes every rename fail
// with EIO; "fail-fsync" fsync, and
// "fail-waitpid" waitpid, with EIO and ECHILD; "note-fsync" appends the
// device and inode of every file the installer syncs to INSTALL_FAULT_NOTES;
// "stop-at-chown" stops it at its first change of owner, by name or by
// descriptor; "stop-at-stat" stops it right after it has examined the name
// INSTALL_FAULT_NAME with stat; "stop-at-unlink" stops it just before it
// removes a name whose last component is INSTALL_FAULT_NAME (unlink or
// unlinkat); "shrink-after-mmap" empties every file the installer maps,
// right after mapping it, as another user truncating it would;
// "stop-after-mkdir" stops it right after its first mkdirat has made a
// directory; "stop-after-link" right after its first linkat has made a
// hard link.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

extern "C" int stat(const char *path, struct stat *st)
{
    static auto real = next_definition<int (*)(const char *, struct stat *)>("stat");
    int result = real(path, st);
    const char *name = getenv("INSTALL_FAULT_NAME");
    if (fault_is("stop-at-stat") && name != nullptr && strcmp(path, name) == 0 && is_installer())
        raise(SIGSTOP);
    return result;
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
    stop_before_removing(path);
    static auto real = next_definition<int (*)(int, const char *, int)>("unlinkat");
    return real(folder, path, flags);
}

extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd,
                      off_t offset)
{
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
    if (rename_fails())
        return -1;
    static auto real = next_definition<int (*)(int, const char *, int, const char *)>("renameat");
    return real(fromFolder, from, toFolder, to);
}

extern "C" int renameat2(int fromFolder, const char *from, int toFolder, const char *to,
                         unsigned int flags)
{
    if (rename_fails())
        return -1;
    static auto real =
        next_definition<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    return real(fromFolder, from, toFolder, to, flags);
}

extern "C" pid_t waitpid(pid_t pid, int *status, int options)
{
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
    stop_before_chown();
    static auto real = next_definition<int (*)(int, uid_t, gid_t)>("fchown");
    return real(fd, uid, gid);
}

extern "C" int fchownat(int dirfd, const char *path, uid_t uid, gid_t gid, int flags)
{
    stop_before_chown();
    static auto real = next_definition<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
    return real(dirfd, path, uid, gid, flags);
}

extern "C" int mkdirat(int dirfd, const char *path, mode_t mode)
{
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

// Stops around the opening of a name, for the walk of a path:
// "stop-before-open" stops the installer just before it opens a path whose
// last component is INSTALL_FAULT_NAME (open or openat), "stop-after-open"
// right after such an open has succeeded; each stops once. A test then
// swaps or moves what the walk is about to enter, or has just entered.
namespace {

bool names_fault_target(const char *path)
{
    const char *name = getenv("INSTALL_FAULT_NAME");
    if (name == nullptr || path == nullptr || !is_installer())
        return false;
    const char *slash = strrchr(path, '/');
    return strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

void stop_once_around_open(const char *fault, const char *path, bool *stopped)
{
    if (*stopped || !fault_is(fault) || !names_fault_target(path))
        return;
    *stopped = true;
    int saved = errno;
    raise(SIGSTOP);
    errno = saved;
}

bool stopped_before_open = false;
bool stopped_after_open = false;

mode_t mode_argument(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

} // namespace

extern "C" int openat(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    stop_once_around_open("stop-before-open", path, &stopped_before_open);
    static auto real = next_definition<int (*)(int, const char *, int, ...)>("openat");
    int fd = real(folder, path, flags, mode);
    if (fd >= 0)
        stop_once_around_open("stop-after-open", path, &stopped_after_open);
    return fd;
}

extern "C" int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    stop_once_around_open("stop-before-open", path, &stopped_before_open);
    static auto real = next_definition<int (*)(const char *, int, ...)>("open");
    int fd = real(path, flags, mode);
    if (fd >= 0)
        stop_once_around_open("stop-after-open", path, &stopped_after_open);
    return fd;
}
