// The target as this run found it: its flags, read and cleared only on the
// file first found at the name, and keeping it when -C finds it identical.
#include "install/file/found_target.h"
#include "platform/fflags.h"

#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

// The flags are changed only on the file first found at the name: in a
// folder others can write, the name may meanwhile lead to a file of theirs,
// and root must not clear or set flags on it.
void clear_target_flags(const FileJob &job)
{
    if ((job.found.flags & UnchangeableFlags) != 0 && job.found.path != nullptr)
        clear_examined_flags(job.directory, job.found.path, job.found.status);
}

// Only a regular file holds flags; anything else is never opened to ask
// (opening a device can have effects of its own).
unsigned long examined_flags(const FileJob &job)
{
    const struct stat &found = job.found.status;
    if (!S_ISREG(found.st_mode))
        return 0;
    int fd = reopen_examined(job.directory, job.target, found);
    if (fd < 0)
        return 0;
    // The reopened file is the one examined, so its type is known.
    unsigned long flags = file_flags_of_fd(fd, found);
    close(fd);
    return flags;
}

void adopt_kept_target(FileJob &job, int fd)
{
    WrittenFile &w = job.written;
    w.fd = fd;
    w.kept = true;
    w.statusRead = true;
    w.size = static_cast<uint64_t>(w.status.st_size);
    w.directory = job.directory.fd;
    w.name = in_directory(job.directory, job.target);
    w.path = job.target;
}
