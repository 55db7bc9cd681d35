#include "platform/open_regular.h"

#include "platform/err.h"
#include "platform/keep_errno.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// File systems whose reads and writes of a regular file never look at
// O_NONBLOCK: the data comes from the page cache or the disk, and a
// non-blocking descriptor waits for it like any other. A FUSE server, by
// contrast, is handed the descriptor's flags with every read and may answer
// EAGAIN; network and other file systems are not known to ignore it. There
// the flag is cleared.
constexpr long IGNORES_NONBLOCK[] = {
    EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC,
    RAMFS_MAGIC,      F2FS_SUPER_MAGIC, SQUASHFS_MAGIC,
};

// The last device found to be one of those: files opened one after another
// mostly come from one file system, which is then asked once. (Were the
// number to pass to another file system within one run, the worst a read
// could do is fail with EAGAIN: never hang, never return other bytes.)
dev_t quiet_device = 0;
bool quiet_device_known = false;

bool nonblock_is_ignored(int fd, dev_t device)
{
    if (quiet_device_known && device == quiet_device)
        return true;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    // Mandatory locks (mounted with "mand", kernels before 5.15) make a
    // non-blocking read of a locked range fail instead of waiting.
    if ((fs.f_flags & ST_MANDLOCK) != 0)
        return false;
    for (long type : IGNORES_NONBLOCK) {
        if (fs.f_type == type) {
            quiet_device = device;
            quiet_device_known = true;
            return true;
        }
    }
    return false;
}

} // namespace

int open_regular_file(const char *path, int flags, mode_t mode, struct stat *status)
{
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat own;
    struct stat &st = status != nullptr ? *status : own;
    int failure = 0;
    // F_SETFL takes only the status flags of flags (O_APPEND among them)
    // and ignores the rest: given flags, the descriptor blocks again. Only
    // a regular file gets this far, and the type cannot change while fd
    // stays open on it.
    if (fstat(fd, &st) != 0)
        failure = errno;
    else if (!S_ISREG(st.st_mode))
        failure = EFTYPE;
    else if (!nonblock_is_ignored(fd, st.st_dev) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        failure = errno;
    if (failure == 0)
        return fd;
    errno = failure;
    close_keep_errno(fd);
    return -1;
}
