// The file an install writes: created as the temporary file beside the
// target, in the strip program's private folder, or at the target's own
// name, and removed again when the install fails; and the old target's
// flags, cleared for the replacement and put back on every failure.
#include "install/file_job.h"
#include "install/interrupt.h"
#include "install/strip.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char TEMPORARY_TEMPLATE[] = "INS@XXXXXX";

// The old target's flags are changed only on the file first found at the
// name: in a folder others can write, the name may meanwhile lead to a file
// of theirs, and root must not clear or set flags on it.
void set_old_file_flags(const FileJob &job, unsigned long flags)
{
    if (job.oldFilePath != nullptr)
        set_examined_flags(job.folder, job.oldFilePath, job.examined, flags);
}

// The temporary file lives beside the target, so the final rename never
// crosses a file system. A template cut short by the buffer is refused.
void create_temporary(FileJob &job)
{
    size_t directoryLength = job.folder.prefixLength;
    if (job.folder.fd == AT_FDCWD) {
        const char *slash = strrchr(job.target, '/');
        directoryLength = slash != nullptr ? static_cast<size_t>(slash - job.target) + 1 : 0;
    }
    size_t limit = sizeof job.temporaryName - 1;
    if (directoryLength > limit) {
        snprintf(job.temporaryName, sizeof job.temporaryName, "%s", job.target);
        errc(EX_OSERR, ENAMETOOLONG, "%s", job.temporaryName);
    }
    size_t templateLength = std::min(sizeof TEMPORARY_TEMPLATE - 1, limit - directoryLength);
    memcpy(job.temporaryName, job.target, directoryLength);
    memcpy(job.temporaryName + directoryLength, TEMPORARY_TEMPLATE, templateLength);
    job.temporaryName[directoryLength + templateLength] = '\0';
    job.targetFd = create_temporary_file(job.folder, job.temporaryName);
    if (job.targetFd < 0)
        err(EX_OSERR, "%s", job.temporaryName);
    job.writeFolder = job.folder.fd;
    job.writeName = in_folder(job.folder, job.temporaryName);
    job.writePath = job.temporaryName;
}

// Created exclusively: a name that reappears meanwhile (a link that could
// not be removed, or a file someone planted) is never written through,
// truncated or given the new file's owner and mode.
void open_new_file(FileJob &job, int folderFd, const char *name, const char *path)
{
    hold_interrupts();
    job.targetFd =
        openat(folderFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (job.targetFd >= 0)
        track_written_file(folderFd, name);
    release_interrupts();
    if (job.targetFd < 0) {
        if (job.unlinkError != 0 && folderFd == job.folder.fd)
            errno = job.unlinkError;
        restore_target_flags(job);
        err(EX_OSERR, "%s", path);
    }
    job.writeFolder = folderFd;
    job.writeName = name;
    job.writePath = path;
}

// With -s the file is written under the target's own name in the strip
// program's private folder.
void open_private_file(FileJob &job)
{
    if (job.privateFd < 0)
        job.privateFd = make_private_folder(job.folder, job.target, job.privateFolder);
    const char *base = in_folder(job.folder, job.target);
    int formed = snprintf(job.privatePath, sizeof job.privatePath, "%s/%s", job.privateFolder, base);
    if (formed < 0 || static_cast<size_t>(formed) >= sizeof job.privatePath) {
        remove_private_folder();
        errc(EX_OSERR, ENAMETOOLONG, "%s", job.target);
    }
    open_new_file(job, job.privateFd, job.privatePath + formed - strlen(base), job.privatePath);
}

} // namespace

void clear_target_flags(const FileJob &job)
{
    if ((job.targetFlags & UnchangeableFlags) != 0)
        set_old_file_flags(job, job.targetFlags & ~UnchangeableFlags);
}

void restore_target_flags(const FileJob &job)
{
    if ((job.targetFlags & UnchangeableFlags) != 0)
        set_old_file_flags(job, job.targetFlags);
}

void discard_written(const FileJob &job)
{
    int saved = errno;
    unlinkat(job.writeFolder, job.writeName, 0);
    if (job.privateFd >= 0)
        remove_private_folder();
    restore_target_flags(job);
    errno = saved;
}

void remove_written_now(const FileJob &job)
{
    hold_interrupts();
    unlinkat(job.writeFolder, job.writeName, 0);
    track_written_file(AT_FDCWD, nullptr);
    release_interrupts();
}

void create_written_file(FileJob &job)
{
    if (install_options.stripFiles)
        open_private_file(job);
    else if (job.useTemporary)
        create_temporary(job);
    else
        open_new_file(job, job.folder.fd, in_folder(job.folder, job.target), job.target);
}

// Only a regular file holds flags; anything else is never opened to ask
// (opening a device can have effects of its own).
unsigned long examined_flags(const FileJob &job)
{
    if (!S_ISREG(job.examined.st_mode))
        return 0;
    int fd = reopen_examined(job.folder, job.target, job.examined.st_dev, job.examined.st_ino);
    if (fd < 0)
        return 0;
    unsigned long flags = file_flags_of_fd(fd);
    close(fd);
    return flags;
}

void adopt_kept_target(FileJob &job, int fd, const struct stat &opened)
{
    job.targetStatus = opened;
    job.targetFd = fd;
    job.targetKept = true;
    job.writeFolder = job.folder.fd;
    job.writeName = in_folder(job.folder, job.target);
    job.writePath = job.target;
}
