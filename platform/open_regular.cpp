#include "platform/open_regular.h"

#include "platform/err.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_regular_file(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    int failure = 0;
    int status = -1;
    if (fstat(fd, &st) != 0)
        failure = errno;
    else if (!S_ISREG(st.st_mode))
        failure = EFTYPE;
    else if ((status = fcntl(fd, F_GETFL)) == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        failure = errno;
    if (failure == 0)
        return fd;
    close(fd);
    errno = failure;
    return -1;
}
