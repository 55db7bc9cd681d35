// Installing one file: naming and examining the target, creating the new
// file beside it (or, with -s, in the strip program's private folder), and
// publishing the result with its times, owner, group, mode and flags. Every
// name operation goes through one descriptor of the target's folder.
#include "install/file.h"
#include "install/file_job.h"
#include "install/interrupt.h"
#include "install/link.h"
#include "install/metalog.h"
#include "install/strip.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"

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
    job.sourceFd = open(job.source, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (job.sourceFd < 0 || fstat(job.sourceFd, &job.sourceStatus) != 0)
        err(EX_OSERR, "%s", job.source);
    if (!S_ISREG(job.sourceStatus.st_mode)) {
        errno = EFTYPE;
        err(EX_OSERR, "%s", job.source);
    }
    if (fcntl(job.sourceFd, F_SETFL, 0) != 0)
        err(EX_OSERR, "%s", job.source);
}

// Source "a/b" into directory "d" or "d/" is "d/b"; the separator is never
// doubled. A name that does not fit is refused rather than cut short.
void name_target_in_directory(FileJob &job)
{
    const char *directory = job.target;
    size_t length = strlen(directory);
    const char *separator = length > 0 && directory[length - 1] == '/' ? "" : "/";
    const char *slash = strrchr(job.source, '/');
    const char *base = slash != nullptr ? slash + 1 : job.source;
    int formed = snprintf(job.targetName, sizeof job.targetName, "%s%s%s", directory, separator,
                          base);
    if (formed < 0 || static_cast<size_t>(formed) >= sizeof job.targetName)
        errc(EX_OSERR, ENAMETOOLONG, "%s%s%s", directory, separator, base);
    job.target = job.targetName;
}

// Examined in the folder opened for it, never by following a link.
void examine_target(FileJob &job)
{
    const char *name = in_folder(job.folder, job.target);
    job.targetExisted = job.folder.fd != -1 &&
                        fstatat(job.folder.fd, name, &job.targetStatus, AT_SYMLINK_NOFOLLOW) == 0;
    if (!job.targetExisted)
        return;
    job.examined = job.targetStatus;
    job.oldFilePath = job.target;
    // A target that is compared first has its flags read after the
    // comparison, from the descriptor it opened when the target is kept.
    if (!compares_before_copy(job))
        job.targetFlags = examined_flags(job);
}

// Formed before any flag is cleared, so that a name that does not fit stops
// the program with the target as it was. (An empty suffix, which would name
// the target itself, is refused with the options.)
void form_backup_name(FileJob &job)
{
    int formed = snprintf(job.backupName, sizeof job.backupName, "%s%s", job.target,
                          install_options.backupSuffix);
    if (formed < 0 || static_cast<size_t>(formed) >= sizeof job.backupName) {
        if (job.useTemporary)
            discard_written(job);
        errx(EX_OSERR, "%s: backup filename too long", job.target);
    }
}

void move_target_to_backup(FileJob &job)
{
    report_action(job.target, job.backupName);
    const char *target = in_folder(job.folder, job.target);
    if (renameat(job.folder.fd, target, job.folder.fd, in_folder(job.folder, job.backupName)) != 0) {
        restore_target_flags(job);
        err(EX_OSERR, "rename: %s to %s", job.target, job.backupName);
    }
    job.oldFilePath = job.backupName;
    // rename does nothing when both names are links to one file; the new
    // file must not be written into that file, which is now the backup.
    if (unlinkat(job.folder.fd, target, 0) != 0 && errno != ENOENT)
        err(EX_OSERR, "%s", job.target);
}

// Without a temporary file the old target leaves its name first.
void create_directly(FileJob &job)
{
    if (job.targetExisted) {
        if (install_options.makeBackup)
            form_backup_name(job);
        clear_target_flags(job);
        if (install_options.makeBackup)
            move_target_to_backup(job);
        else if ((job.unlinkError = remove_old_target(job.folder, job.target)) == 0)
            job.oldFilePath = nullptr;
    }
    create_written_file(job);
    report_action(job.source, job.target);
}

