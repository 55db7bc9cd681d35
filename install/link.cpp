// Installing a link instead of a copy: a hard link, or a symbolic link that
// holds the source name, its resolved path, or a path relative to the
// target's folder; made at the target name, or (with -S and an existing
// target) beside it and renamed over it, so that the name never goes missing.
// Every name operation goes through the descriptor of the target's folder.
#include "install/digest.h"
#include "install/install.h"
#include "install/interrupt.h"
#include "install/link.h"
#include "install/metalog.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"
#include "platform/strlcat.h"
#include "platform/same_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// Last: it makes basename the variant that may alter its argument and
// gives the last component of "a/b/" as "b".
#include <libgen.h>

namespace {

constexpr char TEMPORARY_FORMAT[] = "%s.inst.XXXXXX";

// One link to make: where, to what, and over which examined target.
struct LinkJob {
    const char *source;
    const char *target;
    const TargetDirectory *directory;
    const struct stat *status; // the target as examined, or null
    const char *name;          // the target in its folder
    int removalError = 0;      // why the old target could not leave its name
};

using MakeLink = int (*)(const LinkJob &job, const char *from, const char *name);

// A hard link to what the source names: a source that is a symbolic link
// stands for the file it leads to, as everywhere else in the installer.
// A folder that could not be opened fails the link as making it there would.
int hard_link(const LinkJob &job, const char *from, const char *name)
{
    if (job.directory->fd == -1) {
        errno = job.directory->error;
        return -1;
    }
    return linkat(AT_FDCWD, from, job.directory->fd, name, AT_SYMLINK_FOLLOW);
}

int symbolic_link(const LinkJob &job, const char *text, const char *name)
{
    if (job.directory->fd == -1) {
        errno = job.directory->error;
        return -1;
    }
    return symlinkat(text, job.directory->fd, name);
}

void report(const char *what, const char *from, const char *to)
{
    if (install_options.verbose)
        printf("install: %s %s -> %s\n", what, from, to);
}

// The flags are read and cleared through a descriptor on the object that
// was examined, so a name swapped meanwhile for a symbolic link cannot
// carry the change to another file; the run's record puts them back if the
// link then fails.
void clear_examined_target_flags(const LinkJob &job)
{
    clear_examined_flags(*job.directory, job.target, *job.status);
}

// Without -S the old target leaves its name before the link is made; why
// it could not is what a link that then finds the name taken reports.
void clear_the_way(LinkJob &job)
{
    if (S_ISDIR(job.status->st_mode) && unlinkat(job.directory->fd, job.name, AT_REMOVEDIR) != 0)
        err(EX_OSERR, "%s", job.target);
    clear_examined_target_flags(job);
    job.removalError = remove_old_target(*job.directory, job.target);
}

// The error of a link made at a name the old target should have left: the
// removal's, when the name was still taken.
int link_error(const LinkJob &job)
{
    return errno == EEXIST && job.removalError != 0 ? job.removalError : errno;
}

// What make_fresh calls to make a link: the link's maker, and what it
// leads to.
struct LinkMaking {
    const LinkJob *job;
    MakeLink make;
    const char *from;
};

int make_link_at(int, const char *name, const void *context)
{
    const auto *making = static_cast<const LinkMaking *>(context);
    return making->make(*making->job, making->from, name);
}

// Makes the new link under a fresh name beside the target. link and
// symlink create the name exclusively: they never follow or replace what
// is already there, so no placeholder file is needed to reserve the name,
// and a name that someone else holds is simply tried again with other
// letters. False with errno when make itself fails otherwise.
bool make_under_temporary(const LinkJob &job, MakeLink make, const char *from, char *name)
{
    int formed = snprintf(name, PATH_BUFFER_SIZE, TEMPORARY_FORMAT, job.target);
    if (formed < 0 || static_cast<size_t>(formed) >= PATH_BUFFER_SIZE)
        errc(EX_OSERR, ENAMETOOLONG, "%s: mktemp", name);
    LinkMaking making{&job, make, from};
    if (make_fresh(*job.directory, name, make_link_at, &making, Tracked::WrittenFile) >= 0)
        return true;
    if (errno == EEXIST)
        err(EX_OSERR, "%s: mktemp", name);
    return false;
}

// The safe forms swap the new link in by one rename; a folder in the way
// has to go first, as rename cannot put a non-folder over one.
void remove_directory_target(const LinkJob &job)
{
    if (S_ISDIR(job.status->st_mode) && unlinkat(job.directory->fd, job.name, AT_REMOVEDIR) != 0)
        err(EX_OSERR, "%s", job.target);
}

// Realpath into one of our path buffers. A result that does not fit counts
// as a failure of the resolution itself.
bool resolve(const char *name, char *resolved)
{
    char *full = realpath(name, nullptr);
    if (full == nullptr)
        return false;
    size_t length = strlen(full);
    bool fits = length < PATH_BUFFER_SIZE;
    if (fits)
        memcpy(resolved, full, length + 1);
    free(full);
    if (!fits)
        errno = ENAMETOOLONG;
    return fits;
}

char *copy_of(const char *target)
{
    char *copy = strdup(target);
    if (copy == nullptr)
        err(EX_OSERR, "%s: strdup", target);
    return copy;
}

// The target's resolved folder plus its own last component: where the link
// will be found once it is made.
void resolve_target(const char *target, char *resolved)
{
    char *directoryCopy = copy_of(target);
    const char *directory = dirname(directoryCopy);
    if (!resolve(directory, resolved))
        err(EX_OSERR, "%s: realpath", directory);
    free(directoryCopy);
    char *nameCopy = copy_of(target);
    bool fits = (strcmp(resolved, "/") == 0 ||
                 strlcat(resolved, "/", PATH_BUFFER_SIZE) < PATH_BUFFER_SIZE) &&
                strlcat(resolved, basename(nameCopy), PATH_BUFFER_SIZE) < PATH_BUFFER_SIZE;
    free(nameCopy);
    if (!fits)
        errx(EX_REFUSED_NAME, "resolved pathname too long");
}

// A text that does not fit is refused rather than cut: a shortened text
// would lead somewhere else than the source.
void make_relative_text(const char *source, const char *target, char *text)
{
    char resolvedSource[PATH_BUFFER_SIZE];
    char resolvedTarget[PATH_BUFFER_SIZE];
    if (!resolve(source, resolvedSource))
        err(EX_OSERR, "%s: realpath", source);
    resolve_target(target, resolvedTarget);
    if (!relative_link_text(resolvedSource, resolvedTarget, text, PATH_BUFFER_SIZE))
        errx(EX_REFUSED_NAME, "resolved pathname too long");
}

bool safe_form(const LinkJob &job)
{
    return job.status != nullptr && install_options.safeCopy;
}

void make_symbolic_link(LinkJob &job, const char *text)
{
    if (!safe_form(job)) {
        report("symlink", text, job.target);
        if (symbolic_link(job, text, job.name) != 0)
            errc(EX_OSERR, link_error(job), "symlink %s -> %s", text, job.target);
        return;
    }
    char temporary[PATH_BUFFER_SIZE];
    if (!make_under_temporary(job, symbolic_link, text, temporary))
        err(EX_OSERR, "symlink %s -> %s", text, temporary);
    remove_directory_target(job);
    clear_examined_target_flags(job);
    report("symlink", text, job.target);
    if (!rename_tracked(job.directory->fd, in_directory(*job.directory, temporary), *job.directory,
                        job.target, false))
        err(EX_OSERR, "%s: rename", job.target);
    forget_cleared_flags();
}

// The text is settled before the old target is removed: a source that
// cannot be resolved must not cost the target.
const char *symbolic_link_text(const LinkJob &job, char *resolved)
{
    if ((install_options.linkFlags & LinkAbsolute) != 0) {
        if (!resolve(job.source, resolved))
            err(EX_OSERR, "%s: realpath", job.source);
        return resolved;
    }
    if ((install_options.linkFlags & LinkRelative) != 0 && job.source[0] == '/') {
        make_relative_text(job.source, job.target, resolved);
        return resolved;
    }
    return job.source;
}

void install_symbolic_link(LinkJob &job, const char *text)
{
    make_symbolic_link(job, text);
    MetalogEntry entry = metalog_entry_of_options(job.target, MetalogKind::Link);
    entry.linkTarget = text;
    write_metalog_entry(entry);
}

// False with errno when the link (or its rename into place) failed.
bool make_hard_link(LinkJob &job)
{
    if (!safe_form(job)) {
        report("link", job.source, job.target);
        if (hard_link(job, job.source, job.name) == 0)
            return true;
        errno = link_error(job);
        return false;
    }
    char temporary[PATH_BUFFER_SIZE];
    if (!make_under_temporary(job, hard_link, job.source, temporary))
        return false;
    remove_directory_target(job);
    clear_examined_target_flags(job);
    report("link", job.source, job.target);
    bool renamed = rename_tracked(job.directory->fd, in_directory(*job.directory, temporary),
                                  *job.directory, job.target, false);
    // Renaming a name onto another link of the same file succeeds and
    // leaves both names in place; a failed rename leaves the temporary
    // link to the record.
    if (renamed) {
        unlinkat(job.directory->fd, in_directory(*job.directory, temporary), 0);
        forget_cleared_flags();
    }
    return renamed;
}

// A hard link records the linked file as it is: its own permission bits
// unless -m was given, and owner, group and flags only as given. The link
// made is never a symbolic link, so one found at the name now was put
// there by someone else and is not followed to describe their file.
void log_hard_link(const LinkJob &job)
{
    struct stat linked;
    if (fstatat(job.directory->fd, job.name, &linked, AT_SYMLINK_NOFOLLOW) != 0)
        err(EX_OSERR, "%s: stat", job.target);
    if (S_ISLNK(linked.st_mode))
        errc(EX_OSERR, ELOOP, "%s: stat", job.target);
    if (!S_ISREG(linked.st_mode))
        return;
    const InstallOptions &o = install_options;
    MetalogEntry entry = metalog_entry_of_options(job.target, MetalogKind::File);
    if (!o.modeGiven)
        entry.mode = static_cast<uint16_t>(linked.st_mode & 0777);
    if (!o.ownerGiven)
        entry.ownerName = nullptr;
    if (!o.groupGiven)
        entry.groupName = nullptr;
    if (!o.flagsGiven)
        entry.flagsText = nullptr;
    char *digest = digest_of_file(job.source);
    entry.digest = digest;
    entry.size = linked.st_size;
    write_metalog_entry(entry);
    free(digest);
}

// A target that is the source's file under another name is replaced like
// any other; the source's own name as the target would be removed before
// the link to it could be made.
bool names_the_target(const LinkJob &job)
{
    char resolvedSource[PATH_BUFFER_SIZE];
    char resolvedTarget[PATH_BUFFER_SIZE];
    if (!resolve(job.source, resolvedSource))
        return true;
    resolve_target(job.target, resolvedTarget);
    return strcmp(resolvedSource, resolvedTarget) == 0;
}

// Installing a file over itself destroys it, as a link too.
void refuse_the_target_itself(const LinkJob &job)
{
    struct stat source;
    if (job.status == nullptr || stat(job.source, &source) != 0)
        return;
    if (same_file(source, *job.status) && names_the_target(job))
        errx(EX_USAGE, "%s and %s are the same file", job.source, job.target);
}

// A hard link that cannot be made must fail before the old target goes:
// the source must exist and, unless a symbolic link may stand in (m), be on
// the target's file system.
void check_hard_link_possible(const LinkJob &job, bool sameDevice)
{
    struct stat source;
    struct stat directory;
    if (stat(job.source, &source) != 0)
        err(EX_OSERR, "link %s -> %s", job.source, job.target);
    if (sameDevice && job.directory->fd >= 0 && fstat(job.directory->fd, &directory) == 0 &&
        directory.st_dev != source.st_dev)
        errc(EX_OSERR, EXDEV, "link %s -> %s", job.source, job.target);
}

} // namespace

