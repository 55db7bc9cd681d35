// Comparing what would be installed with the target already in place, so
// that an identical target can stay: its inode, its times and its other
// names survive, and only its attributes are brought in line.
#include "install/compare.h"
#include "install/digest.h"
#include "install/holes.h"
#include "install/install.h"
#include "platform/same_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Larger files are never read for a comparison: they are rewritten.
constexpr uint64_t COMPARE_LIMIT = 16777216;
// Files in the copy's mapping window are compared through two mappings and
// one memcmp, all others in steps of IO_CHUNK.
char from_chunk[IO_CHUNK];
char to_chunk[IO_CHUNK];

// 0 same, 1 different, -1 when either file cannot be mapped, or should not
// be because someone else could shrink it meanwhile. The offsets
// of the descriptors do not move.
int compare_mapped(int fromFd, int toFd, size_t size, DigestContext *context)
{
    struct stat fromStatus, toStatus;
    if (fstat(fromFd, &fromStatus) != 0 || fstat(toFd, &toStatus) != 0 ||
        !safe_to_map(fromStatus) || !safe_to_map(toStatus))
        return -1;
    void *from = mmap(nullptr, size, PROT_READ, MAP_SHARED, fromFd, 0);
    if (from == MAP_FAILED)
        return -1;
    void *to = mmap(nullptr, size, PROT_READ, MAP_SHARED, toFd, 0);
    if (to == MAP_FAILED) {
        munmap(from, size);
        return -1;
    }
    int result = memcmp(from, to, size) != 0;
    if (context != nullptr)
        digest_feed(context, from, size);
    munmap(to, size);
    munmap(from, size);
    return result;
}

// Each file is read once, by offset, so neither descriptor moves. Both are
// asked for one byte past the size they had when examined: a read that
// comes back short is the file's end, and files that grew or shrank since,
// or give different counts, are different.
int compare_read(int fromFd, int toFd, uint64_t size, DigestContext *context)
{
    for (uint64_t offset = 0;;) {
        size_t asked = static_cast<size_t>(std::min<uint64_t>(IO_CHUNK, size - offset + 1));
        ssize_t n = pread(fromFd, from_chunk, asked, static_cast<off_t>(offset));
        if (n < 0 || offset + static_cast<uint64_t>(n) > size)
            return 1;
        size_t count = static_cast<size_t>(n);
        if (count == 0)
            return offset != size;
        bool same = pread(toFd, to_chunk, asked, static_cast<off_t>(offset)) == n &&
                    memcmp(from_chunk, to_chunk, count) == 0;
        if (context != nullptr)
            digest_feed(context, from_chunk, count);
        offset += count;
        if (!same)
            return 1;
        if (count < asked)
            return offset != size;
    }
}

// One region of both files, read by offset and compared: 0 same, 1 not.
int compare_range(int fromFd, int toFd, off_t start, off_t end, DigestContext *context)
{
    while (start < end) {
        size_t asked = static_cast<size_t>(std::min<off_t>(end - start, IO_CHUNK));
        ssize_t n = pread(fromFd, from_chunk, asked, start);
        if (n != static_cast<ssize_t>(asked) || pread(toFd, to_chunk, asked, start) != n ||
            memcmp(from_chunk, to_chunk, asked) != 0)
            return 1;
        if (context != nullptr)
            digest_feed(context, from_chunk, asked);
        start += n;
    }
    return 0;
}

// True when [start, end) of fd reads as zeros: only the data the file
// system reports there is read, a hole is passed over.
bool reads_as_zeros(int fd, off_t start, off_t end)
{
    off_t data;
    off_t stop;
    for (int found; (found = next_data_region(fd, start, end, &data, &stop)) != 0; start = stop) {
        if (found < 0)
            return false;
        for (; data < stop;) {
            size_t asked = static_cast<size_t>(std::min<off_t>(stop - data, IO_CHUNK));
            if (pread(fd, to_chunk, asked, data) != static_cast<ssize_t>(asked) ||
                to_chunk[0] != 0 || memcmp(to_chunk, to_chunk + 1, asked - 1) != 0)
                return false;
            data += static_cast<off_t>(asked);
        }
    }
    return true;
}

