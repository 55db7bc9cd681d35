// The steps of install_file that name, examine, publish and log: the road
// map is in file.h.
#include "install/file/file.h"
#include "install/end_status.h"
#include "install/file/attributes.h"
#include "install/file/contents.h"
#include "install/file/found_target.h"
#include "install/file/job.h"
#include "install/file/written_file.h"
#include "install/interrupt.h"
#include "install/link.h"
#include "install/metalog.h"
#include "install/strip.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"
#include "platform/open_regular.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void report_action(const char *from, const char *to)
{
    if (install_options.verbose)
        printf("install: %s -> %s\n", from, to);
}

// Opened before it is examined, so the file checked is the file copied: a
// name examined first could meanwhile lead to a FIFO that hangs the open, or
// to a terminal that would become ours.
void open_source(FileJob &job)
{
    job.sourceFd = open_regular_file(job.source, O_RDONLY, 0, &job.sourceStatus);
    if (job.sourceFd < 0)
        err(EX_OSERR, "%s", job.source);
}

// Source "a/b" into directory "d" or "d/" is "d/b"; the separator is never
// doubled. A name that does not fit is refused rather than cut short. Joined
// by hand: this runs once per operand, and formatting it cost more than
// the rest of a small file's copy.
void name_target_in_directory(FileJob &job)
{
    const char *directory = job.target;
    size_t length = strlen(directory);
    size_t separator = length > 0 && directory[length - 1] == '/' ? 0 : 1;
    const char *slash = strrchr(job.source, '/');
    const char *base = slash != nullptr ? slash + 1 : job.source;
    size_t baseLength = strlen(base);
    if (length + separator + baseLength >= sizeof job.targetName)
        errc(EX_OSERR, ENAMETOOLONG, "%s%s%s", directory, separator != 0 ? "/" : "", base);
    char *name = job.targetName;
    memcpy(name, directory, length);
    if (separator != 0)
        name[length] = '/';
    memcpy(name + length + separator, base, baseLength + 1);
    job.target = name;
}

// Examined in the folder opened for it, never by following a link. Only a
// name that is not there is a missing target: one that cannot be examined
// could hide a file a new one would then fail to replace.
void examine_target(FileJob &job)
{
    const char *name = in_directory(job.directory, job.target);
    if (job.directory.fd == -1)
        return;
    job.found.existed =
        fstatat(job.directory.fd, name, &job.found.status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!job.found.existed && errno != ENOENT && errno != ENOTDIR)
        err(EX_OSERR, "%s", job.target);
    if (!job.found.existed)
        return;
    job.found.path = job.target;
    // A target that is compared first has its flags read after the
    // comparison, from the descriptor it opened when the target is kept.
    if (!compares_before_copy(job))
        job.found.flags = examined_flags(job);
}

// Formed before any flag is cleared, so that a name that does not fit stops
// the program with the target as it was. (An empty suffix, which would name
// the target itself, is refused with the options.)
void form_backup_name(FileJob &job)
{
    int formed = snprintf(job.backupName, sizeof job.backupName, "%s%s", job.target,
                          install_options.backupSuffix);
    if (formed < 0 || static_cast<size_t>(formed) >= sizeof job.backupName)
        errx(EX_OSERR, "%s: backup filename too long", job.target);
}

void move_target_to_backup(FileJob &job)
{
    report_action(job.target, job.backupName);
    const char *target = in_directory(job.directory, job.target);
    if (renameat(job.directory.fd, target, job.directory.fd,
                 in_directory(job.directory, job.backupName)) != 0)
        err(EX_OSERR, "rename: %s to %s", job.target, job.backupName);
    job.found.path = job.backupName;
    // rename does nothing when both names are links to one file; the new
    // file must not be written into that file, which is now the backup.
    if (unlinkat(job.directory.fd, target, 0) != 0 && errno != ENOENT)
        err(EX_OSERR, "%s", job.target);
}

// Without a temporary file the old target leaves its name first.
void create_directly(FileJob &job)
{
    if (job.found.existed) {
        if (install_options.makeBackup)
            form_backup_name(job);
        clear_target_flags(job);
        if (install_options.makeBackup)
            move_target_to_backup(job);
        else if ((job.found.unlinkError = remove_old_target(job.directory, job.target)) == 0)
            job.found.path = nullptr;
    }
    create_written_file(job);
    report_action(job.source, job.target);
}

