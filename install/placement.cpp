// The pieces of placing a file or link that copies and links share: the
// target's folder descriptor, removing the old target, fresh names made and
// tracked in the run's record, renaming with the signals held, and clearing
// the flags of the examined target.
#include "install/placement.h"
#include "install/install.h"
#include "install/interrupt.h"
#include "install/walk.h"
#include "platform/fflags.h"
#include "platform/same_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr char NAME_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names taken by others are tried again with new letters; this many taken
// names in a row means something is filling the folder on purpose.
constexpr int FRESH_ATTEMPTS = 100;

// The folder of the last install stays open for the next one into the
// same folder: installing many files into one folder resolves it once.
char open_directory_path[PATH_BUFFER_SIZE];
int open_directory_fd = -1;
bool open_directory_trusted = false;
// Whether the open folder holds no flags a new file could inherit: -1 until
// asked (see new_files_start_flagless).
int open_directory_flagless = -1;

// The folder comes from the trusted walk; a link on the way that another
// user could have put there ends the run before anything is done.
int descriptor_of_directory(const char *target, size_t length, bool *trusted)
{
    if (open_directory_fd >= 0 && strlen(open_directory_path) == length &&
        memcmp(target, open_directory_path, length) == 0) {
        *trusted = open_directory_trusted;
        return open_directory_fd;
    }
    // Only the strip program may need to be given the folder's path.
    WalkResult walked = walk_to_directory(target, length, nullptr, install_options.stripFiles);
    if (walked.failure == WalkFailure::UntrustedLink)
        refuse_untrusted_link(target, walked.prefixLength);
    if (walked.fd < 0) {
        errno = walked.error;
        return -1;
    }
    if (open_directory_fd >= 0)
        close(open_directory_fd);
    open_directory_fd = walked.fd;
    open_directory_trusted = walked.trusted;
    open_directory_flagless = -1;
    memcpy(open_directory_path, target, length);
    open_directory_path[length] = '\0';
    *trusted = walked.trusted;
    return walked.fd;
}

} // namespace

void open_target_directory(const char *target, TargetDirectory *directory)
{
    directory->fd = AT_FDCWD;
    directory->prefixLength = 0;
    directory->error = 0;
    directory->trusted = false;
    const char *slash = strrchr(target, '/');
    if (slash != nullptr && slash[1] == '\0')
        return;
    size_t length = 0;
    if (slash != nullptr) {
        length = slash == target ? 1 : static_cast<size_t>(slash - target);
        directory->fd = -1;
        directory->error = ENAMETOOLONG;
        if (length >= PATH_BUFFER_SIZE)
            return;
    }
    int fd = descriptor_of_directory(target, length, &directory->trusted);
    directory->fd = fd;
    directory->error = fd < 0 ? errno : 0;
    if (fd < 0)
        return;
    directory->prefixLength = slash != nullptr ? static_cast<size_t>(slash - target) + 1 : 0;
}

const char *in_directory(const TargetDirectory &directory, const char *path)
{
    return path + directory.prefixLength;
}

// The walk's descriptor serves only as a place to start from: the flags are
// read through the folder opened for reading.
bool new_files_start_flagless(const TargetDirectory &directory)
{
    if (directory.fd < 0 || directory.fd != open_directory_fd)
        return false;
    if (open_directory_flagless < 0) {
        int fd =
            openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        unsigned long flags = 0;
        open_directory_flagless = fd >= 0 && read_file_flags(fd, S_IFDIR, &flags) && flags == 0;
        if (fd >= 0)
            close(fd);
    }
    return open_directory_flagless == 1;
}

int remove_old_target(const TargetDirectory &directory, const char *path)
{
    return unlinkat(directory.fd, in_directory(directory, path), 0) == 0 ? 0 : errno;
}

namespace {

bool fill_random_letters(char *letters)
{
    unsigned char random[FRESH_LETTERS];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return false;
    for (size_t i = 0; i < FRESH_LETTERS; i++)
        letters[i] = NAME_LETTERS[random[i] % (sizeof NAME_LETTERS - 1)];
    return true;
}

} // namespace

