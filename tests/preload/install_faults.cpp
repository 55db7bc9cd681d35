// Preloaded into the installer by tests to make one system call misbehave,
// chosen by INSTALL_FAULT: "stop-at-fsync" stops the process (SIGSTOP) at
// its first fsync, so a test can act while a file is half-installed;
// "stop-at-rename" stops it likewise just before its first rename;
// "fail-rename" makes every rename fail with EIO; "fail-fsync" fsync, and
// "fail-waitpid" waitpid, with EIO and ECHILD; "note-fsync" appends the
// device and inode of every file the installer syncs to INSTALL_FAULT_NOTES;
// "stop-at-chown" stops it at its first change of owner, by name or by
// descriptor.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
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

} // namespace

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

extern "C" int rename(const char *from, const char *to)
{
    if (fault_is("stop-at-rename"))
        raise(SIGSTOP);
    if (fault_is("fail-rename")) {
        errno = EIO;
        return -1;
    }
    static auto real = next_definition<int (*)(const char *, const char *)>("rename");
    return real(from, to);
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