void link_backup(FileJob &job)
{
    report_action(job.target, job.backupName);
    const char *backup = in_folder(job.folder, job.backupName);
    if (unlinkat(job.folder.fd, backup, 0) != 0 && errno != ENOENT) {
        restore_target_flags(job);
        discard_written(job);
        err(EX_OSERR, "unlink: %s", job.backupName);
    }
    if (linkat(job.folder.fd, in_folder(job.folder, job.target), job.folder.fd, backup, 0) != 0) {
        discard_written(job);
        err(EX_OSERR, "link: %s to %s", job.target, job.backupName);
    }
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
    if (!rename_tracked(job.writeFolder, job.writeName, job.folder, job.target, false)) {
        discard_written(job);
        err(EX_OSERR, "rename: %s to %s", job.writePath, job.target);
    }
    job.oldFilePath = install_options.makeBackup ? job.backupName : nullptr;
}

// A stripped file made without a temporary file takes the name the old
// target left, and only when nothing has taken it meanwhile.
void move_to_free_name(FileJob &job)
{
    if (rename_tracked(job.writeFolder, job.writeName, job.folder, job.target, true))
        return;
    if (errno == EEXIST && job.unlinkError != 0)
        errno = job.unlinkError;
    discard_written(job);
    err(EX_OSERR, "%s", job.target);
}

void publish(FileJob &job)
{
    if (job.targetKept)
        return;
    if (job.useTemporary)
        rename_into_place(job);
    else if (job.privateFd >= 0)
        move_to_free_name(job);
    if (job.privateFd >= 0)
        remove_private_folder();
    job.privateFd = -1;
    job.writeFolder = job.folder.fd;
    job.writeName = in_folder(job.folder, job.target);
    job.writePath = job.target;
}

void finish(FileJob &job)
{
    track_written_file(AT_FDCWD, nullptr);
    close(job.targetFd);
    if (!job.nullSource)
        close(job.sourceFd);
    MetalogEntry entry = metalog_entry_of_options(job.target, "file");
    entry.times = job.timesSet ? job.times : nullptr;
    entry.digest = job.digest;
    entry.size = job.targetStatus.st_size;
    write_metalog_entry(entry);
    free(job.digest);
}

// The file exists only with copies: links, and targets skipped with a
// warning, end here. A folder that cannot be opened fails the install as
// creating the file in it would.
bool copy_wanted(FileJob &job)
{
    if (install_options.linkFlags != 0) {
        install_link(job.source, job.target, job.folder,
                     job.targetExisted ? &job.targetStatus : nullptr);
        return false;
    }
    if (job.folder.fd == -1) {
        errno = job.folder.error;
        err(EX_OSERR, "%s", job.target);
    }
    if (install_options.stripFiles)
        check_strip_reachable(job.folder, job.target);
    if (job.targetExisted && !S_ISREG(job.targetStatus.st_mode) &&
        !S_ISLNK(job.targetStatus.st_mode)) {
        errno = EFTYPE;
        warn("%s", job.target);
        if (!job.nullSource)
            close(job.sourceFd);
        return false;
    }
    return true;
}

} // namespace

void install_file(const char *source, const char *target, unsigned long fileFlags, int callFlags)
{
    FileJob job;
    job.source = source;
    job.target = target;
    job.fileFlags = fileFlags;
    job.callFlags = callFlags;
    job.nullSource = (callFlags & TargetIsDirectory) == 0 && strcmp(source, "/dev/null") == 0;
    if (!job.nullSource && install_options.linkFlags == 0)
        open_source(job);
    if ((callFlags & TargetIsDirectory) != 0)
        name_target_in_directory(job);
    open_target_folder(job.target, &job.folder);
    examine_target(job);
    if (!copy_wanted(job))
        return;
    job.useTemporary = job.targetExisted && install_options.safeCopy;
    if (!keep_identical_target(job)) {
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
    unsigned long flags = settle_new_file(job);
    // Flags come after the rename: an immutable file cannot be renamed. A
    // kept target is neither renamed nor backed up.
    publish(job);
    apply_file_flags(job, flags);
    finish(job);
}
