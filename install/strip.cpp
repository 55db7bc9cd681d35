// Running the strip program on a file being installed, and taking over the
// file it leaves behind.
#include "install/install.h"
#include "platform/err.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int EX_SOFTWARE = 70;
constexpr int EX_OSERR = 71;
constexpr int EX_TEMPFAIL = 75;
// A start that failed for lack of resources may work when tried again.
constexpr int RESOURCE_ERRORS[] = {EAGAIN, ENOMEM};

int spawn_failure_status(int error)
{
    for (int resource : RESOURCE_ERRORS)
        if (error == resource)
            return EX_TEMPFAIL;
    return EX_OSERR;
}

// The strip program may have written a new file at the name rather than
// into the one it was given, so the name is opened again. Only a file that
// could be its work is taken: a regular file with this one name, owned by
// the user installing. Anything else (a link, a FIFO, a file that got a
// second name or another owner) is removed, and nothing is applied to it.
int open_stripped(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        unlink_keep_errno(path);
        err(EX_OSERR, "stripping %s", path);
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        unlink(path);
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

} // namespace

bool run_strip(const char *toName, int *toFd, const char *fromName, char **digestOut)
{
    const char *chosen = getenv("STRIPBIN");
    const char *program = chosen != nullptr ? chosen : "strip";
    const char *direct[] = {program, "-o", toName, "--", fromName, nullptr};
    const char *inPlace[] = {program, toName, nullptr};
    auto *argv = const_cast<char *const *>(fromName != nullptr ? direct : inPlace);
    // Every descriptor the installer holds is close-on-exec: the program
    // gets standard input, output and error, and nothing else of ours.
    // What was printed comes before anything the program prints.
    keep_child_waitable();
    fflush(stdout);
    pid_t pid;
    int started = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
    if (started != 0) {
        unlink(toName);
        errc(spawn_failure_status(started), started, "spawn %s", program);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            unlink_keep_errno(toName);
            err(EX_SOFTWARE, "wait");
        }
    }
    if (status != 0) {
        // The caller copies the file itself and strips it in place.
        if (fromName != nullptr)
            return false;
        unlink(toName);
        errx(EX_SOFTWARE, "strip command %s failed on %s", program, toName);
    }
    int fd = open_stripped(toName);
    // Under -S the stripped contents must be on disk before a rename can
    // expose them, whichever way the program wrote them.
    if (install_options.safeCopy && fsync(fd) != 0) {
        unlink_keep_errno(toName);
        err(EX_OSERR, "fsync failed for %s", toName);
    }
    if (digestOut != nullptr) {
        free(*digestOut);
        *digestOut = digest_of_descriptor(fd);
    }
    close(*toFd);
    *toFd = fd;
    return true;
}
