#include "platform/pidfile.h"
#include "platform/keep_errno.h"
#include "platform/err.h"
#include "platform/write_all.h"
#include "platform/same_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The file is reached only through its folder, opened once when the file is
// taken: whoever can rename a folder on the way later cannot steer a read or
// the removal to a file of the same name elsewhere.
struct pidfh {
    int fd;
    int folder;
    struct stat held; // of the file fd is open on
    char name[NAME_MAX + 1];
};

namespace {

// A holder writes its pid right after taking the lock, but a supervisor's
// child pidfile is only written once the child has been forked; wait that
// long for the text before giving up on it.
constexpr int EMPTY_RETRIES = 100;
constexpr long EMPTY_RETRY_NS = 5'000'000;

// Splits path into its folder, opened as a place to look names up in, and
// the last component. The folder of a plain name is the working directory.
bool open_folder(pidfh *handle, const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    size_t len = strlen(name);
    if (len == 0) {
        errno = EISDIR;
        return false;
    }
    if (len >= sizeof handle->name) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(handle->name, name, len + 1);
    char folder[PATH_MAX] = ".";
    if (slash != nullptr) {
        size_t folder_len = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (folder_len >= sizeof folder) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(folder, path, folder_len);
        folder[folder_len] = '\0';
    }
    handle->folder = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return handle->folder >= 0;
}

// The pid in a holder's file: > 0, 0 while the file is still empty, -1 when
// it cannot be read or holds no number.
pid_t read_holder_pid(const pidfh *handle)
{
    int fd = openat(handle->folder, handle->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[32];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return got == 0 ? 0 : -1;
    text[got] = '\0';
    char *end = nullptr;
    long pid = strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid > INT_MAX)
        return -1;
    return static_cast<pid_t>(pid);
}

pid_t wait_for_holder_pid(const pidfh *handle)
{
    for (int attempt = 0;; attempt++) {
        pid_t pid = read_holder_pid(handle);
        if (pid != 0)
            return pid;
        if (attempt == EMPTY_RETRIES)
            return -1;
        timespec pause{0, EMPTY_RETRY_NS};
        nanosleep(&pause, nullptr);
    }
}

// The name itself, not a symbolic link that leads to the file.
bool still_named(const pidfh *handle, const struct stat &held)
{
    struct stat st;
    return fstatat(handle->folder, handle->name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(st, held);
}

// Set with errno whenever a file at the name was refused for who could
// have written it; null after any other outcome.
const char *refusal = nullptr;

// An existing file is taken only when nobody but the effective user can have
// put its contents there or change them later: otherwise its owner could
// write another pid into it (1, say) for whoever stops the service by it,
// or hold a lock on it and answer every start with a pid of their choosing.
// A second link is a name elsewhere that another user may have made.
bool trustworthy(const struct stat &st)
{
    if (st.st_uid != geteuid())
        refusal = "owned by another user";
    else if (st.st_nlink != 1)
        refusal = "has more than one link";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refusal = "writable by others than its owner";
    else
        return true;
    errno = EPERM;
    return false;
}

// A pidfile is a regular file at the name itself. Whoever can write to its
// folder could otherwise plant a symbolic link there (or a FIFO or device)
// and have the owner, root perhaps, lock, empty and write the file it leads
// to. What is there already is judged before it is opened; the open itself
// follows no link and cannot block, and the opened file is judged again, as
// the name may have changed in between.
int open_pidfile(const pidfh *handle, mode_t mode)
{
    struct stat st;
    if (fstatat(handle->folder, handle->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : EFTYPE;
        return -1;
    }
    int fd = openat(handle->folder, handle->name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EFTYPE;
        return -1;
    }
    if (!trustworthy(st)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens and locks the file once. 1: locked; 0: the file was replaced or
// removed between the open and the lock, try again; -1: failure with errno.
int try_lock(pidfh *handle, mode_t mode, pid_t *other_pid)
{
    int fd = open_pidfile(handle, mode);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        close(fd);
        if (saved != EWOULDBLOCK) {
            errno = saved;
            return -1;
        }
        pid_t pid = wait_for_holder_pid(handle);
        if (other_pid != nullptr)
            *other_pid = pid;
        errno = EEXIST;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    if (!still_named(handle, st)) {
        close(fd);
        return 0;
    }
    // Whatever a former holder left is stale now that the lock is ours.
    if (ftruncate(fd, 0) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    handle->fd = fd;
    handle->held = st;
    return 1;
}

} // namespace

pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid)
{
    auto *handle = static_cast<pidfh *>(malloc(sizeof(pidfh)));
    if (handle == nullptr)
        return nullptr;
    refusal = nullptr;
    handle->folder = -1;
    int locked = open_folder(handle, path) ? 0 : -1;
    while (locked == 0)
        locked = try_lock(handle, mode, other_pid);
    if (locked < 0) {
        int saved = errno;
        if (handle->folder >= 0)
            close(handle->folder);
        free(handle);
        errno = saved;
        return nullptr;
    }
    return handle;
}

int pidfile_write(pidfh *handle)
{
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(handle->fd, 0) != 0)
        return -1;
    return pwrite_all(handle->fd, text, static_cast<size_t>(len), 0);
}

const char *pidfile_refusal()
{
    return refusal;
}

int pidfile_close(pidfh *handle)
{
    if (handle == nullptr)
        return 0;
    int saved = errno;
    close(handle->fd);
    close(handle->folder);
    free(handle);
    errno = saved;
    return 0;
}

int pidfile_remove(pidfh *handle)
{
    if (handle == nullptr)
        return 0;
    int saved = errno;
    int result = 0;
    // Another process may have put its own file at the name since; that one
    // is not ours to delete. Between the look and the removal only someone
    // who may write to the folder itself can change the name, and they could
    // remove the file themselves.
    if (still_named(handle, handle->held))
        result = unlinkat(handle->folder, handle->name, 0);
    close(handle->fd);
    close(handle->folder);
    free(handle);
    errno = saved;
    return result;
}

int pidfile_fileno(const pidfh *handle)
{
    return handle != nullptr ? handle->fd : -1;
}
