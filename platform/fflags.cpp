#include "platform/fflags.h"
#include "platform/keep_errno.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FlagName {
    const char *name;
    unsigned long bits;
    bool clears;
};

// Searched in order; every name that sets a flag has a "no" form that
// clears it, and "dump" is the opposite of "nodump".
constexpr FlagName FLAG_NAMES[] = {
    {"schg", SF_IMMUTABLE, false},       {"noschg", SF_IMMUTABLE, true},
    {"schange", SF_IMMUTABLE, false},    {"noschange", SF_IMMUTABLE, true},
    {"simmutable", SF_IMMUTABLE, false}, {"nosimmutable", SF_IMMUTABLE, true},
    {"uchg", UF_IMMUTABLE, false},       {"nouchg", UF_IMMUTABLE, true},
    {"uchange", UF_IMMUTABLE, false},    {"nouchange", UF_IMMUTABLE, true},
    {"uimmutable", UF_IMMUTABLE, false}, {"nouimmutable", UF_IMMUTABLE, true},
    {"sappnd", SF_APPEND, false},        {"nosappnd", SF_APPEND, true},
    {"sappend", SF_APPEND, false},       {"nosappend", SF_APPEND, true},
    {"uappnd", UF_APPEND, false},        {"nouappnd", UF_APPEND, true},
    {"uappend", UF_APPEND, false},       {"nouappend", UF_APPEND, true},
    {"nodump", UF_NODUMP, false},        {"dump", UF_NODUMP, true},
    {"nonodump", UF_NODUMP, true},
};

constexpr const char *SEPARATORS = ", \t";

const FlagName *find_flag(const char *word, size_t length)
{
    for (const FlagName &flag : FLAG_NAMES)
        if (strlen(flag.name) == length && memcmp(flag.name, word, length) == 0)
            return &flag;
    return nullptr;
}

struct AttrBit {
    unsigned long flags;  // any of these asks for the attribute
    int attr;
    unsigned long shown;  // what reading the attribute reports
};
constexpr AttrBit ATTR_BITS[] = {
    {SF_IMMUTABLE | UF_IMMUTABLE, FS_IMMUTABLE_FL, SF_IMMUTABLE | UF_IMMUTABLE},
    {SF_APPEND | UF_APPEND, FS_APPEND_FL, SF_APPEND | UF_APPEND},
    {UF_NODUMP, FS_NODUMP_FL, UF_NODUMP},
};
constexpr int MAPPED_ATTRS = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

int attrs_of_flags(unsigned long flags)
{
    int attrs = 0;
    for (const AttrBit &bit : ATTR_BITS)
        if ((flags & bit.flags) != 0)
            attrs |= bit.attr;
    return attrs;
}

unsigned long flags_of_attrs(int attrs)
{
    unsigned long flags = 0;
    for (const AttrBit &bit : ATTR_BITS)
        if ((attrs & bit.attr) != 0)
            flags |= bit.shown;
    return flags;
}

bool holds_attributes(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// File systems without attributes answer ENOTTY, those lacking one of them
// EOPNOTSUPP; callers only need to know that the flags cannot be kept.
void unify_unsupported()
{
    if (errno == ENOTTY)
        errno = EOPNOTSUPP;
}

// The kernel reads and writes an int through these requests, whatever the
// declared argument type says.
int read_attrs(int fd, int *attrs)
{
    if (ioctl(fd, FS_IOC_GETFLAGS, attrs) == 0)
        return 0;
    unify_unsupported();
    return -1;
}

int write_attrs(int fd, int attrs)
{
    if (ioctl(fd, FS_IOC_SETFLAGS, &attrs) == 0)
        return 0;
    unify_unsupported();
    return -1;
}

// Opens a file already known to be a regular file or a directory. O_NONBLOCK
// keeps a FIFO swapped in meanwhile from blocking the open; the type is
// checked again on the descriptor. -1 with errno otherwise.
int open_for_attrs(const char *path, int extra)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && holds_attributes(st.st_mode))
        return fd;
    close(fd);
    errno = EOPNOTSUPP;
    return -1;
}

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            close_keep_errno(fd);
    }
};

} // namespace

