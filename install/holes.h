// Finding the holes of a sparse file, so that a copy or a comparison
// passes over them instead of reading and writing zeros.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// A file whose blocks hold fewer bytes than its size may have holes; only
// then are they looked for, so a dense file costs no search.
inline bool may_have_holes(const struct stat &st)
{
    return st.st_size > 0 && static_cast<off_t>(st.st_blocks) * 512 < st.st_size;
}

// The next region of data in fd at or after offset and below size:
// 1 with it in [*start, *end), 0 when only a hole is left up to size, -1
// with errno when the file system cannot say. Moves fd's offset.
int next_data_region(int fd, off_t offset, off_t size, off_t *start, off_t *end);
