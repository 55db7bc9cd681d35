// Comparing what would be installed with the target already in place.
#pragma once

#include "install/placement.h"

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

// Files in this window are copied, and compared, through a mapping; smaller
// and larger ones in chunks of IO_CHUNK bytes.
constexpr uint64_t MAP_SMALLEST = 262145;
constexpr uint64_t MAP_LARGEST = 8388607;
constexpr size_t IO_CHUNK = 65536;
inline bool in_mapping_window(uint64_t size)
{
    return size >= MAP_SMALLEST && size <= MAP_LARGEST;
}
// A mapped file that shrinks kills its reader with SIGBUS: only a file that
// no one but the installing user can change is read through a mapping.
inline bool safe_to_map(const struct stat &st)
{
    return st.st_uid == installing_user() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// 0 when the two files hold the same bytes. Files of different sizes, or
// larger than 16 MiB, are different without a read. When digestOut is given
// and empty, an identical file comes back with the digest of its contents.
// Both files are read from their start by offset. With holes (one of them
// may have some) the holes are looked for and passed over instead of read,
// which moves the descriptors' offsets; otherwise neither moves.
int compare_file_contents(int fromFd, uint64_t fromSize, int toFd, uint64_t toSize,
                          char **digestOut, bool holes = false);

// What open_identical_target gives when the target cannot be opened.
constexpr int TARGET_UNREADABLE = -2;
// Opens the target that was examined (found) in its folder and compares it
// with fromFd (-1 for the null source, which matches an empty target): a
// read-only descriptor on it when the contents are the same and it may be
// kept, with its status in *opened, else -1 (TARGET_UNREADABLE, with errno,
// when it cannot be opened). A target that cannot match by its size is not
// opened; one that no longer is the file found counts as different, and so
// does one that someone other than the installing user and the new owner
// could have written.
int open_identical_target(const TargetDirectory &directory, const char *target,
                          const struct stat &found, int fromFd, uint64_t fromSize, char **digestOut,
                          struct stat *opened);
