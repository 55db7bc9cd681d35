// File flags, mapped onto Linux inode attributes (FS_IOC_GETFLAGS and
// FS_IOC_SETFLAGS): immutable stands for both immutable flags, append-only
// for both append flags, no-dump for UF_NODUMP.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

constexpr unsigned long UF_NODUMP = 0x00000001;
constexpr unsigned long UF_IMMUTABLE = 0x00000002;
constexpr unsigned long UF_APPEND = 0x00000004;
constexpr unsigned long SF_IMMUTABLE = 0x00020000;
constexpr unsigned long SF_APPEND = 0x00040000;

// The flags that stop a file from being changed, renamed or removed; cleared
// before a target is replaced, renamed or re-owned.
constexpr unsigned long UnchangeableFlags = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;
static_assert(UnchangeableFlags == 0x60006);

// Parses a comma- or blank-separated list of flag names into the bits to set
// and (when clear is not null) the bits to clear; a "no" form clears, and
// "dump" clears nodump. Returns 0 on success, leaving the text as it was; on
// failure returns 1 and leaves *text pointing at the refused word, which is
// cut off from the rest of the text so that it can be named alone.
int strtofflags(char **text, unsigned long *set, unsigned long *clear);

// Rewrites a text that strtofflags accepted, in place, as its words joined
// by single commas: "nodump, uchg" becomes "nodump,uchg". The words stay as
// they were given, so the text still parses to the same flags and says what
// its writer asked for; only the separators change.
void join_fflags_words(char *text);

// Set a file's flags to exactly these bits; other attributes of the file are
// kept. 0 or -1 with errno; a file system without attributes, and any file
// but a regular file or a directory, gives EOPNOTSUPP. chflags follows a
// symbolic link. Immutable and append-only need root.
int chflags(const char *path, unsigned long flags);
int fchflags(int fd, unsigned long flags);

// The flags of a file, as st_flags would hold them: an immutable file shows
// both immutable bits, an append-only one both append bits. Anything but a
// regular file or a directory has 0 (a device or FIFO is never opened to
// ask; by path a symbolic link is not followed), and so has a file whose
// attributes cannot be read.
unsigned long file_flags_of_path(const char *path);
unsigned long file_flags_of_fd(int fd);
// The same, for a file whose status was just read from fd: spares asking
// for the type again.
unsigned long file_flags_of_fd(int fd, const struct stat &status);

// The flags of the regular file or directory open at fd (of type mode) into
// *flags: false with errno when they cannot be read, where the functions
// above answer 0.
bool read_file_flags(int fd, mode_t mode, unsigned long *flags);

// Clears the unchangeable ones of flags (the file's own, as read) on fd,
// keeping the rest. True when there were any to clear; errno is kept.
bool clear_unchangeable_flags(int fd, unsigned long flags);
