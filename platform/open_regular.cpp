#include "platform/open_regular.h"

#include "platform/err.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_regular_file(const char *path, int flags, mode_t mode, struct stat *status)
{
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat own;
    struct stat &st = status != nullptr ? *status : own;
    int failure = 0;
    // F_SETFL takes only the status flags of flags (O_APPEND among them)
    // and ignores the rest: given flags, the descriptor blocks again.
    if (fstat(fd, &st) != 0)
        failure = errno;
    else if (!S_ISREG(st.st_mode))
        failure = EFTYPE;
    else if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        failure = errno;
    if (failure == 0)
        return fd;
    close(fd);
    errno = failure;
    return -1;
}
