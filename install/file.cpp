// Installing one file: naming and examining the target, leaving an
// identical one in place, creating the new file at its name or beside it,
// copying or stripping into it, renaming into place, and giving the result
// its times, owner, group, mode and flags.
#include "install/install.h"
#include "platform/err.h"
#include "platform/fflags.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int EX_OSERR = 71;
constexpr char TEMPORARY_TEMPLATE[] = "INS@XXXXXX";

char copy_buffer[IO_CHUNK];

// Everything one install_file call knows; nothing survives the call.
struct FileJob {
    const char *source = nullptr;
    const char *target = nullptr;
    unsigned long fileFlags = 0;
    int callFlags = 0;
    bool nullSource = false;
    bool targetExisted = false;
    bool useTemporary = false;
    bool targetKept = false;
    bool timesSet = false;
    struct stat sourceStatus {};
    struct stat targetStatus {};
    unsigned long targetFlags = 0; // the flags of the target as first found
    dev_t oldDevice = 0;            // the target as first found, so that its
    ino_t oldInode = 0;             // flags are only ever changed on that file
    const char *oldFilePath = nullptr; // where that file is now, when known
    const char *writePath = nullptr;
    int sourceFd = -1;
    int targetFd = -1;
    struct timespec times[2] {};
    char *digest = nullptr;
    char targetName[PATH_BUFFER_SIZE];
    char temporaryName[PATH_BUFFER_SIZE];
    char backupName[PATH_BUFFER_SIZE];
};

void clear_unchangeable_flags_fd(int fd, unsigned long flags)
{
    if ((flags & UnchangeableFlags) != 0)
        fchflags(fd, flags & ~UnchangeableFlags);
}

// The old target's flags are changed only on the file first found at the
// name: in a folder others can write, the name may meanwhile lead to a file
// of theirs, and root must not clear or set flags on it.
void set_old_file_flags(const FileJob &job, unsigned long flags)
{
    if (job.oldFilePath == nullptr)
        return;
    int saved = errno;
    int fd = reopen_examined(job.oldFilePath, job.oldDevice, job.oldInode);
    if (fd >= 0) {
        fchflags(fd, flags);
        close(fd);
    }
    errno = saved;
}

void clear_target_flags(const FileJob &job)
{
    if ((job.targetFlags & UnchangeableFlags) != 0)
        set_old_file_flags(job, job.targetFlags & ~UnchangeableFlags);
}

// Every fatal exit after the flags were cleared puts them back.
void restore_target_flags(const FileJob &job)
{
    if ((job.targetFlags & UnchangeableFlags) != 0)
        set_old_file_flags(job, job.targetFlags);
}

// A failure while the new file is being written removes it; the old
// target (or its backup) gets back the flags that were cleared for it.
void discard_written(const FileJob &job)
{
    unlink_keep_errno(job.writePath);
    restore_target_flags(job);
}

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

// -C compares a regular target with the source before anything is written.
bool compares_before_copy(const FileJob &job)
{
    const InstallOptions &o = install_options;
    return job.targetExisted && o.compareFirst && !o.stripFiles &&
           S_ISREG(job.targetStatus.st_mode);
}

void examine_target(FileJob &job)
{
    job.targetExisted = lstat(job.target, &job.targetStatus) == 0;
    if (!job.targetExisted)
        return;
    // A target that is compared first has its flags read after the
    // comparison, from the descriptor it opened when the target is kept.
    if (!compares_before_copy(job))
        job.targetFlags = file_flags_of_path(job.target);
    job.oldDevice = job.targetStatus.st_dev;
    job.oldInode = job.targetStatus.st_ino;
    job.oldFilePath = job.target;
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
            unlink_keep_errno(job.temporaryName);
        errx(EX_OSERR, "%s: backup filename too long", job.target);
    }
}

