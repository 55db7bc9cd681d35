// install -d: the path is walked by descriptors, one component at a time,
// and the last directory gets its owner, group, mode and flags through its
// own descriptor, so a name swapped while the walk runs cannot carry root's
// changes to some other file.
#include "install/directories.h"
#include "install/end_status.h"
#include "install/install.h"
#include "install/metalog.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"
#include "platform/keep_errno.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Nobody but root and the installing user can change what the folder holds.
bool folder_is_trusted(int folder)
{
    struct stat st;
    if (fstat(folder, &st) != 0)
        return false;
    bool owner = st.st_uid == 0 || st.st_uid == geteuid();
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

enum class Found { Directory, NotDirectory, Failed };

// Whether this run made the last directory of the path, which then has no
// mode but the one asked for to fall back on.
bool made_last = false;

// Links followed at most while resolving one last component, as the kernel
// allows for a path.
constexpr int MOST_LINKS = 40;

Found open_component(int folder, const char *name, bool last, bool mayFollow, int *fd,
                     int depth = 0);

// The end of a last component's link text: its folder part, named by the
// link's owner, is resolved as any path is; the name at its end is judged
// like the link's own name, so a link in another user's folder that the
// trusted link leads to is not followed either.
int open_link_end(int folder, char *text, int depth)
{
    char *slash = strrchr(text, '/');
    const char *base = text;
    int parent = folder;
    if (slash != nullptr) {
        *slash = '\0';
        base = slash + 1;
        parent = openat(folder, slash == text ? "/" : text, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0)
            return -1;
    }
    int fd = -1;
    Found found = open_component(parent, *base != '\0' ? base : ".", true, true, &fd, depth + 1);
    if (parent != folder)
        close_keep_errno(parent);
    if (found == Found::Failed)
        return -1;
    if (found == Found::NotDirectory) {
        errno = ENOTDIR;
        return -1;
    }
    return fd;
}

// Follows the very link that was opened: its text, read from its
// descriptor, is resolved from the folder that holds it, so a link put in
// its place meanwhile is never consulted.
int follow_link(int folder, int link, bool last, int depth)
{
    char text[PATH_MAX];
    ssize_t length = readlinkat(link, "", text, sizeof text);
    if (length < 0)
        return -1;
    if (static_cast<size_t>(length) == sizeof text) {
        errno = ENAMETOOLONG;
        return -1;
    }
    text[length] = '\0';
    if (!last)
        return openat(folder, text, O_PATH | O_CLOEXEC);
    if (depth >= MOST_LINKS) {
        errno = ELOOP;
        return -1;
    }
    return open_link_end(folder, text, depth);
}

// Opens name in folder once. A symbolic link is followed on the way, but at
// the last component only where no other user can have planted it, and
// never where the walk has just made a directory: a link standing there now
// was put there by someone else.
Found open_component(int folder, const char *name, bool last, bool mayFollow, int *fd, int depth)
{
    *fd = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (*fd < 0 || fstat(*fd, &st) != 0)
        return Found::Failed;
    if (S_ISLNK(st.st_mode) && mayFollow && (!last || folder_is_trusted(folder))) {
        int target = follow_link(folder, *fd, last, depth);
        close_keep_errno(*fd);
        *fd = target;
        if (target < 0)
            return errno == ENOTDIR ? Found::NotDirectory : Found::Failed;
        if (fstat(target, &st) != 0)
            return Found::Failed;
    }
    if (S_ISDIR(st.st_mode))
        return Found::Directory;
    close(*fd);
    return Found::NotDirectory;
}

// The directory name in folder, made when missing; folder is closed. A name
// that another process creates between our look and mkdirat is looked at
// once more.
int enter_component(int folder, const char *name, const char *prefix, bool last)
{
    bool retried = false;
    bool made = false;
    for (;;) {
        int fd;
        Found found = open_component(folder, name, last, !made, &fd);
        if (found == Found::Directory) {
            close(folder);
            return fd;
        }
        if (found == Found::NotDirectory)
            errx(EX_OSERR, "%s exists but is not a directory", prefix);
        if (errno != ENOENT || retried || made)
            err(EX_OSERR, "stat %s", prefix);
        if (mkdirat(folder, name, 0755) == 0) {
            if (install_options.verbose)
                printf("install: mkdir %s\n", prefix);
            made = true;
            made_last = last;
            continue;
        }
        if (errno != EEXIST)
            err(EX_OSERR, "mkdir %s", prefix);
        retried = true;
    }
}

// Every '/' but a leading one ends a prefix; doubled and trailing ones are
// not merged, but the empty name between them is the folder already
// reached. The empty path is one empty name, which mkdirat refuses.
int walk_prefixes(char *path)
{
    bool absolute = path[0] == '/';
    int folder = open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        err(EX_OSERR, "stat %s", absolute ? "/" : ".");
    char *name = path + (absolute ? 1 : 0);
    for (char *p = name;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        char separator = *p;
        // Trailing separators do not make the component before them any
        // less the last one.
        bool last = p[strspn(p, "/")] == '\0';
        *p = '\0';
        if (*name != '\0' || path[0] == '\0')
            folder = enter_component(folder, name, path, last);
        *p = separator;
        if (separator == '\0')
            return folder;
        name = p + 1;
    }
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
void clear_unchangeable_flags(const LastDirectory &last)
{
    if (last.fd >= 0)
        ::clear_unchangeable_flags(last.fd, file_flags_of_fd(last.fd));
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
        clear_unchangeable_flags(last);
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
    // The walk cuts the path at each separator in turn; the operand itself
    // stays as it was for the messages and the log.
    char *copy = strdup(path);
    if (copy == nullptr)
        err(EX_OSERR, "%s", path);
    int fd = walk_prefixes(copy);
    free(copy);
    if (!install_options.unprivileged)
        apply_owner_mode_and_flags(fd, path);
    close(fd);
    write_metalog_entry(metalog_entry_of_options(path, "dir"));
}
