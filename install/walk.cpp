// The trusted walk of a path. The walk keeps a stack of the folders it has
// passed, so '..' goes back to the folder it came through: a folder someone
// else can move has no fixed parent, and asking the kernel for it would give
// wherever it was moved to.
//
// Only the top HELD levels keep a descriptor; each level records the device
// and inode of its folder. Invariant: the top level is always held, and a
// level let go is taken up again only as the '..' of the held level above
// it, and only when that is the very folder (device and inode) the walk
// recorded on its way down; anything else ends the walk. So '..' never
// leads anywhere but back, however deep the path, and the walk needs only a
// few descriptors.
#include "install/walk.h"
#include "install/install.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/keep_errno.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Links followed at most in one walk, as the kernel allows for one path.
constexpr int MOST_LINKS = 40;
// Descriptors of passed folders the walk holds at most.
constexpr size_t HELD = 16;

struct Level {
    int fd; // -1 once let go
    dev_t dev;
    ino_t ino;
    uid_t owner;
    mode_t mode;
};

// In place for the depth of most paths, moved to the heap and grown as
// needed beyond it: a path has no depth limit of its own.
constexpr size_t LEVELS_IN_PLACE = HELD * 2;

struct Levels {
    Level inPlace[LEVELS_IN_PLACE];
    Level *at = inPlace;
    size_t depth = 0;
    size_t room = LEVELS_IN_PLACE;
};

struct Walk {
    const char *path;
    const DirectoryMaking *making;
    Levels levels;
    int links = 0;
    // The bottom level is the current folder, or what a link on procfs led
    // to: its parent is not ours to know.
    bool parentUnknown = false;
    bool trusted = true;
    WalkResult result;
};

// Plain statics: a guarded local static would bring the runtime's start-up
// work with it.
uid_t installing_user_id = 0;
bool installing_user_known = false;

bool is_ours(uid_t uid)
{
    return uid == 0 || uid == installing_user();
}

bool others_may_write(const Level &directory)
{
    return (directory.mode & (S_IWGRP | S_IWOTH)) != 0;
}

// What the installing user makes in folder stays as made: the folder is
// theirs (or root's) and nobody else may write it, or it is sticky, so that
// others may add names but not move theirs.
bool keeps_ours_fixed(const Level &directory)
{
    return is_ours(directory.owner) &&
           (!others_may_write(directory) || (directory.mode & S_ISVTX) != 0);
}

// Only root and the installing user can put entry into folder, or take it
// away: as above, and in a sticky folder others may write, the entry must
// be theirs too. A link there must also have no other name: a hard link
// keeps the owner of the link it was made to, and where the kernel does not
// forbid it, anyone may make one.
bool keeps_fixed(const Level &directory, const struct stat &entry)
{
    if (!keeps_ours_fixed(directory))
        return false;
    return !others_may_write(directory) ||
           (is_ours(entry.st_uid) && (!S_ISLNK(entry.st_mode) || entry.st_nlink == 1));
}

bool fail(Walk &w, WalkFailure failure, int error, size_t prefixLength)
{
    w.result.failure = failure;
    w.result.error = error;
    w.result.prefixLength = prefixLength;
    return false;
}

Level &top(Walk &w)
{
    return w.levels.at[w.levels.depth - 1];
}

bool make_room(Levels &levels)
{
    if (levels.depth < levels.room)
        return true;
    size_t room = levels.room * 2;
    auto *grown = static_cast<Level *>(malloc(room * sizeof(Level)));
    if (grown == nullptr)
        return false;
    memcpy(grown, levels.at, levels.depth * sizeof(Level));
    if (levels.at != levels.inPlace)
        free(levels.at);
    levels.at = grown;
    levels.room = room;
    return true;
}

// The level HELD below the new top is let go; those below it already are.
bool push(Walk &w, int fd, const struct stat &st, size_t prefixLength)
{
    if (!make_room(w.levels)) {
        close(fd);
        return fail(w, WalkFailure::Examine, ENOMEM, prefixLength);
    }
    w.levels.at[w.levels.depth++] = {fd, st.st_dev, st.st_ino, st.st_uid, st.st_mode};
    if (w.levels.depth > HELD) {
        Level &old = w.levels.at[w.levels.depth - HELD - 1];
        if (old.fd >= 0)
            close(old.fd);
        old.fd = -1;
    }
    return true;
}

void close_levels(Walk &w, size_t keep)
{
    for (; w.levels.depth > keep; w.levels.depth--)
        if (top(w).fd >= 0)
            close(top(w).fd);
}

// -1 with errno when name cannot be opened in folder or examined.
int open_examined(int directory, const char *name, struct stat *st, int flags = O_NOFOLLOW)
{
    int fd = openat(directory, name, O_PATH | O_CLOEXEC | flags);
    if (fd < 0 || fstat(fd, st) == 0)
        return fd;
    close_keep_errno(fd);
    return -1;
}

