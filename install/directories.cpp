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
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether this run made the last directory of the path, which then has no
// mode but the one asked for to fall back on.
bool made_last = false;

// Whether the operand climbs with '..': only then does where it ends take
// more than a look at its last component.
bool operand_climbs = false;

// Where the rest of the operand after a folder the walk has just made
// leads, by its text. The new folder is empty and only root or the
// installing user can write it, so below it every name is a folder the run
// makes: while the rest stays below it, its text says where it ends. Once
// '..' climbs above it, the text no longer does: a link on the way may lead
// back to it ("d/../link-to-d") or elsewhere ("d/../link-to-x/y/../d").
enum class RestEnds { Here, Below, Unknown };

RestEnds where_rest_ends(const char *path, size_t prefixLength)
{
    const char *rest = path + prefixLength;
    if (!operand_climbs)
        return rest[strspn(rest, "/")] == '\0' ? RestEnds::Here : RestEnds::Below;
    size_t depth = 0;
    for (const char *at = rest + strspn(rest, "/"); *at != '\0'; at += strspn(at, "/")) {
        std::string_view name(at, strcspn(at, "/"));
        at += name.size();
        if (name == ".." && depth == 0)
            return RestEnds::Unknown;
        if (name == "..")
            depth--;
        else if (name != ".")
            depth++;
    }
    return depth == 0 ? RestEnds::Here : RestEnds::Below;
}

// Folders made closed whose rest climbs above them: once the walk has
// ended, each is either the last one or opened to the mode a folder on the
// way is made with.
struct Undecided {
    int fd;
    dev_t dev;
    ino_t ino;
    size_t prefixLength;
};

Undecided *undecided = nullptr;
size_t undecided_count = 0;
size_t undecided_room = 0;

// A folder that cannot be held stays closed: narrower than asked, never
// wider.
void hold_undecided(int fd, const struct stat &st, size_t prefixLength)
{
    if (undecided_count == undecided_room) {
        size_t room = undecided_room == 0 ? 4 : undecided_room * 2;
        auto *grown = static_cast<Undecided *>(realloc(undecided, room * sizeof(Undecided)));
        if (grown == nullptr)
            return;
        undecided = grown;
        undecided_room = room;
    }
    int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held >= 0)
        undecided[undecided_count++] = {held, st.st_dev, st.st_ino, prefixLength};
}

// The last directory is made closed, and opened to its mode only once its
// owner and group are set; one that keeps the mode it was made with (-U,
// and every folder on the way) gets it at once.
mode_t mode_to_make(const char *path, size_t prefixLength)
{
    bool below = install_options.unprivileged ||
                 where_rest_ends(path, prefixLength) == RestEnds::Below;
    return below ? 0755 : 0700;
}

void report_made(const char *path, size_t prefixLength, int fd, const struct stat &st)
{
    if (install_options.verbose)
        printf("install: mkdir %.*s\n", static_cast<int>(prefixLength), path);
    RestEnds ends = where_rest_ends(path, prefixLength);
    if (ends == RestEnds::Here)
        made_last = true;
    else if (ends == RestEnds::Unknown && !install_options.unprivileged && fd >= 0 &&
             S_ISDIR(st.st_mode))
        hold_undecided(fd, st, prefixLength);
}

constexpr DirectoryMaking MAKING = {mode_to_make, report_made};

void start_operand(const char *path)
{
    made_last = false;
    operand_climbs = has_dot_dot(path, strlen(path));
}

void settle_undecided(int last, const char *path);

// Every missing folder on the way is made; the first component that cannot
// be walked ends the run, named by the operand up to it.
int walk_operand(const char *path)
{
    WalkResult walked = walk_to_directory(path, strlen(path), &MAKING);
    if (walked.failure != WalkFailure::None && undecided_count > 0)
        settle_undecided(-1, path); // none is the last: they stay as folders on the way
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

// Which folder is the last one is known now: the others made closed get
// the mode a folder on the way is made with.
void settle_undecided(int last, const char *path)
{
    struct stat st;
    bool known = fstat(last, &st) == 0;
    mode_t mask = umask(0);
    umask(mask);
    mode_t onTheWay = 0755 & ~mask;
    for (size_t i = 0; i < undecided_count; i++) {
        const Undecided &u = undecided[i];
        if (known && u.dev == st.st_dev && u.ino == st.st_ino) {
            made_last = true;
        } else {
            LastDirectory folder = {u.fd, openat(u.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                    errno};
            if (change_mode(folder, onTheWay) < 0)
                warn("chmod %o %.*s", static_cast<unsigned>(onTheWay),
                     static_cast<int>(u.prefixLength), path);
            if (folder.fd >= 0)
                close(folder.fd);
        }
        close(u.fd);
    }
    undecided_count = 0;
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

// A folder made here without its owner, group or mode is a failed install
// (status 71 at the end), and one whose owner or group could not be set is
// left as closed as it was made: its mode was meant for them. A folder that
// was there keeps what it had, and only the warnings say so.
void apply_owner_mode_and_flags(int fd, const char *path)
{
    const InstallOptions &o = install_options;
    LastDirectory last = {fd, openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), errno};
    bool setFlags = o.fileFlagsSet;
    if (setFlags)
        clear_flags_of_last(last);
    bool owned = true;
    if ((o.uid != UINT32_MAX || o.gid != UINT32_MAX) &&
        fchownat(fd, "", o.uid, o.gid, AT_EMPTY_PATH) < 0) {
        warn("chown %u:%u %s", o.uid, o.gid, path);
        owned = false;
    }
    if (made_last && !owned)
        fail_at_end(EX_OSERR);
    else if (change_mode(last, o.mode) < 0) {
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
    start_operand(path);
    int fd = walk_operand(path);
    if (undecided_count > 0)
        settle_undecided(fd, path);
    if (!install_options.unprivileged)
        apply_owner_mode_and_flags(fd, path);
    close(fd);
    write_metalog_entry(metalog_entry_of_options(path, MetalogKind::Dir));
}
