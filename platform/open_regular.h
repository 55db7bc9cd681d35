// Opening a caller-named file that must be a regular file: a FIFO at the
// name must not hold the open, a device such as /dev/zero must not be read
// without end, and a terminal must not become the controlling one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode), kept only
// when the descriptor is a regular file, and then blocking again (or left
// non-blocking on a file system whose regular files ignore the flag, where
// it changes nothing); status,
// when given, gets what fstat found. -1 with errno otherwise: EFTYPE for
// any other kind of file.
int open_regular_file(const char *path, int flags, mode_t mode = 0, struct stat *status = nullptr);
