// Giving the installed file its times, owner, group, mode and flags, all
// through its descriptor.
#include "install/file_job.h"
#include "install/interrupt.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void apply_times(FileJob &job)
{
    if (!install_options.preserveTimes || job.written.kept || job.nullSource)
        return;
    job.times[0] = job.sourceStatus.st_atim;
    job.times[1] = job.sourceStatus.st_mtim;
    job.timesSet = true;
    futimens(job.written.fd, job.times);
}

// The kernel drops set-user-id and set-group-id on a change of owner, so a
// mode holding them is applied again after every fchown.
void apply_owner_and_mode(const FileJob &job, unsigned long flags)
{
    const InstallOptions &o = install_options;
    const struct stat &st = job.written.status;
    bool ownerChange = !o.unprivileged && ((o.gid != UINT32_MAX && o.gid != st.st_gid) ||
                                           (o.uid != UINT32_MAX && o.uid != st.st_uid));
    bool modeChange = o.mode != (st.st_mode & 07777);
    // A kept target gets its flags back if a change below fails: it was
    // there before the run, and a failure leaves it as it was found.
    if (!o.unprivileged && (ownerChange || modeChange) &&
        clear_unchangeable_flags(job.written.fd, flags) && job.written.kept)
        track_cleared_flags(dup(job.written.fd), flags);
    if (ownerChange && fchown(job.written.fd, o.uid, o.gid) != 0)
        err(EX_OSERR, "%s: chown/chgrp", job.target);
    mode_t mode = o.unprivileged ? o.mode & 0777 : o.mode;
    bool setId = (mode & (S_ISUID | S_ISGID)) != 0;
    if ((modeChange || (ownerChange && setId)) && fchmod(job.written.fd, mode) != 0)
        err(EX_OSERR, "%s: chmod", job.target);
}

} // namespace

// Requested flags must be set; the source's are carried over only when they
// differ, and silently when the file system cannot hold them.
void apply_file_flags(const FileJob &job, unsigned long flags)
{
    if (install_options.unprivileged || job.nullSource)
        return;
    bool requested = install_options.fileFlagsSet;
    unsigned long wanted =
        requested ? install_options.fileFlags
                  : file_flags_of_fd(job.sourceFd, job.sourceStatus) & ~UF_NODUMP;
    if (!requested && wanted == flags)
        return;
    if (fchflags(job.written.fd, wanted) == 0 || !requested)
        return;
    if (errno == EOPNOTSUPP) {
        warn("%s: chflags", job.target);
        return;
    }
    err(EX_OSERR, "%s: chflags", job.target);
}

// Times, owner, group and mode go onto the new file before it is published,
// so no reader ever finds it with the installer's owner and mode 0600.
unsigned long settle_new_file(FileJob &job)
{
    apply_times(job);
    // A kept target's status was read on this descriptor when it was
    // compared, and its flags then: it is the same file.
    if (!job.written.kept && fstat(job.written.fd, &job.written.status) != 0)
        err(EX_OSERR, "%s", job.target);
    // Unprivileged installs neither clear nor set flags: spare the lookup.
    const WrittenFile &w = job.written;
    unsigned long flags = install_options.unprivileged ? 0
                          : w.kept                     ? job.found.flags
                                                       : file_flags_of_fd(w.fd, w.status);
    apply_owner_and_mode(job, flags);
    return flags;
}

