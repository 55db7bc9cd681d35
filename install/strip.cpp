// Running the strip program on a file being installed, and taking over the
// file it leaves behind.
#include "install/strip.h"
#include "install/digest.h"
#include "install/install.h"
#include "install/interrupt.h"
#include "platform/err.h"
#include "platform/exit_status.h"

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

constexpr char PRIVATE_TEMPLATE[] = "INS@XXXXXX";
constexpr size_t TEMPLATE_LETTERS = 6;
constexpr int FOLDER_ATTEMPTS = 100;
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
bool is_empty_folder(int fd)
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
// holds nothing can be the one mkdirat made.
int open_made_folder(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07077) == 0 &&
        is_empty_folder(fd))
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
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
        known = stat(name, &viaProc) == 0 && fstat(fd, &direct) == 0 &&
                viaProc.st_dev == direct.st_dev && viaProc.st_ino == direct.st_ino;
    }
    return known == 1;
}

// The program may have written a new file at the name rather than into the
// one it was given, so the name is opened again. Only a file that could be
// its work is taken: a regular file with this one name, owned by the user
// installing. Anything else (a link, a FIFO, a file that got a second name
// or another owner) is removed with the folder, and nothing is applied to it.
int open_stripped(int privateFd, const char *path, const char *name)
{
    int fd = openat(privateFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        int saved = errno;
        remove_private_folder();
        errno = saved;
        err(EX_OSERR, "stripping %s", path);
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        remove_private_folder();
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

// Ends the program once the private folder and all in it are gone.
[[noreturn]] void fail_removing(int status, int error, const char *message, const char *what)
{
    remove_private_folder();
    if (error != 0)
        errc(status, error, message, what);
    errx(status, message, what);
}

int wait_for(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            fail_removing(EX_SOFTWARE, errno, "%s", "wait");
    }
    return status;
}

} // namespace

int make_private_folder(const TargetFolder &folder, const char *target, char *path)
{
    const char *name = target + folder.prefixLength;
    size_t prefix = static_cast<size_t>(name - target);
    if (prefix + sizeof PRIVATE_TEMPLATE > PATH_BUFFER_SIZE)
        errc(EX_OSERR, ENAMETOOLONG, "%s", target);
    memcpy(path, target, prefix);
    memcpy(path + prefix, PRIVATE_TEMPLATE, sizeof PRIVATE_TEMPLATE);
    char *letters = path + prefix + sizeof PRIVATE_TEMPLATE - 1 - TEMPLATE_LETTERS;
    for (int attempt = 0; attempt < FOLDER_ATTEMPTS; attempt++) {
        if (!fill_random_letters(letters, TEMPLATE_LETTERS))
            err(EX_OSERR, "%s", path);
        hold_interrupts();
        int fd = -1;
        bool made = mkdirat(folder.fd, path + prefix, 0700) == 0;
        if (made && (fd = open_made_folder(folder.fd, path + prefix)) >= 0)
            track_private_folder(folder.fd, path + prefix, fd);
        int saved = errno;
        release_interrupts();
        if (fd >= 0)
            return fd;
        // What stands at the name now is someone else's doing: nothing is
        // written into it or removed from it.
        if (made)
            errx(EX_OSERR, "%s: the strip folder %s was replaced before it was used", target,
                 path);
        // Not being able to make a folder beside the target is not being
        // able to install it.
        if (saved != EEXIST)
            errc(EX_OSERR, saved, "%s", target);
    }
    errc(EX_OSERR, EEXIST, "%s", target);
}

void check_strip_reachable(const TargetFolder &folder, const char *target)
{
    if (folder.fd < 0 || proc_names_descriptors(folder.fd) || folder.trusted)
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
    if (proc_names_descriptors(file.folderFd))
        snprintf(reached, sizeof reached, "/proc/%ld/fd/%d/%s", static_cast<long>(getpid()),
                 file.folderFd, file.name);
    else if (file.pathTrusted)
        snprintf(reached, sizeof reached, "%s", file.path);
    else
        fail_removing(EX_OSERR, 0, "%s: not stripped: no safe name for the strip program",
                      file.target);
    const char *direct[] = {program, "-o", reached, "--", fromName, nullptr};
    const char *inPlace[] = {program, reached, nullptr};
    auto *argv = const_cast<char *const *>(fromName != nullptr ? direct : inPlace);
    // Every descriptor the installer holds is close-on-exec: the program
    // gets standard input, output and error, and nothing else of ours.
    // What was printed comes before anything the program prints.
    keep_child_waitable();
    fflush(stdout);
    pid_t pid;
    int started = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
    if (started != 0)
        fail_removing(spawn_failure_status(started), started, "spawn %s", program);
    if (wait_for(pid) != 0) {
        // The caller copies the file itself and strips it in place.
        if (fromName != nullptr)
            return false;
        remove_private_folder();
        errx(EX_SOFTWARE, "strip command %s failed on %s", program, file.target);
    }
    int fd = open_stripped(file.folderFd, file.target, file.name);
    // Under -S the stripped contents must be on disk before a rename can
    // expose them, whichever way the program wrote them.
    if (install_options.safeCopy && fsync(fd) != 0)
        fail_removing(EX_OSERR, errno, "fsync failed for %s", file.target);
    if (digestOut != nullptr) {
        free(*digestOut);
        *digestOut = digest_of_descriptor(fd);
    }
    close(*toFd);
    *toFd = fd;
    return true;
}
