// Giving the installed file its times, owner, group, mode and flags, all
// through its descriptor.
#include "install/file/attributes.h"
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
// mode holding them is applied again after every fchown. An owner or group
// is compared only when asked for, and then the status has been read.
void apply_owner_and_mode(const FileJob &job, unsigned long flags)
{
    const InstallOptions &o = install_options;
    const struct stat &st = job.written.status;
    bool ownerChange = !o.unprivileged && ((o.gid != UINT32_MAX && o.gid != st.st_gid) ||
                                           (o.uid != UINT32_MAX && o.uid != st.st_uid));
    bool modeChange = !job.written.statusRead || o.mode != (st.st_mode & 07777);
    // A kept target gets its flags back if a change below fails: it was
    // there before the run, and a failure leaves it as it was found. The
    // clearing and its record are one held step, so a signal finds both.
    hold_interrupts();
    if (!o.unprivileged && (ownerChange || modeChange) &&
        clear_unchangeable_flags(job.written.fd, flags) && job.written.kept)
        track_cleared_flags(dup(job.written.fd), flags);
    release_interrupts();
    if (ownerChange && fchown(job.written.fd, o.uid, o.gid) != 0)
        err(EX_OSERR, "%s: chown/chgrp", job.target);
    mode_t mode = o.unprivileged ? o.mode & 0777 : o.mode;
    bool setId = (mode & (S_ISUID | S_ISGID)) != 0;
    if ((modeChange || (ownerChange && setId)) && fchmod(job.written.fd, mode) != 0)
        err(EX_OSERR, "%s: chmod", job.target);
}

// A file this run created exclusively and filled itself is a regular file
// of the bytes copied into it, with no mode bits beyond those it was made
// with (the umask and a default ACL only take bits away). Its status is
// read only when that is not enough: an owner or group to compare, a mode
// within those bits, or a file the strip program wrote.
bool status_needed(const FileJob &job)
{
    const InstallOptions &o = install_options;
    if (job.written.statusRead)
        return false;
    bool ownerAsked = !o.unprivileged && (o.uid != UINT32_MAX || o.gid != UINT32_MAX);
    return o.stripFiles || ownerAsked || (o.mode & ~NEW_FILE_MODE) == 0;
}

// A new file's flags are those it inherited from the folder it was made in;
// a folder that holds none has passed none on. The strip program's file is
// made in a folder of its own, and is asked.
unsigned long new_file_flags(const FileJob &job)
{
    const WrittenFile &w = job.written;
    if (!install_options.stripFiles && new_files_start_flagless(job.directory))
        return 0;
    struct stat regular {};
    regular.st_mode = S_IFREG;
    return file_flags_of_fd(w.fd, w.statusRead ? w.status : regular);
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
    WrittenFile &w = job.written;
    if (status_needed(job)) {
        if (fstat(w.fd, &w.status) != 0)
            err(EX_OSERR, "%s", job.target);
        w.statusRead = true;
        w.size = static_cast<uint64_t>(w.status.st_size);
    }
    // Unprivileged installs neither clear nor set flags: spare the lookup.
    unsigned long flags = install_options.unprivileged ? 0
                          : w.kept                     ? job.found.flags
                                                       : new_file_flags(job);
    apply_owner_and_mode(job, flags);
    return flags;
}
