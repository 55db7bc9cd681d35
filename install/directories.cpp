// install -d: the path is walked by descriptors, one component at a time,
// and the last directory gets its owner, group, mode and flags through its
// own descriptor, so a name swapped while the walk runs cannot carry root's
// changes to some other file.
#include "install/directories.h"
#include "install/end_status.h"
#include "install/install.h"
#include "install/metalog.h"
#include "install/walk.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether this run made the last directory of the path, which then has no
// mode but the one asked for to fall back on.
bool made_last = false;

// The folder a path names, read by its text alone: '.', empty names and
// '..' resolved against the names before them. It decides which folder the
// walk makes is the operand's last one when the operand climbs with '..'
// ("a/b/.." ends at a); the text of a link on the way is not seen, but a
// link in a folder the run has just made can only be root's or the
// installing user's own.
struct LexicalFolder {
    char *text = nullptr; // the resolved names, each followed by '/'
    size_t length = 0;
    size_t read = 0; // how much of the path is resolved
};

LexicalFolder lexical_prefix;
LexicalFolder lexical_whole;

// Resolves path up to upTo (the end of a component), from where the last
// call left off.
void resolve_up_to(LexicalFolder &f, const char *path, size_t upTo)
{
    size_t root = path[0] == '/' ? 1 : 0;
    while (f.read < upTo) {
        size_t end = f.read;
        while (end < upTo && path[end] != '/')
            end++;
        std::string_view name(path + f.read, end - f.read);
        f.read = end < upTo ? end + 1 : end;
        if (name.empty() || name == ".")
            continue;
        if (name == ".." && f.length > root) {
            size_t cut = std::string_view(f.text, f.length - 1).rfind('/');
            size_t start = cut == std::string_view::npos ? 0 : cut + 1;
            if (std::string_view(f.text + start, f.length - start) != "../") {
                f.length = start;
                continue;
            }
        } else if (name == ".." && root == 1) {
            continue; // the parent of "/" is "/"
        }
        memcpy(f.text + f.length, name.data(), name.size());
        f.length += name.size();
        f.text[f.length++] = '/';
    }
}

// Whether the folder named by the first prefixLength bytes of the operand is
// the one the whole operand names. Without '..' that is its last component
// (trailing separators do not make it any less the last one).
bool is_last(const char *path, size_t prefixLength)
{
    if (lexical_whole.text == nullptr)
        return path[prefixLength + strspn(path + prefixLength, "/")] == '\0';
    resolve_up_to(lexical_prefix, path, prefixLength);
    return std::string_view(lexical_prefix.text, lexical_prefix.length) ==
           std::string_view(lexical_whole.text, lexical_whole.length);
}

// The last directory is made closed, and opened to its mode only once its
// owner and group are set; one that keeps the mode it was made with (-U,
// and every folder on the way) gets it at once.
mode_t mode_to_make(const char *path, size_t prefixLength)
{
    bool opened_later = !install_options.unprivileged && is_last(path, prefixLength);
    return opened_later ? 0700 : 0755;
}

void report_made(const char *path, size_t prefixLength)
{
    if (install_options.verbose)
        printf("install: mkdir %.*s\n", static_cast<int>(prefixLength), path);
    if (is_last(path, prefixLength))
        made_last = true;
}

constexpr FolderMaking MAKING = {mode_to_make, report_made};

// Only an operand that climbs needs its text resolved.
void start_operand(const char *path)
{
    made_last = false;
    lexical_whole = {};
    lexical_prefix = {};
    size_t length = strlen(path);
    if (!has_dot_dot(path, length))
        return;
    lexical_whole.text = static_cast<char *>(malloc(length + 2));
    lexical_prefix.text = static_cast<char *>(malloc(length + 2));
    if (lexical_whole.text == nullptr || lexical_prefix.text == nullptr)
        errx(EX_OSERR, "%s", strerror(ENOMEM));
    if (path[0] == '/') {
        lexical_whole.text[0] = lexical_prefix.text[0] = '/';
        lexical_whole.length = lexical_prefix.length = 1;
    }
    resolve_up_to(lexical_whole, path, length);
}

