// Finding the data regions of a sparse file by asking the file system.
#include "install/holes.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

int next_data_region(int fd, off_t offset, off_t size, off_t *start, off_t *end)
{
    if (offset >= size)
        return 0;
    off_t data = lseek(fd, offset, SEEK_DATA);
    // No data at or past offset: the rest is one hole (or the file shrank).
    if (data < 0)
        return errno == ENXIO ? 0 : -1;
    if (data >= size)
        return 0;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0)
        return -1;
    *start = data;
    *end = std::min(hole, size);
    return 1;
}
