// Locked pidfiles. The lock is a flock on a close-on-exec descriptor: it
// belongs to the open file description, so it survives a fork and the exit of
// the parent that took it, and a command started by exec never inherits it.
#pragma once

#include <sys/types.h>

struct pidfh;

// Creates the file when missing (with mode) and locks it. Returns the handle,
// or null with errno set. When another process holds the lock, errno is
// EEXIST and *other_pid (when not null) receives the pid read from the file,
// or -1 when the holder has not written one yet. Only a regular file at the
// name itself is taken: a symbolic link there gives ELOOP, any other kind of
// file EFTYPE, and neither what it is nor what it leads to is changed.
pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid);

// Replaces the file's content with the caller's pid. 0 or -1 with errno.
int pidfile_write(pidfh *handle);

// Releases the handle and the lock, leaving the file. errno is kept.
int pidfile_close(pidfh *handle);

// Deletes the file (only while its name itself is the locked file) and
// releases the handle. errno is kept, so it may run on a failure path.
int pidfile_remove(pidfh *handle);

// The locked descriptor, for callers that must know which one to keep.
int pidfile_fileno(const pidfh *handle);