void end_operand()
{
    free(lexical_whole.text);
    free(lexical_prefix.text);
    lexical_whole = {};
    lexical_prefix = {};
}

// Every missing folder on the way is made; the first component that cannot
// be walked ends the run, named by the operand up to it.
int walk_operand(const char *path)
{
    WalkResult walked = walk_to_folder(path, strlen(path), &MAKING);
    int prefix = static_cast<int>(walked.prefixLength);
    errno = walked.error;
    switch (walked.failure) {
    case WalkFailure::None:
        return walked.fd;
    case WalkFailure::NotFolder:
        errx(EX_OSERR, "%.*s exists but is not a directory", prefix, path);
    case WalkFailure::Examine:
        err(EX_OSERR, "stat %.*s", prefix, path);
    case WalkFailure::Make:
        err(EX_OSERR, "mkdir %.*s", prefix, path);
    case WalkFailure::UntrustedLink:
        refuse_untrusted_link(path, walked.prefixLength);
    }
    return -1;
}

// The last directory as the walk left it (opened for its path only), and a
// descriptor that can change its mode and flags. A caller who may not read
// its own directory has only the first: the mode then goes by the
// descriptor's name in /proc, which leads to no other file.
struct LastDirectory {
    int pathFd;
    int fd;
    int openErrno;
};

int change_mode(const LastDirectory &last, mode_t mode)
{
    if (last.fd >= 0)
        return fchmod(last.fd, mode);
    char name[32];
    snprintf(name, sizeof name, "/proc/self/fd/%d", last.pathFd);
    return chmod(name, mode);
}

int change_flags(const LastDirectory &last, unsigned long flags)
{
    if (last.fd >= 0)
        return fchflags(last.fd, flags);
    errno = last.openErrno;
    return -1;
}

// Immutable and append-only would refuse the owner and mode; they go now,
// and the flags asked for are set after them.
void clear_flags_of_last(const LastDirectory &last)
{
    if (last.fd >= 0)
        clear_unchangeable_flags(last.fd, file_flags_of_fd(last.fd));
}

// Flags as a file gets them: a file system without them is warned about,
// any other refusal ends the run.
void set_flags(const LastDirectory &last, const char *path, unsigned long flags)
{
    if (change_flags(last, flags) == 0)
        return;
    if (errno != EOPNOTSUPP)
        err(EX_OSERR, "%s: chflags", path);
    warn("%s: chflags", path);
}

// A folder made here without its owner, group or mode is a failed install
// (status 71 at the end), and one whose owner or group could not be set is
// left as closed as it was made: its mode was meant for them. A folder that
// was there keeps what it had, and only the warnings say so.
void apply_owner_mode_and_flags(int fd, const char *path)
{
    const InstallOptions &o = install_options;
    LastDirectory last = {fd, openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), errno};
    bool setFlags = o.fileFlagsSet;
    if (setFlags)
        clear_flags_of_last(last);
    bool owned = true;
    if ((o.uid != UINT32_MAX || o.gid != UINT32_MAX) &&
        fchownat(fd, "", o.uid, o.gid, AT_EMPTY_PATH) < 0) {
        warn("chown %u:%u %s", o.uid, o.gid, path);
        owned = false;
    }
    if (made_last && !owned)
        fail_at_end(EX_OSERR);
    else if (change_mode(last, o.mode) < 0) {
        warn("chmod %o %s", static_cast<unsigned>(o.mode), path);
        if (made_last)
            fail_at_end(EX_OSERR);
    }
    if (setFlags)
        set_flags(last, path, o.fileFlags);
    if (last.fd >= 0)
        close(last.fd);
}

} // namespace

void create_directory_path(const char *path)
{
    start_operand(path);
    int fd = walk_operand(path);
    end_operand();
    if (!install_options.unprivileged)
        apply_owner_mode_and_flags(fd, path);
    close(fd);
    write_metalog_entry(metalog_entry_of_options(path, MetalogKind::Dir));
}