int make_tracked(int directory, const char *name, MakeFn make, const void *context, Tracked how)
{
    hold_interrupts();
    int made = make(directory, name, context);
    int saved = errno;
    if (made >= 0 && how == Tracked::WrittenFile)
        track_written_file(directory, name, made);
    else if (made >= 0)
        track_private_directory(directory, name, made);
    release_interrupts();
    errno = saved;
    return made;
}

int make_fresh(const TargetDirectory &directory, char *path, MakeFn make, const void *context,
               Tracked how)
{
    size_t length = strlen(path);
    if (length < FRESH_LETTERS || strcmp(path + length - FRESH_LETTERS, FRESH_TEMPLATE_END) != 0) {
        errno = EINVAL;
        return -1;
    }
    char *letters = path + length - FRESH_LETTERS;
    const char *name = in_directory(directory, path);
    for (int attempt = 0; attempt < FRESH_ATTEMPTS; attempt++) {
        if (!fill_random_letters(letters))
            return -1;
        int made = make_tracked(directory.fd, name, make, context, how);
        if (made >= 0 || errno != EEXIST)
            return made;
    }
    errno = EEXIST;
    return -1;
}

int create_new_file(int directory, const char *name, const void *)
{
    return openat(directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  NEW_FILE_MODE);
}

namespace {

// A file system that cannot rename without replacing still links
// exclusively. The file is closed before its old name is removed (some file
// systems keep an open file's data under a hidden name instead, and its
// folder could then never be emptied) and opened again at the new one:
// only the file that was held may be taken there.
bool link_without_replacing(int fromDirectory, const char *from, const TargetDirectory &directory,
                            const char *to, int *heldFd)
{
    struct stat held;
    bool closed = heldFd != nullptr && *heldFd >= 0;
    if (closed) {
        if (fstat(*heldFd, &held) != 0)
            return false;
        close_written_file(*heldFd);
        *heldFd = -1;
    }
    if (linkat(fromDirectory, from, directory.fd, in_directory(directory, to), 0) != 0)
        return false;
    unlinkat(fromDirectory, from, 0);
    if (!closed)
        return true;
    errno = 0;
    *heldFd = reopen_examined(directory, to, held);
    if (*heldFd < 0 && errno == 0)
        errno = ESTALE;
    return *heldFd >= 0;
}

bool move_without_replacing(int fromDirectory, const char *from, const TargetDirectory &directory,
                            const char *to, int *heldFd)
{
    if (renameat2(fromDirectory, from, directory.fd, in_directory(directory, to), RENAME_NOREPLACE) == 0)
        return true;
    return errno == EINVAL && link_without_replacing(fromDirectory, from, directory, to, heldFd);
}

} // namespace

bool rename_tracked(int fromDirectory, const char *from, const TargetDirectory &directory,
                    const char *to, bool noReplace, int *heldFd)
{
    hold_interrupts();
    const char *name = in_directory(directory, to);
    bool renamed = noReplace ? move_without_replacing(fromDirectory, from, directory, to, heldFd)
                             : renameat(fromDirectory, from, directory.fd, name) == 0;
    if (renamed)
        track_written_file(AT_FDCWD, nullptr);
    int saved = errno;
    release_interrupts();
    errno = saved;
    return renamed;
}

int reopen_examined(const TargetDirectory &directory, const char *path, const struct stat &examined)
{
    int fd = openat(directory.fd, in_directory(directory, path),
                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && same_file(st, examined))
        return fd;
    close(fd);
    return -1;
}

void clear_examined_flags(const TargetDirectory &directory, const char *path,
                          const struct stat &examined)
{
    if (!S_ISREG(examined.st_mode) && !S_ISDIR(examined.st_mode))
        return;
    int saved = errno;
    int fd = reopen_examined(directory, path, examined);
    unsigned long flags = fd >= 0 ? file_flags_of_fd(fd, examined) : 0;
    // Cleared and recorded in one held step: a signal between the two
    // would leave the old target without its flags.
    hold_interrupts();
    if (fd >= 0 && clear_unchangeable_flags(fd, flags))
        track_cleared_flags(fd, flags);
    else if (fd >= 0)
        close(fd);
    release_interrupts();
    errno = saved;
}
