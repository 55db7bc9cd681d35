// install -d: the path is walked by descriptors, one component at a time,
// and the last directory gets its owner, group, mode and flags through its
// own descriptor, so a name swapped while the walk runs cannot carry root's
// changes to some other file.
#include "install/directories.h"
#include "install/end_status.h"
#include "install/install.h"
#include "install/metalog.h"
#include "install/walk.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether this run made the last directory of the path, which then has no
// mode but the one asked for to fall back on.
bool made_last = false;

// Trailing separators do not make the component before them any less the
// last one.
void report_made(const char *path, size_t prefixLength)
{
    if (install_options.verbose)
        printf("install: mkdir %.*s\n", static_cast<int>(prefixLength), path);
    made_last = path[prefixLength + strspn(path + prefixLength, "/")] == '\0';
}

// Every missing folder on the way is made; the first component that cannot
// be walked ends the run, named by the operand up to it.
int walk_operand(const char *path)
{
    WalkResult walked = walk_to_directory(path, strlen(path), report_made);
    int prefix = static_cast<int>(walked.prefixLength);
    errno = walked.error;
    switch (walked.failure) {
    case WalkFailure::None:
        return walked.fd;
    case WalkFailure::NotDirectory:
        errx(EX_OSERR, "%.*s exists but is not a directory", prefix, path);
    case WalkFailure::Examine:
        err(EX_OSERR, "stat %.*s", prefix, path);
    case WalkFailure::Make:
        err(EX_OSERR, "mkdir %.*s", prefix, path);
    case WalkFailure::UntrustedLink:
        refuse_untrusted_link(path, walked.prefixLength);
    }
    return -1;
}

// The last directory as the walk left it (opened for its path only), and a
// descriptor that can change its mode and flags. A caller who may not read
// its own directory has only the first: the mode then goes by the
// descriptor's name in /proc, which leads to no other file.
struct LastDirectory {
    int pathFd;
    int fd;
    int openErrno;
};

int change_mode(const LastDirectory &last, mode_t mode)
{
    if (last.fd >= 0)
        return fchmod(last.fd, mode);
    char name[32];
    snprintf(name, sizeof name, "/proc/self/fd/%d", last.pathFd);
    return chmod(name, mode);
}

int change_flags(const LastDirectory &last, unsigned long flags)
{
    if (last.fd >= 0)
        return fchflags(last.fd, flags);
    errno = last.openErrno;
    return -1;
}

// Immutable and append-only would refuse the owner and mode; they go now,
// and the flags asked for are set after them.
void clear_flags_of_last(const LastDirectory &last)
{
    if (last.fd >= 0)
        clear_unchangeable_flags(last.fd, file_flags_of_fd(last.fd));
}

// Flags as a file gets them: a file system without them is warned about,
// any other refusal ends the run.
void set_flags(const LastDirectory &last, const char *path, unsigned long flags)
{
    if (change_flags(last, flags) == 0)
        return;
    if (errno != EOPNOTSUPP)
        err(EX_OSERR, "%s: chflags", path);
    warn("%s: chflags", path);
}

void apply_owner_mode_and_flags(int fd, const char *path)
{
    const InstallOptions &o = install_options;
    LastDirectory last = {fd, openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), errno};
    bool setFlags = o.fileFlagsSet;
    if (setFlags)
        clear_flags_of_last(last);
    if ((o.uid != UINT32_MAX || o.gid != UINT32_MAX) &&
        fchownat(fd, "", o.uid, o.gid, AT_EMPTY_PATH) < 0)
        warn("chown %u:%u %s", o.uid, o.gid, path);
    // A folder made here with the wrong mode is a failed install; one that
    // was there keeps its mode and only the warning says so.
    if (change_mode(last, o.mode) < 0) {
        warn("chmod %o %s", static_cast<unsigned>(o.mode), path);
        if (made_last)
            fail_at_end(EX_OSERR);
    }
    if (setFlags)
        set_flags(last, path, o.fileFlags);
    if (last.fd >= 0)
        close(last.fd);
}

} // namespace

void create_directory_path(const char *path)
{
    made_last = false;
    int fd = walk_operand(path);
    if (!install_options.unprivileged)
        apply_owner_mode_and_flags(fd, path);
    close(fd);
    write_metalog_entry(metalog_entry_of_options(path, MetalogKind::Dir));
}
