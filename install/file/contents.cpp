// Filling the new file: copying the source while the digest sees every
// byte, or having the strip program write it, and with -C leaving an
// identical target in place instead.
#include "install/compare.h"
#include "install/digest.h"
#include "install/file/contents.h"
#include "install/file/found_target.h"
#include "install/file/written_file.h"
#include "install/holes.h"
#include "install/interrupt.h"
#include "install/strip.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char copy_buffer[IO_CHUNK];
constexpr size_t KERNEL_CHUNK = 1u << 30;

void check_written(const FileJob &job, ssize_t written, size_t asked)
{
    if (written >= 0 && static_cast<size_t>(written) == asked)
        return;
    if (written < 0)
        err(EX_OSERR, "%s", job.written.path);
    errx(EX_OSERR, "short write to %s: %jd bytes written, %jd bytes asked to write", job.written.path,
         static_cast<intmax_t>(written), static_cast<intmax_t>(asked));
}

// False when the source cannot be mapped; the caller then copies in chunks.
bool copy_mapped(const FileJob &job, DigestContext *context, size_t size)
{
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, job.sourceFd, 0);
    if (mapped == MAP_FAILED)
        return false;
    check_written(job, write(job.written.fd, mapped, size), size);
    digest_feed(context, mapped, size);
    munmap(mapped, size);
    return true;
}

// Each read asks for one byte past the size the source had when it was
// examined, so a file that has not grown is read to its end by one read
// for each chunk, with no further read that only finds the end. One that
// grew is copied on until a read comes back empty.
uint64_t copy_chunks(const FileJob &job, DigestContext *context)
{
    ssize_t count;
    uint64_t offset = 0;
    auto size = static_cast<uint64_t>(job.sourceStatus.st_size);
    for (;;) {
        size_t asked = offset <= size ? static_cast<size_t>(std::min<uint64_t>(
                                            sizeof copy_buffer, size - offset + 1))
                                      : sizeof copy_buffer;
        count = pread(job.sourceFd, copy_buffer, asked, static_cast<off_t>(offset));
        if (count <= 0)
            break;
        check_written(job, write(job.written.fd, copy_buffer, static_cast<size_t>(count)),
                      static_cast<size_t>(count));
        digest_feed(context, copy_buffer, static_cast<size_t>(count));
        offset += static_cast<uint64_t>(count);
        if (offset == size && static_cast<size_t>(count) < asked)
            break;
    }
    if (count < 0)
        err(EX_OSERR, "%s", job.source);
    return offset;
}

// One region of data of a sparse source, written at its own offset: where
// the copy ended, before end when the source ended early (it shrank since
// it was examined).
off_t copy_region(const FileJob &job, DigestContext *context, off_t start, off_t end)
{
    while (start < end) {
        size_t asked = static_cast<size_t>(std::min<off_t>(end - start, sizeof copy_buffer));
        ssize_t count = pread(job.sourceFd, copy_buffer, asked, start);
        if (count < 0)
            err(EX_OSERR, "%s", job.source);
        if (count == 0)
            return start;
        auto got = static_cast<size_t>(count);
        check_written(job, pwrite(job.written.fd, copy_buffer, got, start), got);
        digest_feed(context, copy_buffer, got);
        start += count;
    }
    return start;
}

// Where the source ends now, for a copy that found only a hole left from
// offset up to size: there when it still has that size, else where it now
// ends (not before offset, which was copied already).
off_t end_now(const FileJob &job, off_t offset, off_t size, bool *grown)
{
    struct stat now;
    if (fstat(job.sourceFd, &now) != 0)
        err(EX_OSERR, "%s", job.source);
    *grown = now.st_size > size;
    return std::max(offset, std::min(now.st_size, size));
}

// A source with holes keeps them: only its data is written, each region at
// its offset, and the size is set at the end, so a hole takes no blocks in
// the new file either. The digest sees every byte, a hole as zeros. A
// source that changed size since it was examined is copied as it then
// ends, as the dense copy does: what was appended is copied on, and one
// cut short ends where its data ended. False, with nothing written, when
// the file system cannot say where data lies.
bool copy_sparse(FileJob &job, DigestContext *context)
{
    off_t size = job.sourceStatus.st_size;
    off_t offset = 0;
    bool grown = false;
    for (bool first = true;; first = false) {
        off_t start = size;
        off_t end = size;
        int found = next_data_region(job.sourceFd, offset, size, &start, &end);
        if (found < 0 && first)
            return false;
        if (found < 0)
            err(EX_OSERR, "%s", job.source);
        if (found == 0)
            start = size = end_now(job, offset, size, &grown);
        digest_feed_zeros(context, static_cast<uint64_t>(start - offset));
        if (found == 0)
            break;
        offset = copy_region(job, context, start, end);
        if (offset < end) {
            size = offset;
            break;
        }
    }
    if (grown)
        size = copy_region(job, context, size, std::numeric_limits<off_t>::max());
    if (ftruncate(job.written.fd, size) != 0)
        err(EX_OSERR, "%s", job.written.path);
    job.written.size = static_cast<uint64_t>(size);
    return true;
}

// Errors that mean the kernel cannot copy between these two files at all;
// the copy then goes through our buffer.
constexpr int NO_KERNEL_COPY[] = {EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, EBADF};

