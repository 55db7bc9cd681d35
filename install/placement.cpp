// The pieces of placing a file or link that copies and links share: the
// target's folder descriptor, removing the old target, temporary names,
// renaming with the signals held, and flags of the examined target.
#include "install/placement.h"
#include "install/install.h"
#include "install/interrupt.h"
#include "install/walk.h"
#include "platform/fflags.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr char NAME_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t TEMPLATE_LETTERS = 6;
// Names taken by others are tried again with new letters; this many taken
// names in a row means something is filling the folder on purpose.
constexpr int TEMPORARY_ATTEMPTS = 100;

// The folder of the last install stays open for the next one into the
// same folder: installing many files into one folder resolves it once.
char open_folder_path[PATH_BUFFER_SIZE];
int open_folder_fd = -1;
bool open_folder_trusted = false;

// The folder is walked component by component; a link on the way that
// another user could have put there ends the run before anything is done.
int descriptor_of_folder(const char *target, size_t length, bool *trusted)
{
    if (open_folder_fd >= 0 && strlen(open_folder_path) == length &&
        memcmp(target, open_folder_path, length) == 0) {
        *trusted = open_folder_trusted;
        return open_folder_fd;
    }
    // Only the strip program may need to be given the folder's path.
    WalkResult walked = walk_to_folder(target, length, nullptr, install_options.stripFiles);
    if (walked.failure == WalkFailure::UntrustedLink)
        refuse_untrusted_link(target, walked.prefixLength);
    if (walked.fd < 0) {
        errno = walked.error;
        return -1;
    }
    if (open_folder_fd >= 0)
        close(open_folder_fd);
    open_folder_fd = walked.fd;
    open_folder_trusted = walked.trusted;
    memcpy(open_folder_path, target, length);
    open_folder_path[length] = '\0';
    *trusted = walked.trusted;
    return walked.fd;
}

} // namespace

void open_target_folder(const char *target, TargetFolder *folder)
{
    folder->fd = AT_FDCWD;
    folder->prefixLength = 0;
    folder->error = 0;
    folder->trusted = false;
    const char *slash = strrchr(target, '/');
    if (slash != nullptr && slash[1] == '\0')
        return;
    size_t length = 0;
    if (slash != nullptr) {
        length = slash == target ? 1 : static_cast<size_t>(slash - target);
        folder->fd = -1;
        folder->error = ENAMETOOLONG;
        if (length >= PATH_BUFFER_SIZE)
            return;
    }
    int fd = descriptor_of_folder(target, length, &folder->trusted);
    folder->fd = fd;
    folder->error = fd < 0 ? errno : 0;
    if (fd < 0)
        return;
    folder->prefixLength = slash != nullptr ? static_cast<size_t>(slash - target) + 1 : 0;
}

const char *in_folder(const TargetFolder &folder, const char *path)
{
    return path + folder.prefixLength;
}

void unlink_keep_errno(const TargetFolder &folder, const char *path)
{
    int saved = errno;
    unlinkat(folder.fd, in_folder(folder, path), 0);
    errno = saved;
}

int remove_old_target(const TargetFolder &folder, const char *path)
{
    return unlinkat(folder.fd, in_folder(folder, path), 0) == 0 ? 0 : errno;
}

bool fill_random_letters(char *letters, size_t count)
{
    unsigned char random[TEMPLATE_LETTERS];
    if (count > sizeof random)
        count = sizeof random;
    if (getrandom(random, count, 0) != static_cast<ssize_t>(count))
        return false;
    for (size_t i = 0; i < count; i++)
        letters[i] = NAME_LETTERS[random[i] % (sizeof NAME_LETTERS - 1)];
    return true;
}

int create_temporary_file(const TargetFolder &folder, char *path)
{
    size_t length = strlen(path);
    if (length < TEMPLATE_LETTERS || strcmp(path + length - TEMPLATE_LETTERS, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    char *letters = path + length - TEMPLATE_LETTERS;
    const char *name = in_folder(folder, path);
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; attempt++) {
        if (!fill_random_letters(letters, TEMPLATE_LETTERS))
            return -1;
        hold_interrupts();
        int fd = openat(folder.fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            track_written_file(folder.fd, name);
        release_interrupts();
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

namespace {

// A file system that cannot rename without replacing still links
// exclusively.
bool move_without_replacing(int fromFolder, const char *from, int toFolder, const char *to)
{
    if (renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL || linkat(fromFolder, from, toFolder, to, 0) != 0)
        return false;
    unlinkat(fromFolder, from, 0);
    return true;
}

} // namespace

bool rename_tracked(int fromFolder, const char *from, const TargetFolder &folder, const char *to,
                    bool noReplace)
{
    hold_interrupts();
    const char *name = in_folder(folder, to);
    bool renamed = noReplace ? move_without_replacing(fromFolder, from, folder.fd, name)
                             : renameat(fromFolder, from, folder.fd, name) == 0;
    if (renamed)
        track_written_file(AT_FDCWD, nullptr);
    int saved = errno;
    release_interrupts();
    errno = saved;
    return renamed;
}

int reopen_examined(const TargetFolder &folder, const char *path, dev_t device, ino_t inode)
{
    int fd = openat(folder.fd, in_folder(folder, path),
                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode)
        return fd;
    close(fd);
    return -1;
}

void set_examined_flags(const TargetFolder &folder, const char *path, const struct stat &examined,
                        unsigned long flags)
{
    int saved = errno;
    int fd = reopen_examined(folder, path, examined.st_dev, examined.st_ino);
    if (fd >= 0) {
        fchflags(fd, flags);
        close(fd);
    }
    errno = saved;
}