// The temporary file lives beside the target, so the final rename never
// crosses a file system. A template cut short by the buffer makes mkstemp
// refuse it.
void create_temporary(FileJob &job)
{
    const char *slash = strrchr(job.target, '/');
    size_t directoryLength = slash != nullptr ? static_cast<size_t>(slash - job.target) + 1 : 0;
    size_t limit = sizeof job.temporaryName - 1;
    if (directoryLength > limit) {
        snprintf(job.temporaryName, sizeof job.temporaryName, "%s", job.target);
        errc(EX_OSERR, ENAMETOOLONG, "%s", job.temporaryName);
    }
    size_t templateLength = std::min(sizeof TEMPORARY_TEMPLATE - 1, limit - directoryLength);
    memcpy(job.temporaryName, job.target, directoryLength);
    memcpy(job.temporaryName + directoryLength, TEMPORARY_TEMPLATE, templateLength);
    job.temporaryName[directoryLength + templateLength] = '\0';
    hold_interrupts();
    job.targetFd = mkostemp(job.temporaryName, O_CLOEXEC);
    if (job.targetFd >= 0)
        track_written_file(job.temporaryName);
    release_interrupts();
    if (job.targetFd < 0)
        err(EX_OSERR, "%s", job.temporaryName);
    job.writePath = job.temporaryName;
}

void move_target_to_backup(FileJob &job)
{
    report_action(job.target, job.backupName);
    if (rename(job.target, job.backupName) != 0) {
        restore_target_flags(job);
        err(EX_OSERR, "rename: %s to %s", job.target, job.backupName);
    }
    job.oldFilePath = job.backupName;
    // rename does nothing when both names are links to one file; the new
    // file must not be written into that file, which is now the backup.
    if (unlink(job.target) != 0 && errno != ENOENT)
        err(EX_OSERR, "%s", job.target);
}

// Created exclusively: a name that reappears meanwhile (a link that could
// not be removed, or a file someone planted) is never written through,
// truncated or given the new file's owner and mode.
void open_new_target(FileJob &job, int unlinkError)
{
    hold_interrupts();
    job.targetFd =
        open(job.target, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (job.targetFd >= 0)
        track_written_file(job.target);
    release_interrupts();
    if (job.targetFd < 0) {
        if (unlinkError != 0)
            errno = unlinkError;
        restore_target_flags(job);
        err(EX_OSERR, "%s", job.target);
    }
    job.writePath = job.target;
}

// Without a temporary file the old target leaves its name first.
void create_directly(FileJob &job)
{
    int unlinkError = 0;
    if (job.targetExisted) {
        if (install_options.makeBackup)
            form_backup_name(job);
        clear_target_flags(job);
        if (install_options.makeBackup)
            move_target_to_backup(job);
        else if (unlink(job.target) != 0)
            unlinkError = errno;
        else
            job.oldFilePath = nullptr;
    }
    open_new_target(job, unlinkError);
    report_action(job.source, job.target);
}

void check_written(const FileJob &job, ssize_t written, size_t asked)
{
    if (written >= 0 && static_cast<size_t>(written) == asked)
        return;
    discard_written(job);
    if (written < 0)
        err(EX_OSERR, "%s", job.writePath);
    errx(EX_OSERR, "short write to %s: %jd bytes written, %jd bytes asked to write", job.writePath,
         static_cast<intmax_t>(written), static_cast<intmax_t>(asked));
}

// False when the source cannot be mapped; the caller then copies in chunks.
bool copy_mapped(const FileJob &job, DigestContext *context, size_t size)
{
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, job.sourceFd, 0);
    if (mapped == MAP_FAILED)
        return false;
    check_written(job, write(job.targetFd, mapped, size), size);
    digest_feed(context, mapped, size);
    munmap(mapped, size);
    return true;
}

void copy_chunks(const FileJob &job, DigestContext *context)
{
    ssize_t count;
    while ((count = read(job.sourceFd, copy_buffer, sizeof copy_buffer)) > 0) {
        check_written(job, write(job.targetFd, copy_buffer, static_cast<size_t>(count)),
                      static_cast<size_t>(count));
        digest_feed(context, copy_buffer, static_cast<size_t>(count));
    }
    if (count < 0) {
        discard_written(job);
        err(EX_OSERR, "%s", job.source);
    }
}

// The digest sees the bytes as they are copied, so the file is read once.
void copy_contents(FileJob &job)
{
    if (lseek(job.sourceFd, 0, SEEK_SET) < 0)
        err(EX_OSERR, "lseek: %s", job.source);
    if (lseek(job.targetFd, 0, SEEK_SET) < 0)
        err(EX_OSERR, "lseek: %s", job.writePath);
    DigestContext context;
    digest_start(&context);
    auto size = static_cast<uint64_t>(job.sourceStatus.st_size);
    bool mapped = in_mapping_window(size) && safe_to_map(job.sourceStatus) &&
                  copy_mapped(job, &context, static_cast<size_t>(size));
    if (!mapped)
        copy_chunks(job, &context);
    // Under -S the contents must be on disk before a rename can expose them.
    if (install_options.safeCopy && fsync(job.targetFd) != 0) {
        discard_written(job);
        err(EX_OSERR, "fsync failed for %s", job.writePath);
    }
    job.digest = digest_finish(&context);
}