bool relative_link_text(const char *resolvedSource, const char *resolvedTarget, char *text,
                        size_t size)
{
    if (resolvedSource[0] != '/' || resolvedTarget[0] != '/')
        return false;
    size_t common = 0;
    while (resolvedSource[common] != '\0' && resolvedSource[common] == resolvedTarget[common])
        common++;
    // Only whole components are shared: /a/b and /a/bc share /a, not /a/b.
    size_t shared = 0;
    for (size_t i = 0; i < common; i++)
        if (resolvedSource[i] == '/')
            shared = i;
    size_t climbs = 0;
    for (const char *p = resolvedTarget + shared + 1; *p != '\0'; p++)
        if (*p == '/')
            climbs++;
    const char *rest = resolvedSource + shared + 1;
    size_t length = 3 * climbs + strlen(rest);
    if (length >= size)
        return false;
    for (size_t i = 0; i < climbs; i++)
        memcpy(text + 3 * i, "../", 3);
    memcpy(text + 3 * climbs, rest, strlen(rest) + 1);
    return true;
}

void install_link(const char *source, const char *target, const TargetDirectory &directory,
                  const struct stat *targetStatus)
{
    LinkJob job{source, target, &directory, targetStatus, in_directory(directory, target)};
    refuse_the_target_itself(job);
    int flags = install_options.linkFlags;
    bool hard = (flags & (LinkHard | LinkMixed)) != 0;
    char resolved[PATH_BUFFER_SIZE];
    const char *text = nullptr;
    if (!hard || (flags & LinkMixed) != 0)
        text = symbolic_link_text(job, resolved);
    if (hard && targetStatus != nullptr && !install_options.safeCopy)
        check_hard_link_possible(job, (flags & LinkHard) != 0);
    if (targetStatus != nullptr && !install_options.safeCopy)
        clear_the_way(job);
    if (!hard) {
        install_symbolic_link(job, text);
        return;
    }
    if (make_hard_link(job)) {
        log_hard_link(job);
        return;
    }
    if ((flags & LinkHard) != 0 || errno != EXDEV)
        err(EX_OSERR, "link %s -> %s", source, target);
    install_symbolic_link(job, text);
}