// A file with holes is compared region by region: its data with the other
// file's bytes, its holes with the other's data there (a hole in both is
// never read). -1, with nothing read, when the file system cannot say where
// data lies; else 0 same, 1 different. Files that grew since they were
// examined are different.
int compare_sparse(int fromFd, int toFd, off_t size, DigestContext *context)
{
    off_t offset = 0;
    for (bool first = true;; first = false) {
        off_t start = size;
        off_t end = size;
        int found = next_data_region(fromFd, offset, size, &start, &end);
        if (found < 0)
            return first ? -1 : 1;
        if (!reads_as_zeros(toFd, offset, start))
            return 1;
        if (context != nullptr)
            digest_feed_zeros(context, static_cast<uint64_t>(start - offset));
        if (found == 0)
            break;
        if (compare_range(fromFd, toFd, start, end, context) != 0)
            return 1;
        offset = end;
    }
    char past;
    return pread(fromFd, &past, 1, size) != 0 || pread(toFd, &past, 1, size) != 0;
}

// Root's owner and set-id bits may go only onto a file that nobody else can
// still write: another writer could have kept a descriptor, a writable
// mapping or a second name from before and write through it afterwards.
// Trusted are the installing user and the owner a new file would get.
bool only_trusted_writers(const struct stat &st)
{
    uid_t installing = installing_user();
    uint32_t wanted = install_options.uid;
    uid_t newOwner = wanted != UINT32_MAX ? static_cast<uid_t>(wanted) : installing;
    bool trustedOwner = st.st_uid == installing || st.st_uid == newOwner;
    return trustedOwner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

int compare_file_contents(int fromFd, uint64_t fromSize, int toFd, uint64_t toSize,
                          char **digestOut, bool holes)
{
    if (fromSize != toSize || fromSize > COMPARE_LIMIT)
        return 1;
    // A text already at hand is kept; none is made without a kind.
    bool digesting = digestOut != nullptr && *digestOut == nullptr &&
                     install_options.digestKind != DigestKind::None;
    DigestContext context;
    if (digesting)
        digest_start(&context);
    DigestContext *feed = digesting ? &context : nullptr;
    int result = -1;
    if (holes)
        result = compare_sparse(fromFd, toFd, static_cast<off_t>(fromSize), feed);
    if (result < 0 && in_mapping_window(fromSize))
        result = compare_mapped(fromFd, toFd, static_cast<size_t>(fromSize), feed);
    if (result < 0)
        result = compare_read(fromFd, toFd, fromSize, feed);
    if (digesting) {
        char *text = digest_finish(&context);
        if (result == 0)
            *digestOut = text;
        else
            free(text);
    }
    return result;
}

int open_identical_target(const TargetDirectory &directory, const char *target,
                          const struct stat &found, int fromFd, uint64_t fromSize, char **digestOut,
                          struct stat *opened)
{
    // Sizes first: a target that cannot match is not even opened.
    uint64_t foundSize = static_cast<uint64_t>(found.st_size);
    if (foundSize != fromSize || foundSize > COMPARE_LIMIT)
        return -1;
    // Never follow a link or block on a FIFO that took the target's place
    // since it was examined.
    int fd = openat(directory.fd, in_directory(directory, target),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return TARGET_UNREADABLE;
    // Only the file that was examined may be kept and given new attributes;
    // another one put at the name meanwhile is replaced like any target, and
    // so is one that someone else may still write.
    bool same = fstat(fd, opened) == 0 && S_ISREG(opened->st_mode) &&
                same_file(*opened, found) &&
                only_trusted_writers(*opened);
    if (same) {
        uint64_t size = static_cast<uint64_t>(opened->st_size);
        // The null source has no descriptor: it matches an empty target only.
        same = fromFd < 0 ? size == 0 && fromSize == 0
                          : compare_file_contents(fromFd, fromSize, fd, size, digestOut,
                                                  may_have_holes(*opened)) == 0;
    }
    if (!same) {
        close(fd);
        return -1;
    }
    return fd;
}
