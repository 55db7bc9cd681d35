/*
 * Creates a uniquely named directory and, on destruction, walks its tree twice: the first pass
 * clears inode flags, the second deletes from the bottom up.
 */
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

void clear_blocking_attributes(const char *path)
{
    // O_NOFOLLOW makes the open fail if the last path component is a symlink, so its target's
    // flags stay untouched.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    int attrs = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &attrs) == 0 && (attrs & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
        attrs &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        ioctl(fd, FS_IOC_SETFLAGS, &attrs);
    }
    close(fd);
}

int unblock(const char *path, const struct stat *st, int, struct FTW *)
{
    if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))
        clear_blocking_attributes(path);
    // A nonzero return would stop the nftw walk early.
    return 0;
}

int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    // FTW_DEPTH reports a directory as FTW_DP after its contents, when rmdir can find it empty.
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

} // namespace

TempDir::TempDir(const std::string &base)
{
    std::string root = base;
    if (root.empty()) {
        const char *tmp = getenv("TMPDIR");
        root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    // mkdtemp overwrites the six X's in place, giving for example /tmp/test.Ab12Cd when base and
    // TMPDIR are empty.
    std::string templ = root + "/test.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp " << templ << ": " << strerror(errno);
    path_ = templ;
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    // Must precede deletion, since a flagged directory refuses removal of its entries.
    nftw(path_.c_str(), unblock, 32, FTW_PHYS);
    nftw(path_.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
}

bool running_as_root() { return geteuid() == 0; }
