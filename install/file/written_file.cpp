// The file an install writes: created as the temporary file beside the
// target, in the strip program's private folder, or at the target's own
// name, each tracked in the run's record from the moment it exists.
#include "install/file/written_file.h"
#include "install/interrupt.h"
#include "install/strip.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary file lives beside the target, so the final rename never
// crosses a file system. A template cut short by the buffer is refused.
void create_temporary(FileJob &job)
{
    WrittenFile &w = job.written;
    size_t directoryLength = job.directory.prefixLength;
    if (job.directory.fd == AT_FDCWD) {
        const char *slash = strrchr(job.target, '/');
        directoryLength = slash != nullptr ? static_cast<size_t>(slash - job.target) + 1 : 0;
    }
    size_t limit = sizeof w.temporaryName - 1;
    if (directoryLength > limit) {
        snprintf(w.temporaryName, sizeof w.temporaryName, "%s", job.target);
        errc(EX_OSERR, ENAMETOOLONG, "%s", w.temporaryName);
    }
    size_t templateLength = std::min(sizeof FRESH_TEMPLATE - 1, limit - directoryLength);
    memcpy(w.temporaryName, job.target, directoryLength);
    memcpy(w.temporaryName + directoryLength, FRESH_TEMPLATE, templateLength);
    w.temporaryName[directoryLength + templateLength] = '\0';
    w.fd =
        make_fresh(job.directory, w.temporaryName, create_new_file, nullptr, Tracked::WrittenFile);
    if (w.fd < 0)
        err(EX_OSERR, "%s", w.temporaryName);
    w.directory = job.directory.fd;
    w.name = in_directory(job.directory, w.temporaryName);
    w.path = w.temporaryName;
}

// Created exclusively: a name that reappears meanwhile (a link that could
// not be removed, or a file someone planted) is never written through,
// truncated or given the new file's owner and mode.
void open_new_file(FileJob &job, int directoryFd, const char *name, const char *path)
{
    WrittenFile &w = job.written;
    w.fd = make_tracked(directoryFd, name, create_new_file, nullptr, Tracked::WrittenFile);
    if (w.fd < 0) {
        bool cause = job.found.unlinkError != 0 && directoryFd == job.directory.fd;
        errc(EX_OSERR, cause ? job.found.unlinkError : errno, "%s", path);
    }
    w.directory = directoryFd;
    w.name = name;
    w.path = path;
}

// With -s the file is written under the target's own name in the strip
// program's private folder.
void open_private_file(FileJob &job)
{
    WrittenFile &w = job.written;
    if (w.privateFd < 0)
        w.privateFd = make_private_directory(job.directory, job.target, w.privateDirectory);
    const char *base = in_directory(job.directory, job.target);
    int formed = snprintf(w.privatePath, sizeof w.privatePath, "%s/%s", w.privateDirectory, base);
    if (formed < 0 || static_cast<size_t>(formed) >= sizeof w.privatePath)
        errc(EX_OSERR, ENAMETOOLONG, "%s", job.target);
    open_new_file(job, w.privateFd, w.privatePath + formed - strlen(base), w.privatePath);
}

} // namespace

void remove_written_now(const FileJob &job)
{
    hold_interrupts();
    unlinkat(job.written.directory, job.written.name, 0);
    track_written_file(AT_FDCWD, nullptr);
    release_interrupts();
}

void create_written_file(FileJob &job)
{
    if (install_options.stripFiles)
        open_private_file(job);
    else if (job.useTemporary)
        create_temporary(job);
    else
        open_new_file(job, job.directory.fd, in_directory(job.directory, job.target), job.target);
}
