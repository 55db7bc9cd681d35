// Writes that must reach their end: a pidfile's text, a relayed record, a
// value for the kernel. A short write is continued and an interrupted one
// retried, so a caller sees either the whole record written or the errno of
// the write that failed.
#pragma once

#include <cstddef>
#include <sys/types.h>

// What a caller that must wait for room does between two writes of one
// record: 0 to go on, -1 with errno to give the record up.
using WaitForRoom = int (*)(int fd);

// 0 when all of len bytes were written; -1 with errno otherwise (a write that
// returned 0 gives EIO, as the rest of the record would never arrive). When
// written is not null it receives the bytes that went, on a failure too: a
// caller that must take back a cut record needs to know where it was cut.
// With wait_for_room, a write that did not finish the record (a short count,
// EINTR, EAGAIN from a descriptor that does not block) is followed by that
// wait before the next one; without it EAGAIN fails at once.
int write_all(int fd, const void *data, size_t len, size_t *written = nullptr,
              WaitForRoom wait_for_room = nullptr);

// The same at a file offset, for records that replace a file's contents.
int pwrite_all(int fd, const void *data, size_t len, off_t offset);