bool start_at(Walk &w, const char *directory, size_t prefixLength)
{
    close_levels(w, 0);
    struct stat st;
    int fd = open_examined(AT_FDCWD, directory, &st);
    if (fd < 0)
        return fail(w, WalkFailure::Examine, errno, prefixLength);
    w.parentUnknown = directory[0] != '/';
    return push(w, fd, st, prefixLength);
}

// The folder below, let go on the way down, taken up again as the '..' of
// the one above it: only the very folder the walk passed will do.
int take_up_again(int above, const Level &below)
{
    struct stat st;
    int fd = open_examined(above, "..", &st);
    if (fd < 0 || (st.st_dev == below.dev && st.st_ino == below.ino))
        return fd;
    close(fd);
    errno = ENOENT; // the folder the walk came through is no longer there
    return -1;
}

// Above a folder whose parent the walk does not know, the kernel's answer
// is taken, and the path no longer counts as fixed.
bool go_up(Walk &w, size_t prefixLength)
{
    if (w.levels.depth > 1) {
        Level left = top(w);
        w.levels.depth--;
        if (top(w).fd < 0)
            top(w).fd = take_up_again(left.fd, top(w));
        close_keep_errno(left.fd);
        return top(w).fd >= 0 || fail(w, WalkFailure::Examine, errno, prefixLength);
    }
    if (!w.parentUnknown)
        return true; // the parent of "/" is "/"
    struct stat st;
    int fd = open_examined(top(w).fd, "..", &st);
    if (fd < 0)
        return fail(w, WalkFailure::Examine, errno, prefixLength);
    close_levels(w, 0);
    w.trusted = false;
    return push(w, fd, st, prefixLength);
}

bool walk_text(Walk &w, const char *text, size_t length, bool operand, size_t prefixLength);

// The very link that was opened is read, from its descriptor: a link put in
// its place meanwhile is never consulted. Its text goes on from the folder
// that holds it, or from "/". The link is let go once read, so a chain of
// links holds no descriptor for each link on it.
bool follow(Walk &w, int link, size_t prefixLength)
{
    char text[PATH_MAX];
    ssize_t length = ++w.links > MOST_LINKS ? 0 : readlinkat(link, "", text, sizeof text);
    int error = errno;
    close(link);
    if (w.links > MOST_LINKS)
        return fail(w, WalkFailure::Examine, ELOOP, prefixLength);
    if (length < 0)
        return fail(w, WalkFailure::Examine, error, prefixLength);
    if (static_cast<size_t>(length) == sizeof text)
        return fail(w, WalkFailure::Examine, ENAMETOOLONG, prefixLength);
    if (text[0] == '/' && !start_at(w, "/", prefixLength))
        return false;
    return walk_text(w, text, static_cast<size_t>(length), false, prefixLength);
}

