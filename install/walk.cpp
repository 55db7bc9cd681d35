// The trusted walk of a path. The walk keeps a stack of the folders it has
// passed, each held by a descriptor, so '..' goes back to the folder it came
// through: a folder someone else can move has no fixed parent, and asking
// the kernel for it would give wherever it was moved to.
#include "install/walk.h"
#include "install/install.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/keep_errno.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Links followed at most in one walk, as the kernel allows for one path.
constexpr int MOST_LINKS = 40;
// A path buffer holds at most this many components.
constexpr size_t DEEPEST = PATH_BUFFER_SIZE / 2;

struct Level {
    int fd;
    uid_t owner;
    mode_t mode;
};

struct Walk {
    const char *path;
    DirectoryMade made;
    Level levels[DEEPEST];
    size_t depth = 0;
    int links = 0;
    // The bottom level is the current folder: its parent is not ours to know.
    bool fromCurrent = false;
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

// What the installing user makes in folder stays as made: the folder is
// theirs (or root's) and nobody else may write it, or it is sticky, so that
// others may add names but not move theirs.
bool keeps_ours_fixed(const Level &directory)
{
    return is_ours(directory.owner) &&
           ((directory.mode & (S_IWGRP | S_IWOTH)) == 0 || (directory.mode & S_ISVTX) != 0);
}

// Only root and the installing user can put an entry owned by owner into
// folder, or take it away: as above, and in a sticky folder others may
// write, the entry must be theirs too.
bool keeps_fixed(const Level &directory, uid_t owner)
{
    return keeps_ours_fixed(directory) &&
           ((directory.mode & (S_IWGRP | S_IWOTH)) == 0 || is_ours(owner));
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
    return w.levels[w.depth - 1];
}

bool push(Walk &w, int fd, const struct stat &st, size_t prefixLength)
{
    if (w.depth == DEEPEST) {
        close(fd);
        return fail(w, WalkFailure::Examine, ENAMETOOLONG, prefixLength);
    }
    w.levels[w.depth++] = {fd, st.st_uid, st.st_mode};
    return true;
}

void close_levels(Walk &w, size_t keep)
{
    while (w.depth > keep)
        close(w.levels[--w.depth].fd);
}

// -1 with errno when name cannot be opened in folder or examined.
int open_examined(int directory, const char *name, struct stat *st)
{
    int fd = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
    w.fromCurrent = directory[0] != '/';
    return push(w, fd, st, prefixLength);
}

// Above the current folder the walk has no folder of its own to go back
// to: the kernel's answer is taken, and the path no longer counts as fixed.
bool go_up(Walk &w, size_t prefixLength)
{
    if (w.depth > 1) {
        close_levels(w, w.depth - 1);
        return true;
    }
    if (!w.fromCurrent)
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
// that holds it, or from "/".
bool follow(Walk &w, int link, size_t prefixLength)
{
    if (++w.links > MOST_LINKS)
        return fail(w, WalkFailure::Examine, ELOOP, prefixLength);
    char text[PATH_BUFFER_SIZE];
    ssize_t length = readlinkat(link, "", text, sizeof text);
    if (length < 0)
        return fail(w, WalkFailure::Examine, errno, prefixLength);
    if (static_cast<size_t>(length) == sizeof text)
        return fail(w, WalkFailure::Examine, ENAMETOOLONG, prefixLength);
    if (text[0] == '/' && !start_at(w, "/", prefixLength))
        return false;
    return walk_text(w, text, static_cast<size_t>(length), false, prefixLength);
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
        if (fd >= 0)
            return fd;
        if (errno != ENOENT || retried || *madeHere || w.made == nullptr || !operand) {
            fail(w, WalkFailure::Examine, errno, prefixLength);
            return -1;
        }
        if (mkdirat(top(w).fd, name, 0755) == 0) {
            w.made(w.path, prefixLength);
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
        if (!keeps_fixed(top(w), st.st_uid)) {
            close(fd);
            return fail(w, WalkFailure::UntrustedLink, 0, prefixLength);
        }
        bool followed = follow(w, fd, prefixLength);
        close(fd);
        return followed;
    }
    if (!S_ISDIR(st.st_mode)) {
        close(fd);
        return fail(w, WalkFailure::NotDirectory, ENOTDIR, prefixLength);
    }
    if (!keeps_fixed(top(w), st.st_uid))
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
    if (mkdirat(top(w).fd, "", 0755) == 0)
        return true;
    return fail(w, WalkFailure::Make, errno, 0);
}

bool has_dot_dot(const char *path, size_t length)
{
    for (size_t at = 0; at + 1 < length; at++)
        if (path[at] == '.' && path[at + 1] == '.' && (at == 0 || path[at - 1] == '/') &&
            (at + 2 == length || path[at + 2] == '/'))
            return true;
    return false;
}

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

WalkResult walk_to_directory(const char *path, size_t length, DirectoryMade made, bool needTrust)
{
    if (made == nullptr && !needTrust) {
        WalkResult quick;
        quick.fd = open_without_links(path, length);
        if (quick.fd >= 0)
            return quick;
    }
    Walk w;
    w.path = path;
    w.made = made;
    bool absolute = length > 0 && path[0] == '/';
    bool walked = start_at(w, absolute ? "/" : ".", absolute ? 1 : 0);
    if (walked && length == 0 && made != nullptr)
        walked = make_empty_name(w);
    if (walked)
        walked = walk_text(w, path, length, true, 0);
    if (!walked) {
        close_levels(w, 0);
        return w.result;
    }
    w.result.fd = top(w).fd;
    w.result.trusted = w.trusted && keeps_ours_fixed(top(w));
    w.depth--;
    close_levels(w, 0);
    return w.result;
}

void refuse_untrusted_link(const char *path, size_t prefixLength)
{
    errx(EX_OSERR, "%.*s: not following a symbolic link in a folder other users can write",
         static_cast<int>(prefixLength), path);
}
