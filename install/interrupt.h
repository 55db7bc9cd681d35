// The one record of what this run made and must take back when it ends
// early: the file being written (the new file, a temporary file or link),
// the strip program's private folder, and the old target's unchangeable
// flags cleared for the replacement. A fatal error (through the err family)
// and a catchable ending signal (HUP, INT, PIPE, TERM) both take back what
// it holds; no call site cleans up by hand. A target that was there before
// the run, kept or published over, is never in it. Files are created and
// renamed into place while the signals are held, so no file exists
// untracked and none is removed under its final name.
#pragma once

// Arms both ways of ending early, and ignores SIGXFSZ: a file too large for
// the limit fails its write with EFBIG, and the clean-up and message follow.
void arm_interrupt_cleanup();
void hold_interrupts();
void release_interrupts();
// The file being written: name in the folder of directoryFd (AT_FDCWD for
// a path), or null, and the descriptor the run holds on it (-1 for none),
// which an early end closes before it removes the name. The name must stay
// valid while tracked.
void track_written_file(int directoryFd, const char *name, int fd = -1);
// The tracked file is now held through fd (the strip program's result
// replaced the file created).
void track_written_descriptor(int fd);
// Closes fd, a descriptor on the file being written, and forgets it: a
// file is closed before its name is removed, never after.
void close_written_file(int fd);
// The private folder the strip program works in: name in the folder of
// parentFd, and a descriptor of it for reading its entries; fd -1 when there
// is none. An early end removes it with everything in it.
void track_private_directory(int parentFd, const char *name, int fd);
// The tracked private folder's path as messages give it; it must stay
// valid while tracked.
void name_private_directory(const char *path);
// Removes the tracked private folder with everything in it, and forgets it.
// A folder that cannot be removed is named in a warning, and the run ends
// with a failure status.
void remove_private_directory();
// Flags cleared on the file open at fd, which the record now owns: an early
// end sets them back. forget_cleared_flags closes it, leaving them as they
// are now.
void track_cleared_flags(int fd, unsigned long flags);
void forget_cleared_flags();
