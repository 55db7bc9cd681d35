// Writes that must reach their end: a pidfile's text, a relayed record, a
// value for the kernel. A short write is continued and an interrupted one
// retried, so a caller sees either the whole record written or the errno of
// the write that failed.
#pragma once

#include <cstddef>
#include <sys/types.h>

// 0 when all of len bytes were written; -1 with errno otherwise (a write that
// returned 0 gives EIO, as the rest of the record would never arrive).
int write_all(int fd, const void *data, size_t len);

// The same at a file offset, for records that replace a file's contents.
int pwrite_all(int fd, const void *data, size_t len, off_t offset);
