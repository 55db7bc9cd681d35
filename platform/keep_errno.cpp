/*
 * Closes a descriptor with errno saved around it, ignoring close's own failure.
 */
#include "platform/keep_errno.h"

#include <cerrno>
#include <unistd.h>

void close_keep_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}
