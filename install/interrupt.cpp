// What the run made, taken back when a fatal error or a catchable signal
// ends the program: a killed or failed build must not leave a full-size
// temporary file, half a new target, the strip program's private folder or
// an old target without its flags behind.
#include "install/interrupt.h"
#include "install/end_status.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"
#include "platform/same_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

// Read by the handler; changed only while a hold is in force, so the
// handler never sees a file that exists untracked or one already renamed.
volatile int tracked_directory = AT_FDCWD;
const char *volatile tracked_name = nullptr;
// The descriptor the run holds on the tracked file, or -1. It is closed
// before the file's name goes: on a file system that keeps an open file's
// data under a hidden name when its last name is removed (FUSE without
// hard_remove), removing it while open would leave that name behind.
volatile int tracked_fd = -1;
volatile int private_parent = AT_FDCWD;
const char *volatile private_name = nullptr;
volatile int private_fd = -1;
// The private folder's name as messages give it.
const char *volatile private_path = nullptr;
volatile int flags_fd = -1;
volatile unsigned long cleared_flags = 0;
// A hold never touches the signal mask (it comes at least twice per file):
// while hold_depth is above 0 the handler only notes its signal here and
// returns, and the release that ends the outermost hold acts on it, with
// the record whole again. The invariant: a step that makes, renames or
// removes what the record names, and the change of the record that goes
// with it, both happen with hold_depth above 0, and the handler reads the
// record only with hold_depth at 0, so it always sees a record that
// matches the files. (Letting go of the installed file, which no step
// follows, is a store the handler may meet at any point: see
// track_written_file.)
// A signal that interrupts a call inside the hold (EINTR on a slow file
// system) ends the program at the release, before any failure of that call
// is reported. A mask the caller set stays as it was.
volatile sig_atomic_t hold_depth = 0;
volatile sig_atomic_t deferred_signal = 0;

// The layout the kernel fills for getdents64.
struct LinuxDirent {
    unsigned long long inode;
    long long offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

bool is_dot_or_dot_dot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The folder can only be removed by name: the name must still lead to the
// folder emptied, not to one someone has put there since (errno 0 then).
bool still_at_name(int parent, const char *name, int fd)
{
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) != 0 || fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (same_file(held, named))
        return true;
    errno = 0;
    return false;
}

// Folders inside the private folder are emptied this deep at most; the
// strip program has no reason to make any.
constexpr int DEEPEST_DIRECTORY = 8;
// The folder is read again after each pass that removed something, at most
// this often: a removal can succeed without the entry going (a file system
// that renames an open file to a hidden name instead), and a folder that
// refills as fast as it is emptied must not hold the run forever.
constexpr int EMPTYING_PASSES = 64;

