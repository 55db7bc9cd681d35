// Giving the installed file its times, owner, group, mode and flags, all
// through its descriptor.
#include "install/file_job.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void clear_unchangeable_flags_fd(int fd, unsigned long flags)
{
    if ((flags & UnchangeableFlags) != 0)
        fchflags(fd, flags & ~UnchangeableFlags);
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

} // namespace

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