// The target stays: its descriptor, opened by the comparison, is the one the
// attributes go onto.
void adopt_kept_target(FileJob &job, int fd, const struct stat &opened)
{
    job.targetStatus = opened;
    job.targetFd = fd;
    job.targetKept = true;
    job.writePath = job.target;
}

// The file being written is no longer wanted; held, so that a signal never
// finds it tracked after it is gone.
void remove_written_now(const FileJob &job)
{
    hold_interrupts();
    unlink(job.writePath);
    track_written_file(nullptr);
    release_interrupts();
}

// With -C the target is opened only when it is a regular file of the
// source's size; an identical one stays, and its descriptor is the one the
// attributes go onto.
bool keep_identical_target(FileJob &job)
{
    if (!compares_before_copy(job))
        return false;
    struct stat opened;
    int fromFd = job.nullSource ? -1 : job.sourceFd;
    uint64_t fromSize = job.nullSource ? 0 : static_cast<uint64_t>(job.sourceStatus.st_size);
    int fd = open_identical_target(job.target, job.targetStatus, fromFd, fromSize, &job.digest,
                                   nullptr, &opened);
    if (fd < 0) {
        job.targetFlags = file_flags_of_path(job.target);
        return false;
    }
    job.targetFlags = file_flags_of_fd(fd);
    adopt_kept_target(job, fd, opened);
    return true;
}

// A strip program that failed on the copy it was to write may have removed
// or replaced the file it was given: the copy starts on a new one.
void start_over(FileJob &job)
{
    remove_written_now(job);
    close(job.targetFd);
    if (job.useTemporary)
        create_temporary(job);
    else
        open_new_target(job, 0);
}

// The stripped file is what gets installed; its digest comes from the strip.
void strip_contents(FileJob &job)
{
    if (!job.nullSource) {
        if (run_strip(job.writePath, &job.targetFd, job.source, &job.digest))
            return;
        start_over(job);
        copy_contents(job);
    }
    free(job.digest);
    job.digest = nullptr;
    run_strip(job.writePath, &job.targetFd, nullptr, &job.digest);
}

// With -s and -C the stripped temporary file is compared with the target.
// An identical target of one name stays; one of several names is replaced
// by a new file with its old times, its other names keeping the old file.
void compare_stripped(FileJob &job)
{
    const InstallOptions &o = install_options;
    if (!job.targetExisted || !o.compareFirst || !S_ISREG(job.targetStatus.st_mode))
        return;
    struct stat stripped;
    if (fstat(job.targetFd, &stripped) != 0) {
        discard_written(job);
        err(EX_OSERR, "%s", job.writePath);
    }
    struct stat opened;
    int fd = open_identical_target(job.target, job.targetStatus, job.targetFd,
                                   static_cast<uint64_t>(stripped.st_size), &job.digest,
                                   job.writePath, &opened);
    if (fd < 0)
        return;
    if (opened.st_nlink != 1) {
        job.times[0] = opened.st_atim;
        job.times[1] = opened.st_mtim;
        job.timesSet = true;
        futimens(job.targetFd, job.times);
        close(fd);
        return;
    }
    remove_written_now(job);
    close(job.targetFd);
    adopt_kept_target(job, fd, opened);
}