// Only async-signal-safe calls: the handler uses it too. Whatever the strip
// program left in the folder goes with it, its own folders included. True
// when the folder is gone.
bool empty_and_remove(int parent, const char *name, int fd, int depth = 0)
{
    alignas(8) char buffer[4096];
    for (int pass = 0; pass < EMPTYING_PASSES; pass++) {
        lseek(fd, 0, SEEK_SET);
        long count = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        bool removed = false;
        for (long at = 0; at < count;) {
            auto *entry = reinterpret_cast<LinuxDirent *>(buffer + at);
            at += entry->length;
            if (is_dot_or_dot_dot(entry->name))
                continue;
            if (unlinkat(fd, entry->name, 0) == 0) {
                removed = true;
            } else if (errno == EISDIR && depth < DEEPEST_DIRECTORY) {
                int inner = openat(fd, entry->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner >= 0) {
                    removed = empty_and_remove(fd, entry->name, inner, depth + 1);
                    close(inner);
                }
            }
        }
        if (!removed)
            break;
    }
    return still_at_name(parent, name, fd) && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Only async-signal-safe calls: the handler uses it too.
void report_directory_left(const char *path)
{
    const char *parts[] = {program_name(), ": ", path, ": private folder not removed\n"};
    for (const char *part : parts)
        if (part != nullptr && write(STDERR_FILENO, part, strlen(part)) < 0)
            return;
}

// Only async-signal-safe calls: the handler uses it too.
void take_back()
{
    int saved = errno;
    if (tracked_fd >= 0)
        close(tracked_fd);
    tracked_fd = -1;
    if (const char *name = tracked_name)
        unlinkat(tracked_directory, name, 0);
    if (const char *name = private_name; name != nullptr &&
                                         !empty_and_remove(private_parent, name, private_fd))
        report_directory_left(private_path != nullptr ? private_path : name);
    if (flags_fd >= 0)
        fchflags(flags_fd, cleared_flags);
    tracked_name = nullptr;
    private_name = nullptr;
    flags_fd = -1;
    errno = saved;
}

void remove_and_die(int sig)
{
    if (hold_depth > 0) {
        deferred_signal = sig;
        return;
    }
    take_back();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The err family's last step: the message is out, the process ends next.
void take_back_before_exit()
{
    hold_interrupts();
    take_back();
}

} // namespace

void arm_interrupt_cleanup()
{
    signal(SIGXFSZ, SIG_IGN);
    set_fatal_cleanup(take_back_before_exit);
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    sigemptyset(&action.sa_mask);
    for (int sig : ENDING_SIGNALS) {
        struct sigaction old;
        sigaction(sig, &action, &old);
        // A signal the caller ignores (nohup, a closed pipe it expects)
        // stays ignored.
        if (old.sa_handler == SIG_IGN)
            sigaction(sig, &old, nullptr);
    }
}

// Holds nest; the compiler may move no change of the record out of one.
void hold_interrupts()
{
    hold_depth = hold_depth + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// A signal that came during the hold ends the program now, as it would
// have had it arrived here; otherwise errno is left for the caller's
// message.
void release_interrupts()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    hold_depth = hold_depth - 1;
    if (hold_depth == 0 && deferred_signal != 0)
        remove_and_die(deferred_signal);
}

// The handler may run between these stores (the installed file is let go
// of without a hold): it must never find a name paired with a folder that
// is not its own, which could name another file of the same name.
void track_written_file(int directoryFd, const char *name, int fd)
{
    tracked_name = nullptr;
    tracked_fd = -1;
    tracked_directory = directoryFd;
    tracked_fd = name != nullptr ? fd : -1;
    tracked_name = name;
}

void track_written_descriptor(int fd)
{
    hold_interrupts();
    if (tracked_name != nullptr)
        tracked_fd = fd;
    release_interrupts();
}

void close_written_file(int fd)
{
    hold_interrupts();
    if (tracked_fd == fd)
        tracked_fd = -1;
    close(fd);
    release_interrupts();
}

void track_private_directory(int parentFd, const char *name, int fd)
{
    private_parent = parentFd;
    private_fd = fd;
    private_path = nullptr;
    private_name = fd >= 0 ? name : nullptr;
}

void name_private_directory(const char *path)
{
    private_path = path;
}

// Once the target is published a folder left behind no longer undoes the
// install, but it is still the run's leftover: the warning names it, and
// the run ends with a failure.
void remove_private_directory()
{
    hold_interrupts();
    if (const char *name = private_name) {
        int fd = private_fd;
        const char *path = private_path != nullptr ? private_path : name;
        bool removed = empty_and_remove(private_parent, name, fd);
        // A signal that came meanwhile may have interrupted the removal:
        // that is no failure to report, and the folder stays in the record
        // for the end the signal brings at the release to remove.
        if (!removed && deferred_signal != 0) {
            release_interrupts();
            return;
        }
        if (!removed) {
            if (errno != 0)
                warn("%s: private folder not removed", path);
            else
                warnx("%s: private folder not removed: another folder is at its name", path);
            fail_at_end(EX_OSERR);
        }
        track_private_directory(AT_FDCWD, nullptr, -1);
        close(fd);
    }
    release_interrupts();
}

void track_cleared_flags(int fd, unsigned long flags)
{
    hold_interrupts();
    forget_cleared_flags();
    cleared_flags = flags;
    flags_fd = fd;
    release_interrupts();
}

// Only this flow sets flags_fd (the handler clears it and ends the
// process), so when nothing was cleared, as for most files, there is
// nothing to hold the signals for.
void forget_cleared_flags()
{
    if (flags_fd < 0)
        return;
    hold_interrupts();
    int fd = flags_fd;
    flags_fd = -1;
    if (fd >= 0)
        close(fd);
    release_interrupts();
}