// By number: every libc function the program imports is bound at each
// start, which costs a run that meets no link.
bool on_procfs(int directory)
{
    struct statfs fs;
    return syscall(SYS_fstatfs, directory, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// A link on procfs stands for an object the kernel holds (a descriptor's
// file, a process's folder); its text is only a name that object had, which
// others may have given to something else since. The kernel opens it in one
// step, it must be a folder that still exists (nothing is made in or
// changed on a removed one), and the walk goes on from it as from a folder
// whose parent it does not know. Its path text leads there only in this
// process, so the path no longer counts as fixed.
bool enter_handle(Walk &w, const char *name, size_t prefixLength)
{
    if (++w.links > MOST_LINKS)
        return fail(w, WalkFailure::Examine, ELOOP, prefixLength);
    struct stat st;
    int fd = open_examined(top(w).fd, name, &st, 0);
    if (fd < 0)
        return fail(w, WalkFailure::Examine, errno, prefixLength);
    bool directory = S_ISDIR(st.st_mode);
    if (!directory || st.st_nlink == 0) {
        close(fd);
        return directory ? fail(w, WalkFailure::Examine, ENOENT, prefixLength)
                         : fail(w, WalkFailure::NotDirectory, ENOTDIR, prefixLength);
    }
    close_levels(w, 0);
    w.parentUnknown = true;
    w.trusted = false;
    return push(w, fd, st, prefixLength);
}

// Opens name, making it first when the walk makes folders and the name is
// the caller's own (a link's text names what its owner meant, not what we
// should make). A name made by someone else between the look and mkdirat
// is looked at once more.
int open_or_make(Walk &w, const char *name, bool operand, size_t prefixLength, struct stat *st,
                 bool *madeHere)
{
    bool retried = false;
    for (;;) {
        int fd = open_examined(top(w).fd, name, st);
        if (*madeHere) {
            int error = errno; // of the open, which the failure below reports
            w.making->made(w.path, prefixLength, fd, *st);
            errno = error;
        }
        if (fd >= 0)
            return fd;
        if (errno != ENOENT || retried || *madeHere || w.making == nullptr || !operand) {
            fail(w, WalkFailure::Examine, errno, prefixLength);
            return -1;
        }
        if (mkdirat(top(w).fd, name, w.making->modeFor(w.path, prefixLength)) == 0) {
            *madeHere = true;
            continue;
        }
        if (errno != EEXIST) {
            fail(w, WalkFailure::Make, errno, prefixLength);
            return -1;
        }
        retried = true;
    }
}

// A link standing where the walk has just made a folder was put there by
// someone else, and is never followed.
bool enter(Walk &w, const char *name, bool operand, size_t prefixLength)
{
    struct stat st;
    bool madeHere = false;
    int fd = open_or_make(w, name, operand, prefixLength, &st, &madeHere);
    if (fd < 0)
        return false;
    if (S_ISLNK(st.st_mode) && !madeHere) {
        if (!keeps_fixed(top(w), st)) {
            close(fd);
            return fail(w, WalkFailure::UntrustedLink, 0, prefixLength);
        }
        if (on_procfs(top(w).fd)) {
            close(fd);
            return enter_handle(w, name, prefixLength);
        }
        return follow(w, fd, prefixLength);
    }
    if (!S_ISDIR(st.st_mode)) {
        close(fd);
        return fail(w, WalkFailure::NotDirectory, ENOTDIR, prefixLength);
    }
    if (!keeps_fixed(top(w), st))
        w.trusted = false;
    return push(w, fd, st, prefixLength);
}

// Each component of text in turn. Empty names (doubled and trailing '/')
// and "." stay where the walk is. Messages name the operand up to the
// component being walked, or up to the link whose text this is.
bool walk_text(Walk &w, const char *text, size_t length, bool operand, size_t prefixLength)
{
    size_t at = 0;
    while (at < length) {
        size_t end = at;
        while (end < length && text[end] != '/')
            end++;
        size_t size = end - at;
        size_t prefix = operand ? end : prefixLength;
        char name[NAME_MAX + 1];
        if (size > NAME_MAX)
            return fail(w, WalkFailure::Examine, ENAMETOOLONG, prefix);
        memcpy(name, text + at, size);
        name[size] = '\0';
        bool walked = size == 0 || strcmp(name, ".") == 0 ? true
                      : strcmp(name, "..") == 0           ? go_up(w, prefix)
                                                          : enter(w, name, operand, prefix);
        if (!walked)
            return false;
        at = end + 1;
    }
    return true;
}

// An empty operand of a walk that makes folders is one empty name, which
// mkdirat refuses.
bool make_empty_name(Walk &w)
{
    if (mkdirat(top(w).fd, "", 0700) == 0)
        return true;
    return fail(w, WalkFailure::Make, errno, 0);
}

} // namespace

bool has_dot_dot(const char *path, size_t length)
{
    for (size_t at = 0; at + 1 < length; at++)
        if (path[at] == '.' && path[at + 1] == '.' && (at == 0 || path[at - 1] == '/') &&
            (at + 2 == length || path[at + 2] == '/'))
            return true;
    return false;
}

namespace {

// The folder, when the kernel reaches it without meeting a link or a '..';
// anything else (a link on the way, a missing folder, a kernel without
// openat2) is left to the walk, which then says what it found.
int open_without_links(const char *path, size_t length)
{
    char text[PATH_BUFFER_SIZE];
    if (length >= sizeof text || has_dot_dot(path, length))
        return -1;
    memcpy(text, path, length);
    text[length] = '\0';
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(
        syscall(SYS_openat2, AT_FDCWD, length > 0 ? text : ".", &how, sizeof how));
}

} // namespace

uid_t installing_user()
{
    if (!installing_user_known) {
        installing_user_id = geteuid();
        installing_user_known = true;
    }
    return installing_user_id;
}

WalkResult walk_to_directory(const char *path, size_t length, const DirectoryMaking *making,
                             bool needTrust)
{
    if (making == nullptr && !needTrust) {
        WalkResult quick;
        quick.fd = open_without_links(path, length);
        if (quick.fd >= 0)
            return quick;
    }
    Walk w;
    w.path = path;
    w.making = making;
    bool absolute = length > 0 && path[0] == '/';
    bool walked = start_at(w, absolute ? "/" : ".", absolute ? 1 : 0);
    if (walked && length == 0 && making != nullptr)
        walked = make_empty_name(w);
    if (walked)
        walked = walk_text(w, path, length, true, 0);
    if (walked) {
        w.result.fd = top(w).fd;
        w.result.trusted = w.trusted && keeps_ours_fixed(top(w));
        w.levels.depth--;
    }
    close_levels(w, 0);
    if (w.levels.at != w.levels.inPlace)
        free(w.levels.at);
    return w.result;
}

void refuse_untrusted_link(const char *path, size_t prefixLength)
{
    errx(EX_OSERR, "%.*s: not following a symbolic link in a folder other users can write",
         static_cast<int>(prefixLength), path);
}