void link_backup(FileJob &job)
{
    report_action(job.target, job.backupName);
    if (unlink(job.backupName) != 0 && errno != ENOENT) {
        restore_target_flags(job);
        unlink_keep_errno(job.temporaryName);
        err(EX_OSERR, "unlink: %s", job.backupName);
    }
    if (link(job.target, job.backupName) != 0) {
        unlink_keep_errno(job.temporaryName);
        restore_target_flags(job);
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
    hold_interrupts();
    if (rename(job.temporaryName, job.target) != 0) {
        unlink_keep_errno(job.temporaryName);
        restore_target_flags(job);
        err(EX_OSERR, "rename: %s to %s", job.temporaryName, job.target);
    }
    track_written_file(nullptr);
    release_interrupts();
    job.writePath = job.target;
    job.oldFilePath = install_options.makeBackup ? job.backupName : nullptr;
}

void apply_times(FileJob &job)
{
    if (!install_options.preserveTimes || job.targetKept || job.nullSource)
        return;
    job.times[0] = job.sourceStatus.st_atim;
    job.times[1] = job.sourceStatus.st_mtim;
    job.timesSet = true;
    futimens(job.targetFd, job.times);
}

// Before the rename this removes the temporary file and leaves the old
// target in place; after it, or without a temporary file, the new target.
[[noreturn]] void fail_removing_written(const FileJob &job, const char *what)
{
    discard_written(job);
    err(EX_OSERR, "%s%s", job.target, what);
}

// The kernel drops set-user-id and set-group-id on a change of owner, so a
// mode holding them is applied again after every fchown.
void apply_owner_and_mode(const FileJob &job, unsigned long flags)
{
    const InstallOptions &o = install_options;
    const struct stat &st = job.targetStatus;
    bool ownerChange = !o.unprivileged && ((o.gid != UINT32_MAX && o.gid != st.st_gid) ||
                                           (o.uid != UINT32_MAX && o.uid != st.st_uid));
    bool modeChange = o.mode != (st.st_mode & 07777);
    if (!o.unprivileged && (ownerChange || modeChange))
        clear_unchangeable_flags_fd(job.targetFd, flags);
    if (ownerChange && fchown(job.targetFd, o.uid, o.gid) != 0)
        fail_removing_written(job, ": chown/chgrp");
    mode_t mode = o.unprivileged ? o.mode & 0777 : o.mode;
    bool setId = (mode & (S_ISUID | S_ISGID)) != 0;
    if ((modeChange || (ownerChange && setId)) && fchmod(job.targetFd, mode) != 0)
        fail_removing_written(job, ": chmod");
}

// Requested flags must be set; the source's are carried over only when they
// differ, and silently when the file system cannot hold them.
void apply_file_flags(const FileJob &job, unsigned long flags)
{
    if (install_options.unprivileged || job.nullSource)
        return;
    bool requested = (job.callFlags & SetFileFlags) != 0;
    unsigned long wanted =
        requested ? job.fileFlags : file_flags_of_fd(job.sourceFd) & ~UF_NODUMP;
    if (!requested && wanted == flags)
        return;
    if (fchflags(job.targetFd, wanted) == 0 || !requested)
        return;
    if (errno == EOPNOTSUPP) {
        warn("%s: chflags", job.target);
        return;
    }
    fail_removing_written(job, ": chflags");
}

// Times, owner, group and mode go onto the new file before it is published,
// so no reader ever finds it with the installer's owner and mode 0600.
unsigned long settle_new_file(FileJob &job)
{
    apply_times(job);
    // A kept target's status was just read on this descriptor, and its flags
    // when it was first examined: it is the same file.
    if (!job.targetKept && fstat(job.targetFd, &job.targetStatus) != 0)
        fail_removing_written(job, "");
    // Unprivileged installs neither clear nor set flags: spare the lookup.
    unsigned long flags = install_options.unprivileged ? 0
                          : job.targetKept            ? job.targetFlags
                                                      : file_flags_of_fd(job.targetFd);
    apply_owner_and_mode(job, flags);
    return flags;
}

void finish(FileJob &job)
{
    track_written_file(nullptr);
    close(job.targetFd);
    if (!job.nullSource)
        close(job.sourceFd);
    write_metalog_entry(job.target, "file", job.timesSet ? job.times : nullptr, nullptr,
                        job.digest, job.targetStatus.st_size);
    free(job.digest);
}

} // namespace

int reopen_examined(const char *path, dev_t device, ino_t inode)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode)
        return fd;
    close(fd);
    return -1;
}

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
    examine_target(job);
    if (install_options.linkFlags != 0) {
        install_link(source, job.target, job.targetExisted ? &job.targetStatus : nullptr);
        return;
    }
    if (job.targetExisted && !S_ISREG(job.targetStatus.st_mode) &&
        !S_ISLNK(job.targetStatus.st_mode)) {
        errno = EFTYPE;
        warn("%s", job.target);
        if (!job.nullSource)
            close(job.sourceFd);
        return;
    }
    job.useTemporary = job.targetExisted && install_options.safeCopy;
    if (!keep_identical_target(job)) {
        if (job.useTemporary)
            create_temporary(job);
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
    if (job.useTemporary && !job.targetKept)
        rename_into_place(job);
    apply_file_flags(job, flags);
    finish(job);
}
