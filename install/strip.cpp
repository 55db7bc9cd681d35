// Running the strip program on a file being installed, and taking over the
// file it leaves behind.
#include "install/strip.h"
#include "install/digest.h"
#include "install/install.h"
#include "install/interrupt.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/keep_errno.h"
#include "platform/same_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// A start that failed for lack of resources may work when tried again.
constexpr int RESOURCE_ERRORS[] = {EAGAIN, ENOMEM};

int spawn_failure_status(int error)
{
    for (int resource : RESOURCE_ERRORS)
        if (error == resource)
            return EX_TEMPFAIL;
    return EX_OSERR;
}

// Only . and .. in it.
bool is_empty_directory(int fd)
{
    alignas(8) char buffer[1024];
    ssize_t count = getdents64(fd, buffer, sizeof buffer);
    if (count < 0)
        return false;
    for (ssize_t at = 0; at < count;) {
        auto *entry = reinterpret_cast<struct dirent64 *>(buffer + at);
        at += entry->d_reclen;
        const char *name = entry->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
            return false;
    }
    return true;
}

// The folder just made must be the one opened: a neighbour could have
// renamed it away and put a folder at the name meanwhile, even one of
// root's own. Only a folder of ours that nobody else may enter and that
// holds nothing can be the one mkdirat made; anything else is left as it
// is (EEXIST: another name is tried).
int open_made_directory(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    if (st.st_uid == geteuid() && (st.st_mode & 07077) == 0 && is_empty_directory(fd))
        return fd;
    close(fd);
    errno = EEXIST;
    return -1;
}

// A MakeFn: the folder, made and proven. One that cannot be opened goes
// again (empty, it is still ours), so nothing made stays untracked.
int make_directory(int parent, const char *name, const void *)
{
    if (mkdirat(parent, name, 0700) != 0)
        return -1;
    int fd = open_made_directory(parent, name);
    if (fd < 0 && errno != EEXIST) {
        int saved = errno;
        unlinkat(parent, name, AT_REMOVEDIR);
        errno = saved;
    }
    return fd;
}

// A name for this process's descriptor fd that the strip program can open:
// through /proc when it names our descriptors, which a bare chroot or a
// minimal build root may lack.
bool proc_names_descriptors(int fd)
{
    static int known = -1;
    if (known < 0) {
        char name[32];
        snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
        struct stat viaProc;
        struct stat direct;
        known = stat(name, &viaProc) == 0 && fstat(fd, &direct) == 0 && same_file(viaProc, direct);
    }
    return known == 1;
}

// The program may have written a new file at the name rather than into the
// one it was given, so the name is opened again. Only a file that could be
// its work is taken: a regular file with this one name, owned by the user
// installing. Anything else (a link, a FIFO, a file that got a second name
// or another owner) is removed with the folder, and nothing is applied to it.
// The descriptor opened replaces the one given in the run's record in the
// same held step, before anything can end the run: the record closes what
// it holds before it removes the name, and a name removed while a
// descriptor of the run still held it open would stay behind on FUSE as a
// hidden name that keeps the folder from going.
int open_stripped(int privateFd, const char *path, const char *name, int *toFd)
{
    hold_interrupts();
    int fd = openat(privateFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int saved = errno;
    if (fd >= 0) {
        track_written_descriptor(fd);
        close_written_file(*toFd);
        *toFd = fd;
    }
    release_interrupts();
    errno = saved;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        err(EX_OSERR, "stripping %s", path);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        errx(EX_OSERR, "stripping %s: left as something other than a regular file "
                       "of one link owned by uid %ju",
             path, static_cast<uintmax_t>(geteuid()));
    }
    return fd;
}

// A caller may leave SIGCHLD ignored; the kernel would then reap the
// program itself and the wait could never see how it ended.
void keep_child_waitable()
{
    struct sigaction action;
    if (sigaction(SIGCHLD, nullptr, &action) != 0)
        return;
    if (action.sa_handler == SIG_IGN || (action.sa_flags & SA_NOCLDWAIT) != 0) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        sigaction(SIGCHLD, &standard, nullptr);
    }
}

// The installer ignores SIGXFSZ for itself; the program gets the default
// its own caller would have given it.
int spawn_with_file_size_signal(pid_t *pid, const char *program, char *const *argv)
{
    posix_spawnattr_t attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    int failed = posix_spawnattr_init(&attributes);
    if (failed != 0)
        return failed;
    failed = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (failed == 0)
        failed = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (failed == 0)
        failed = posix_spawnp(pid, program, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    return failed;
}

int wait_for(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            err(EX_SOFTWARE, "wait");
    }
    return status;
}

} // namespace

int make_private_directory(const TargetDirectory &directory, const char *target, char *path)
{
    size_t prefix = directory.prefixLength;
    if (prefix + sizeof FRESH_TEMPLATE > PATH_BUFFER_SIZE)
        errc(EX_OSERR, ENAMETOOLONG, "%s", target);
    memcpy(path, target, prefix);
    memcpy(path + prefix, FRESH_TEMPLATE, sizeof FRESH_TEMPLATE);
    int fd = make_fresh(directory, path, make_directory, nullptr, Tracked::PrivateDirectory);
    // Not being able to make a folder beside the target is not being able
    // to install it.
    if (fd < 0)
        err(EX_OSERR, "%s", target);
    name_private_directory(path);
    return fd;
}

void check_strip_reachable(const TargetDirectory &directory, const char *target)
{
    if (directory.fd < 0 || proc_names_descriptors(directory.fd) || directory.trusted)
        return;
    errx(EX_OSERR, "%s: not stripped: without /proc, the strip program would be given a path "
                   "through folders other users can write",
         target);
}

bool run_strip(const StripFile &file, int *toFd, const char *fromName, char **digestOut)
{
    const char *chosen = getenv("STRIPBIN");
    const char *program = chosen != nullptr ? chosen : "strip";
    char reached[PATH_BUFFER_SIZE + 64];
    if (proc_names_descriptors(file.directoryFd))
        snprintf(reached, sizeof reached, "/proc/%ld/fd/%d/%s", static_cast<long>(getpid()),
                 file.directoryFd, file.name);
    else if (file.pathTrusted)
        snprintf(reached, sizeof reached, "%s", file.path);
    else
        errx(EX_OSERR, "%s: not stripped: no safe name for the strip program", file.target);
    const char *direct[] = {program, "-o", reached, "--", fromName, nullptr};
    const char *inPlace[] = {program, reached, nullptr};
    auto *argv = const_cast<char *const *>(fromName != nullptr ? direct : inPlace);
    // Every descriptor the installer holds is close-on-exec: the program
    // gets standard input, output and error, and nothing else of ours.
    // What was printed comes before anything the program prints.
    keep_child_waitable();
    fflush(stdout);
    pid_t pid;
    int started = spawn_with_file_size_signal(&pid, program, argv);
    if (started != 0)
        errc(spawn_failure_status(started), started, "spawn %s", program);
    if (wait_for(pid) != 0) {
        // The caller copies the file itself and strips it in place.
        if (fromName != nullptr)
            return false;
        errx(EX_SOFTWARE, "strip command %s failed on %s", program, file.target);
    }
    int fd = open_stripped(file.directoryFd, file.target, file.name, toFd);
    // Under -S the stripped contents must be on disk before a rename can
    // expose them, whichever way the program wrote them.
    if (install_options.safeCopy && fsync(fd) != 0)
        err(EX_OSERR, "fsync failed for %s", file.target);
    if (digestOut != nullptr) {
        free(*digestOut);
        *digestOut = digest_of_descriptor(fd);
    }
    return true;
}