void link_backup(FileJob &job)
{
    report_action(job.target, job.backupName);
    const char *backup = in_directory(job.directory, job.backupName);
    if (unlinkat(job.directory.fd, backup, 0) != 0 && errno != ENOENT)
        err(EX_OSERR, "unlink: %s", job.backupName);
    if (linkat(job.directory.fd, in_directory(job.directory, job.target), job.directory.fd, backup,
               0) != 0)
        err(EX_OSERR, "link: %s to %s", job.target, job.backupName);
}

// The old target keeps its name, and the backup its second one, until the
// single rename swaps the complete new file in, already with its owner and
// mode. The descriptor stays on the file that was written: a name looked up
// again after the rename could lead to a file someone else put there.
void rename_into_place(FileJob &job)
{
    if (install_options.makeBackup)
        form_backup_name(job);
    clear_target_flags(job);
    if (install_options.makeBackup)
        link_backup(job);
    report_action(job.source, job.target);
    if (!rename_tracked(job.written.directory, job.written.name, job.directory, job.target, false))
        err(EX_OSERR, "rename: %s to %s", job.written.path, job.target);
    job.found.path = install_options.makeBackup ? job.backupName : nullptr;
}

// A stripped file made without a temporary file takes the name the old
// target left, and only when nothing has taken it meanwhile.
void move_to_free_name(FileJob &job)
{
    if (rename_tracked(job.written.directory, job.written.name, job.directory, job.target, true,
                       &job.written.fd))
        return;
    errc(EX_OSERR, errno == EEXIST && job.found.unlinkError != 0 ? job.found.unlinkError : errno,
         "%s", job.target);
}

void publish(FileJob &job)
{
    if (job.written.kept)
        return;
    if (job.useTemporary)
        rename_into_place(job);
    else if (job.written.privateFd >= 0)
        move_to_free_name(job);
    if (job.written.privateFd >= 0)
        remove_private_directory();
    // Published: the old target's flags stay as the replacement left them.
    forget_cleared_flags();
    job.written.privateFd = -1;
    job.written.directory = job.directory.fd;
    job.written.name = in_directory(job.directory, job.target);
    job.written.path = job.target;
}

void finish(FileJob &job)
{
    track_written_file(AT_FDCWD, nullptr);
    forget_cleared_flags();
    close(job.written.fd);
    if (!job.nullSource)
        close(job.sourceFd);
    MetalogEntry entry = metalog_entry_of_options(job.target, MetalogKind::File);
    entry.times = job.timesSet ? job.times : nullptr;
    entry.digest = job.digest;
    entry.size = static_cast<int64_t>(job.written.size);
    write_metalog_entry(entry);
    free(job.digest);
}

// Only a regular file (or a symbolic link, replaced like one) is copied
// over; anything else at the name is skipped with a warning, the run goes
// on and ends with status 1. A folder that cannot be opened fails the
// install as creating the file in it would.
bool copy_wanted(FileJob &job)
{
    if (job.directory.fd == -1)
        errc(EX_OSERR, job.directory.error, "%s", job.target);
    if (install_options.stripFiles)
        check_strip_reachable(job.directory, job.target);
    if (job.found.existed && !S_ISREG(job.found.status.st_mode) &&
        !S_ISLNK(job.found.status.st_mode)) {
        warnc(EFTYPE, "%s", job.target);
        fail_at_end(1);
        if (!job.nullSource)
            close(job.sourceFd);
        return false;
    }
    return true;
}

void fill_new_file(FileJob &job)
{
    if (job.useTemporary)
        create_written_file(job);
    else
        create_directly(job);
    if (install_options.stripFiles) {
        strip_contents(job);
        compare_stripped(job);
    } else if (!job.nullSource) {
        copy_contents(job);
    }
}

} // namespace

void install_file(const char *source, const char *target, int callFlags)
{
    FileJob job;
    job.source = source;
    job.target = target;
    job.nullSource = (callFlags & TargetIsDirectory) == 0 && strcmp(source, "/dev/null") == 0;
    bool linking = install_options.linkFlags != 0;
    if (!job.nullSource && !linking)
        open_source(job);
    if ((callFlags & TargetIsDirectory) != 0)
        name_target_in_directory(job);
    open_target_directory(job.target, &job.directory);
    examine_target(job);
    if (linking) {
        install_link(job.source, job.target, job.directory,
                     job.found.existed ? &job.found.status : nullptr);
        forget_cleared_flags();
        return;
    }
    if (!copy_wanted(job))
        return;
    job.useTemporary = job.found.existed && install_options.safeCopy;
    if (!keep_identical_target(job))
        fill_new_file(job);
    unsigned long flags = settle_new_file(job);
    // Flags come after the rename: an immutable file cannot be renamed. A
    // kept target is neither renamed nor backed up.
    publish(job);
    apply_file_flags(job, flags);
    finish(job);
}
