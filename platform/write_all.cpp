/*
 * Loops over write or pwrite until the whole buffer is out, a negative offset choosing write.
 */
#include "platform/write_all.h"

#include <cerrno>
#include <unistd.h>

namespace {

// offset < 0: at the descriptor's own position (or its end, when appending).
int write_whole(int fd, const void *data, size_t len, off_t offset)
{
    const char *next = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = offset < 0 ? write(fd, next, len) : pwrite(fd, next, len, offset);
        // Nothing was written, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        next += n;
        len -= static_cast<size_t>(n);
        // pwrite leaves the descriptor's position alone: after 10 bytes at 100, the rest must go
        // to 110.
        if (offset >= 0)
            offset += n;
    }
    return 0;
}

} // namespace

int write_all(int fd, const void *data, size_t len) { return write_whole(fd, data, len, -1); }

int pwrite_all(int fd, const void *data, size_t len, off_t offset)
{
    return write_whole(fd, data, len, offset);
}
