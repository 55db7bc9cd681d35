// Installing a link instead of a copy: a hard link, or a symbolic link that
// holds the source name, its resolved path, or a path relative to the
// target's folder; made at the target name, or (with -S and an existing
// target) beside it and renamed over it, so that the name never goes missing.
#include "install/install.h"
#include "platform/err.h"
#include "platform/fflags.h"
#include "platform/strlcat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
// Last: it makes basename the variant that may alter its argument and
// gives the last component of "a/b/" as "b".
#include <libgen.h>

namespace {

constexpr int EX_OSERR = 71;
constexpr char TEMPORARY_FORMAT[] = "%s.inst.XXXXXX";
constexpr size_t TEMPLATE_LETTERS = 6;
constexpr char NAME_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names taken by others are tried again with new letters; this many taken
// names in a row means something is filling the folder on purpose.
constexpr int TEMPORARY_ATTEMPTS = 100;

using MakeLink = int (*)(const char *from, const char *name);

// A hard link to what the source names: a source that is a symbolic link
// stands for the file it leads to, as everywhere else in the installer.
int hard_link(const char *from, const char *name)
{
    return linkat(AT_FDCWD, from, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

void report(const char *what, const char *from, const char *to)
{
    if (install_options.verbose)
        printf("install: %s %s -> %s\n", what, from, to);
}

// The flags are read and cleared through a descriptor on the object that
// was examined, so a name swapped meanwhile for a symbolic link cannot
// carry the change to another file. Only regular files and folders hold
// flags; the result is not examined, as a replacement that then fails says
// enough.
void clear_unchangeable_flags(const char *target, const struct stat *status)
{
    if (!S_ISREG(status->st_mode) && !S_ISDIR(status->st_mode))
        return;
    int fd = reopen_examined(target, status->st_dev, status->st_ino);
    if (fd < 0)
        return;
    unsigned long flags = file_flags_of_fd(fd);
    if ((flags & UnchangeableFlags) != 0)
        fchflags(fd, flags & ~UnchangeableFlags);
    close(fd);
}

// Without -S the old target leaves its name before the link is made.
void clear_the_way(const char *target, const struct stat *status)
{
    if (S_ISDIR(status->st_mode) && rmdir(target) != 0)
        err(EX_OSERR, "%s", target);
    clear_unchangeable_flags(target, status);
    unlink(target);
}

bool fill_template(char *letters)
{
    unsigned char random[TEMPLATE_LETTERS];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return false;
    for (size_t i = 0; i < TEMPLATE_LETTERS; i++)
        letters[i] = NAME_LETTERS[random[i] % (sizeof NAME_LETTERS - 1)];
    return true;
}

// Makes the new link under a fresh name beside the target. link and
// symlink create the name exclusively: they never follow or replace what
// is already there, so no placeholder file is needed to reserve the name,
// and a name that someone else holds is simply tried again with other
// letters. False with errno when make itself fails otherwise.
bool make_under_temporary(MakeLink make, const char *from, const char *target, char *name)
{
    int formed = snprintf(name, PATH_BUFFER_SIZE, TEMPORARY_FORMAT, target);
    if (formed < 0 || static_cast<size_t>(formed) >= PATH_BUFFER_SIZE)
        errc(EX_OSERR, ENAMETOOLONG, "%s: mktemp", name);
    char *letters = name + formed - TEMPLATE_LETTERS;
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; attempt++) {
        if (!fill_template(letters))
            err(EX_OSERR, "%s: mktemp", name);
        // Held, so that a signal never finds the link made but untracked.
        hold_interrupts();
        bool made = make(from, name) == 0;
        if (made)
            track_written_file(name);
        release_interrupts();
        if (made)
            return true;
        if (errno != EEXIST)
            return false;
    }
    err(EX_OSERR, "%s: mktemp", name);
}

// The safe forms swap the new link in by one rename; a folder in the way
// has to go first, as rename cannot put a non-folder over one.
void remove_directory_target(const char *target, const struct stat *status, const char *temporary)
{
    if (S_ISDIR(status->st_mode) && rmdir(target) != 0) {
        unlink_keep_errno(temporary);
        err(EX_OSERR, "%s", target);
    }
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
    char *folderCopy = copy_of(target);
    const char *folder = dirname(folderCopy);
    if (!resolve(folder, resolved))
        err(EX_OSERR, "%s: realpath", folder);
    free(folderCopy);
    char *nameCopy = copy_of(target);
    bool fits = (strcmp(resolved, "/") == 0 ||
                 strlcat(resolved, "/", PATH_BUFFER_SIZE) < PATH_BUFFER_SIZE) &&
                strlcat(resolved, basename(nameCopy), PATH_BUFFER_SIZE) < PATH_BUFFER_SIZE;
    free(nameCopy);
    if (!fits)
        errx(1, "resolved pathname too long");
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
        errx(1, "resolved pathname too long");
}

void make_symbolic_link(const char *text, const char *target, const struct stat *status)
{
    if (status == nullptr || !install_options.safeCopy) {
        report("symlink", text, target);
        if (symlink(text, target) != 0)
            err(EX_OSERR, "symlink %s -> %s", text, target);
        return;
    }
    char temporary[PATH_BUFFER_SIZE];
    if (!make_under_temporary(symlink, text, target, temporary))
        err(EX_OSERR, "symlink %s -> %s", text, temporary);
    remove_directory_target(target, status, temporary);
    clear_unchangeable_flags(target, status);
    report("symlink", text, target);
    if (rename(temporary, target) != 0) {
        unlink_keep_errno(temporary);
        err(EX_OSERR, "%s: rename", target);
    }
    track_written_file(nullptr);
}

void install_symbolic_link(const char *source, const char *target, const struct stat *status)
{
    char resolved[PATH_BUFFER_SIZE];
    const char *text = source;
    if ((install_options.linkFlags & LinkAbsolute) != 0) {
        if (!resolve(source, resolved))
            err(EX_OSERR, "%s: realpath", source);
        text = resolved;
    } else if ((install_options.linkFlags & LinkRelative) != 0 && source[0] == '/') {
        make_relative_text(source, target, resolved);
        text = resolved;
    }
    make_symbolic_link(text, target, status);
    write_metalog_entry(target, "link", nullptr, text, nullptr, 0);
}

// False with errno when the link (or its rename into place) failed.
bool make_hard_link(const char *source, const char *target, const struct stat *status)
{
    if (status == nullptr || !install_options.safeCopy) {
        report("link", source, target);
        return hard_link(source, target) == 0;
    }
    char temporary[PATH_BUFFER_SIZE];
    if (!make_under_temporary(hard_link, source, target, temporary))
        return false;
    remove_directory_target(target, status, temporary);
    clear_unchangeable_flags(target, status);
    report("link", source, target);
    bool renamed = rename(temporary, target) == 0;
    // Renaming a name onto another link of the same file succeeds and
    // leaves both names in place.
    unlink_keep_errno(temporary);
    track_written_file(nullptr);
    return renamed;
}

// A hard link records the linked file as it is: its own permission bits
// unless -m was given, and owner, group and flags only as given.
void log_hard_link(const char *source, const char *target)
{
    struct stat linked;
    if (stat(target, &linked) != 0)
        err(EX_OSERR, "%s: stat", target);
    if (!S_ISREG(linked.st_mode))
        return;
    InstallOptions &o = install_options;
    InstallOptions saved = o;
    if (!o.modeGiven)
        o.mode = static_cast<uint16_t>(linked.st_mode & 0777);
    if (!o.ownerGiven)
        o.ownerName = nullptr;
    if (!o.groupGiven)
        o.groupName = nullptr;
    if (!o.flagsGiven)
        o.flagsText = nullptr;
    char *digest = digest_of_file(source);
    write_metalog_entry(target, "file", nullptr, nullptr, digest, linked.st_size);
    free(digest);
    o.mode = saved.mode;
    o.ownerName = saved.ownerName;
    o.groupName = saved.groupName;
    o.flagsText = saved.flagsText;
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

void install_link(const char *source, const char *target, const struct stat *targetStatus)
{
    if (targetStatus != nullptr && !install_options.safeCopy)
        clear_the_way(target, targetStatus);
    int flags = install_options.linkFlags;
    if ((flags & (LinkHard | LinkMixed)) == 0) {
        install_symbolic_link(source, target, targetStatus);
        return;
    }
    if (make_hard_link(source, target, targetStatus)) {
        log_hard_link(source, target);
        return;
    }
    if ((flags & LinkHard) != 0 || errno != EXDEV)
        err(EX_OSERR, "link %s -> %s", source, target);
    install_symbolic_link(source, target, targetStatus);
}
