#include "platform/write_all.h"

#include <cerrno>
#include <unistd.h>

namespace {

// offset < 0: at the descriptor's own position (or its end, when appending).
// Inlined into each entry point, so the plain write of a log line pays for
// neither the offset nor a call more.
[[gnu::always_inline]] inline int write_whole(int fd, const void *data, size_t len, off_t offset,
                                              size_t *written, WaitForRoom wait)
{
    const char *start = static_cast<const char *>(data);
    const char *next = start;
    int result = 0;
    while (len > 0) {
        ssize_t n = offset < 0 ? write(fd, next, len) : pwrite(fd, next, len, offset);
        if (n == 0)
            errno = EIO;
        bool again = n > 0 || errno == EINTR || (errno == EAGAIN && wait != nullptr);
        if (!again) {
            result = -1;
            break;
        }
        if (n > 0) {
            next += n;
            len -= static_cast<size_t>(n);
            if (offset >= 0)
                offset += n;
        }
        if (len > 0 && wait != nullptr && wait(fd) != 0) {
            result = -1;
            break;
        }
    }
    if (written != nullptr)
        *written = static_cast<size_t>(next - start);
    return result;
}

} // namespace

int write_all(int fd, const void *data, size_t len, size_t *written, WaitForRoom wait_for_room)
{
    return write_whole(fd, data, len, -1, written, wait_for_room);
}

int pwrite_all(int fd, const void *data, size_t len, off_t offset)
{
    return write_whole(fd, data, len, offset, nullptr, nullptr);
}