bool kernel_cannot_copy(int error)
{
    for (int e : NO_KERNEL_COPY)
        if (error == e)
            return true;
    return false;
}

// A large file that nothing needs to see on the way is copied by the
// kernel, without passing through this process. False, with nothing
// copied, when the kernel cannot copy between the two.
bool copy_in_kernel(FileJob &job)
{
    bool copied = false;
    off64_t offset = 0;
    for (;;) {
        ssize_t n = copy_file_range(job.sourceFd, &offset, job.written.fd, nullptr, KERNEL_CHUNK, 0);
        if (n == 0) {
            job.written.size = static_cast<uint64_t>(offset);
            return true;
        }
        if (n < 0) {
            if (!copied && kernel_cannot_copy(errno))
                return false;
            err(EX_OSERR, "%s", job.written.path);
        }
        copied = true;
    }
}

// A strip program that failed on the copy it was to write may have removed
// or replaced the file it was given: the copy starts on a new one.
void start_over(FileJob &job)
{
    close_written_file(job.written.fd);
    remove_written_now(job);
    create_written_file(job);
}

} // namespace

// The digest sees the bytes as they are copied, so the file is read once.
// The source is read from its start by offset, wherever an earlier
// comparison left its descriptor; the new file was created for this copy,
// so its writes start at its beginning. Neither needs a seek.
void copy_contents(FileJob &job)
{
    DigestContext context;
    digest_start(&context);
    auto size = static_cast<uint64_t>(job.sourceStatus.st_size);
    bool unseen = install_options.digestKind == DigestKind::None && size > MAP_LARGEST;
    bool sparse = may_have_holes(job.sourceStatus) && copy_sparse(job, &context);
    bool done = sparse || (in_mapping_window(size)
                               ? safe_to_map(job.sourceStatus) &&
                                     copy_mapped(job, &context, static_cast<size_t>(size))
                               : unseen && copy_in_kernel(job));
    if (done && !sparse && in_mapping_window(size))
        job.written.size = size;
    else if (!done)
        job.written.size = copy_chunks(job, &context);
    // Under -S the contents must be on disk before a rename can expose them.
    if (install_options.safeCopy && fsync(job.written.fd) != 0)
        err(EX_OSERR, "fsync failed for %s", job.written.path);
    job.digest = digest_finish(&context);
}

// -C compares a regular target with the source before anything is written.
bool compares_before_copy(const FileJob &job)
{
    const InstallOptions &o = install_options;
    return o.compareFirst && !o.stripFiles && job.found.existed &&
           S_ISREG(job.found.status.st_mode);
}

// With -C the target is opened only when it is a regular file of the
// source's size; an identical one stays, and its descriptor is the one the
// attributes go onto.
bool keep_identical_target(FileJob &job)
{
    if (!compares_before_copy(job))
        return false;
    int fromFd = job.nullSource ? -1 : job.sourceFd;
    uint64_t fromSize = job.nullSource ? 0 : static_cast<uint64_t>(job.sourceStatus.st_size);
    // Read straight into the record the attributes go by when the target
    // stays; a new file's own status replaces it otherwise.
    struct stat &opened = job.written.status;
    int fd = open_identical_target(job.directory, job.target, job.found.status, fromFd, fromSize,
                                   &job.digest, &opened);
    if (fd == TARGET_UNREADABLE)
        err(EX_OSERR, "%s", job.target);
    if (fd < 0) {
        job.found.flags = examined_flags(job);
        return false;
    }
    job.found.flags = file_flags_of_fd(fd, opened);
    adopt_kept_target(job, fd);
    return true;
}

// The stripped file is what gets installed; its digest comes from the strip.
void strip_contents(FileJob &job)
{
    StripFile file = {job.written.privateFd, job.written.name, job.written.path,
                      job.directory.trusted, job.target};
    if (!job.nullSource) {
        if (run_strip(file, &job.written.fd, job.source, &job.digest))
            return;
        start_over(job);
        copy_contents(job);
    }
    free(job.digest);
    job.digest = nullptr;
    run_strip(file, &job.written.fd, nullptr, &job.digest);
}

// With -s and -C the stripped file is compared with the target. An
// identical target of one name stays; one of several names is replaced by
// a new file with its old times, its other names keeping the old file.
void compare_stripped(FileJob &job)
{
    const InstallOptions &o = install_options;
    if (!job.found.existed || !o.compareFirst || !S_ISREG(job.found.status.st_mode))
        return;
    struct stat stripped;
    if (fstat(job.written.fd, &stripped) != 0)
        err(EX_OSERR, "%s", job.written.path);
    struct stat opened;
    int fd = open_identical_target(job.directory, job.target, job.found.status, job.written.fd,
                                   static_cast<uint64_t>(stripped.st_size), &job.digest, &opened);
    if (fd == TARGET_UNREADABLE)
        err(EX_OSERR, "%s", job.target);
    if (fd < 0)
        return;
    if (opened.st_nlink != 1) {
        job.times[0] = opened.st_atim;
        job.times[1] = opened.st_mtim;
        job.timesSet = true;
        futimens(job.written.fd, job.times);
        close(fd);
        return;
    }
    close_written_file(job.written.fd);
    remove_written_now(job);
    remove_private_directory();
    job.written.privateFd = -1;
    job.written.status = opened;
    adopt_kept_target(job, fd);
}
