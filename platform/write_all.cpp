#include "platform/write_all.h"

#include <cerrno>
#include <unistd.h>

int write_all(int fd, const void *data, size_t len)
{
    const char *next = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, next, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        next += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int pwrite_all(int fd, const void *data, size_t len, off_t offset)
{
    const char *next = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = pwrite(fd, next, len, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        next += n;
        offset += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}