int strtofflags(char **text, unsigned long *set, unsigned long *clear)
{
    unsigned long to_set = 0, to_clear = 0;
    char *p = *text;
    for (;;) {
        p += strspn(p, SEPARATORS);
        if (*p == '\0')
            break;
        size_t length = strcspn(p, SEPARATORS);
        const FlagName *flag = find_flag(p, length);
        if (flag == nullptr) {
            // The caller names the refused word alone in its message; the
            // text is not cut on success, so it can still be shown whole.
            p[length] = '\0';
            *text = p;
            return 1;
        }
        (flag->clears ? to_clear : to_set) |= flag->bits;
        p += length;
    }
    *set = to_set;
    if (clear != nullptr)
        *clear = to_clear;
    return 0;
}

void join_fflags_words(char *text)
{
    char *to = text;
    const char *p = text;
    for (;;) {
        p += strspn(p, SEPARATORS);
        if (*p == '\0')
            break;
        size_t length = strcspn(p, SEPARATORS);
        if (to != text)
            *to++ = ',';
        memmove(to, p, length);
        to += length;
        p += length;
    }
    *to = '\0';
}

int fchflags(int fd, unsigned long flags)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    // The attribute requests mean something else to device drivers.
    if (!holds_attributes(st.st_mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int attrs = 0;
    if (read_attrs(fd, &attrs) != 0)
        return -1;
    int wanted = (attrs & ~MAPPED_ATTRS) | attrs_of_flags(flags);
    if (wanted == attrs)
        return 0;
    // An immutable file refuses every other change while it stays
    // immutable: drop the attribute with the other changes, then set it.
    if ((attrs & wanted & FS_IMMUTABLE_FL) == 0)
        return write_attrs(fd, wanted);
    if (write_attrs(fd, wanted & ~FS_IMMUTABLE_FL) != 0)
        return -1;
    if (write_attrs(fd, wanted) == 0)
        return 0;
    int saved = errno;
    write_attrs(fd, attrs);
    errno = saved;
    return -1;
}

// Follows symbolic links, as changing a mode by name does. A device or FIFO
// is refused before it is opened.
int chflags(const char *path, unsigned long flags)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    if (!holds_attributes(st.st_mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    Descriptor file{open_for_attrs(path, 0)};
    if (file.fd < 0)
        return -1;
    return fchflags(file.fd, flags);
}

unsigned long file_flags_of_fd(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    return file_flags_of_fd(fd, st);
}

unsigned long file_flags_of_fd(int fd, const struct stat &status)
{
    int attrs = 0;
    if (!holds_attributes(status.st_mode) || read_attrs(fd, &attrs) != 0)
        return 0;
    return flags_of_attrs(attrs);
}

bool read_file_flags(int fd, mode_t mode, unsigned long *flags)
{
    int attrs = 0;
    if (!holds_attributes(mode)) {
        errno = EOPNOTSUPP;
        return false;
    }
    if (read_attrs(fd, &attrs) != 0)
        return false;
    *flags = flags_of_attrs(attrs);
    return true;
}

unsigned long file_flags_of_path(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !holds_attributes(st.st_mode))
        return 0;
    int saved = errno;
    Descriptor file{open_for_attrs(path, O_NOFOLLOW)};
    unsigned long flags = file.fd >= 0 ? file_flags_of_fd(file.fd) : 0;
    errno = saved;
    return flags;
}

bool clear_unchangeable_flags(int fd, unsigned long flags)
{
    if ((flags & UnchangeableFlags) == 0)
        return false;
    int saved = errno;
    fchflags(fd, flags & ~UnchangeableFlags);
    errno = saved;
    return true;
}
