/*
 * Mounts one file system per object and takes it down again in the destructor. The constructor
 * never throws on a failed mount: it leaves a reason in why_ and mounted_ false, and the
 * destructor still runs to clear up whatever was begun. Tmpfs is mounted by a direct system call,
 * ext4 through mkfs.ext4 and mount, and bindfs by a forked child whose pid is kept for the
 * teardown. All objects of a process share the one namespace attempt.
 */
#include "support/scratch_mount.h"
#include "support/mount_namespace.h"
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The first of the places a Debian system keeps a program, or "".
std::string program_at(const char *name)
{
    for (const char *folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string path = std::string(folder) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// The test process's mounts live in a namespace of its own where one can be
// made: a test that is killed before it unmounts leaves none of them behind
// in the host's tree.
void mount_privately()
{
    static bool tried = false;
    if (!tried)
        enter_private_mount_namespace();
    // Set whether or not the attempt worked, so later mounts never unshare a second time.
    tried = true;
}

bool is_mount_point(const std::string &path)
{
    struct stat inner;
    struct stat outer;
    // At the root of a mount, ".." leads to the folder holding it, which is on another device; in
    // a plain folder both numbers agree.
    return stat(path.c_str(), &inner) == 0 && stat((path + "/..").c_str(), &outer) == 0 &&
           inner.st_dev != outer.st_dev;
}

} // namespace

const char *mount_kind_name(MountKind kind)
{
    // Indexed by the enum's value, so the order must follow MountKind: Bindfs is 2, the third
    // name.
    constexpr const char *NAMES[] = {"tmpfs", "ext4 on a loop device", "bindfs (FUSE)"};
    return NAMES[static_cast<int>(kind)];
}

ScratchMount::ScratchMount(MountKind kind, const std::string &at, size_t bytes,
                           const std::string &back)
    : path_(at)
{
    if (geteuid() != 0) {
        why_ = "mounting needs root";
        return;
    }
    mount_privately();
    // An existing folder is an error here, so at must be a new name in a folder that exists.
    if (mkdir(at.c_str(), 0755) != 0) {
        why_ = "mkdir " + at + ": " + strerror(errno);
        return;
    }
    bool done = kind == MountKind::Tmpfs      ? mount_tmpfs(bytes)
                : kind == MountKind::Ext4Loop ? mount_ext4(bytes)
                                              : mount_bindfs(back);
    mounted_ = done;
    if (!done && why_.empty())
        why_ = std::string("cannot mount ") + mount_kind_name(kind);
}

bool ScratchMount::mount_tmpfs(size_t bytes)
{
    std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0)
        return true;
    why_ = std::string("mount tmpfs: ") + strerror(errno);
    return false;
}

bool ScratchMount::mount_ext4(size_t bytes)
{
    std::string mkfs = program_at("mkfs.ext4");
    std::string mounter = program_at("mount");
    if (mkfs.empty() || mounter.empty()) {
        why_ = "no mkfs.ext4 or mount program";
        return false;
    }
    std::string image = path_ + ".img";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    if (fd >= 0)
        close(fd);
    if (!sized) {
        why_ = "image " + image + ": " + strerror(errno);
        return false;
    }
    RunResult made = run_program({mkfs, "-q", "-F", image});
    // A failed mkfs stands in for the mount's result, so the one check below covers both and
    // reports the right error text.
    RunResult mounted = made.status == 0
                            ? run_program({mounter, "-o", "loop", image, path_})
                            : made;
    if (mounted.status == 0)
        return true;
    why_ = "ext4 loop mount failed: " + mounted.err;
    return false;
}

bool ScratchMount::mount_bindfs(const std::string &back)
{
    std::string bindfs = program_at("bindfs");
    if (bindfs.empty() || access("/dev/fuse", R_OK | W_OK) != 0) {
        why_ = bindfs.empty() ? "no bindfs program" : "no /dev/fuse";
        return false;
    }
    // In the foreground, as a child of the test: it ends when the mount
    // goes, and with the test if the test is killed.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(parent);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(bindfs.c_str(), bindfs.c_str(), "-f", back.c_str(), path_.c_str(), nullptr);
        // _exit keeps the forked copy from running the test program's exit handlers.
        _exit(127);
    }
    if (pid < 0) {
        why_ = std::string("fork: ") + strerror(errno);
        return false;
    }
    // Kept before the outcome is known, so a bindfs still running without a mount is also ended by
    // the destructor.
    fuseDaemon_ = pid;
    int status = 0;
    bool up = wait_until([&] {
        return is_mount_point(path_) || waitpid(pid, &status, WNOHANG) == pid;
    });
    // The wait also ends when bindfs exits early, so the mount itself is checked again.
    if (up && is_mount_point(path_))
        return true;
    why_ = "bindfs did not mount " + path_;
    return false;
}

ScratchMount::~ScratchMount()
{
    // A plain unmount fails while something still uses the mount; the lazy one then takes it out
    // of the tree at once.
    if (mounted_ && umount2(path_.c_str(), 0) != 0)
        umount2(path_.c_str(), MNT_DETACH);
    // This has to follow the unmount, which is what makes bindfs end; SIGKILL comes only after
    // wait_until's default 10 seconds.
    if (fuseDaemon_ > 0) {
        int status;
        if (!wait_until([&] { return waitpid(fuseDaemon_, &status, WNOHANG) == fuseDaemon_; })) {
            kill(fuseDaemon_, SIGKILL);
            waitpid(fuseDaemon_, &status, 0);
        }
    }
    unlink((path_ + ".img").c_str());
}

bool fill_file_system(const std::string &folder)
{
    std::string path = folder + "/fill";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    static char block[65536];
    memset(block, 'f', sizeof block);
    ssize_t n;
    while ((n = write(fd, block, sizeof block)) > 0) {
    }
    // Decided before fsync and close, which may change errno.
    bool full = n < 0 && errno == ENOSPC;
    // The last bytes a short write took.
    while (full && write(fd, block, 1) == 1) {
    }
    fsync(fd);
    close(fd);
    return full;
}
