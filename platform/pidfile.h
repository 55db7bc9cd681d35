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
// file EFTYPE, and neither what it is nor what it leads to is changed. An
// existing file that is not owned by the effective user, has another link,
// or can be written by its group or others gives EPERM untouched and
// unlocked, with the reason in pidfile_refusal. The handle keeps a
// descriptor of the file's folder (close-on-exec) for as long as it lives.
pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid);

// Why the last pidfile_open refused the file at its name ("owned by another
// user", ...), or null when its last failure, if any, was of another kind.
const char *pidfile_refusal();

// Replaces the file's content with the caller's pid. 0, or -1 with the errno
// of the call that failed (a full file system leaves the file empty).
int pidfile_write(pidfh *handle);

// Releases the handle and the lock, leaving the file. errno is kept.
int pidfile_close(pidfh *handle);

// Deletes the file (only while its name itself is the locked file) and
// releases the handle. The name is looked up in the folder the file was
// taken in, through the descriptor opened then, wherever that folder has
// been moved since. errno is kept, so it may run on a failure path.
int pidfile_remove(pidfh *handle);

// The locked descriptor, for callers that must know which one to keep.
int pidfile_fileno(const pidfh *handle);
