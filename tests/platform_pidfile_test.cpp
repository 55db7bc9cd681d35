/*
 * Takes, writes, closes and removes pidfiles in a fresh temporary directory and checks return
 * values, errno and what is left on disk. Where a second process must own the lock, a forked
 * Holder takes the file first and reports over one pipe, then lives until the test closes the
 * other, so the order of the two opens does not hang on timing. Tests with a Holder then open the
 * same path and look at the pid they are told. The remaining cases cover replaced files, links,
 * odd file types and refusals.
 */
#include "platform/err.h"
#include "platform/pidfile.h"
#include "support/checked_child.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string pid_line(pid_t pid) { return std::to_string(pid) + "\n"; }

// The mask keeps the permission bits with setuid, setgid and sticky and drops the file type: a
// regular file's 0100600 gives 0600.
mode_t mode_of(const std::string &path)
{
    // Zeroed because a failed EXPECT does not return; the mode is then 0 rather than leftover
    // stack data.
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// access follows symbolic links, so a dangling link counts as absent; checks on a link itself use
// lstat.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// When the holder of the pidfile writes its pid into it.
enum class Writes { AtOnce, OnceSomeoneReadItEmpty, Never };

// In the holder: a watch for a process that opens the file only to read it
// and closes it again, as one finding it empty does.
int watch_for_readers(const std::string &path)
{
    int watch = inotify_init1(IN_CLOEXEC);
    // Closing a descriptor that was open for writing does not raise this event, so the pidfile's
    // own writable handle cannot wake the holder.
    if (watch < 0 || inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE) < 0)
        _exit(1);
    return watch;
}

void wait_for_a_reader(int watch)
{
    char events[4096];
    // Blocks until an event is queued, which is the moment a reader has closed the file.
    if (read(watch, events, sizeof events) <= 0)
        _exit(1);
    close(watch);
}

// A forked process that takes the pidfile and then waits for the word to go,
// writing its pid meanwhile as writes says.
struct Holder {
    pid_t pid = -1;
    // Write end of the release pipe, kept by the test; -1 once released, which makes a second
    // release() harmless.
    int go = -1;

    // Returns after the child has reported, so an open that follows in the test meets a lock
    // already held.
    Holder(const std::string &path, Writes writes)
    {
        int ready[2], release[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        // Read before the fork, since getpid() in the child would give the child's own number.
        pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            end_with_parent(parent);
            close(ready[0]);
            // The child's copy of the write end must go, or its read below would never see end of
            // file.
            close(release[1]);
            pid_t other = 0;
            pidfh *handle = pidfile_open(path.c_str(), 0600, &other);
            char c = handle != nullptr ? 'y' : 'n';
            // Watching from before the word that the file is taken.
            int watch = writes == Writes::OnceSomeoneReadItEmpty && handle != nullptr
                            ? watch_for_readers(path)
                            : -1;
            // Sent before the pid is written, so even with AtOnce the test may find the file empty
            // for a moment.
            if (write(ready[1], &c, 1) != 1 || handle == nullptr)
                _exit(1);
            if (watch >= 0)
                wait_for_a_reader(watch);
            if (writes != Writes::Never)
                pidfile_write(handle);
            // Nothing is ever written to this pipe; the read returns 0 when the test closes its
            // end.
            ssize_t ignored = read(release[0], &c, 1);
            (void)ignored;
            _exit(0);
        }
        // With this copy left open, the read below would hang if the child died before reporting.
        close(ready[1]);
        close(release[0]);
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        close(ready[0]);
        go = release[1];
    }
    ~Holder() { release(); }
    // The close must come before the wait, or both processes would wait for each other. Once
    // waitpid returns, the child and its descriptors are gone, and the lock with them.
    void release()
    {
        if (go < 0)
            return;
        close(go);
        go = -1;
        waitpid(pid, nullptr, 0);
    }
};

} // namespace

TEST(Pidfile, CreatesLockedFileWithModeAndWritesOwnPid)
{
    TempDir dir;
    std::string path = dir / "a.pid";
    pid_t other = 12345;
    pidfh *handle = pidfile_open(path.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr) << strerror(errno);
    EXPECT_EQ(mode_of(path), 0600u);
    // Between open and write the file is locked but empty, the state that the later busy cases put
    // a second opener in.
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(pidfile_write(handle), 0);
    EXPECT_EQ(read_file(path), pid_line(getpid()));
    // A command started later must not inherit the lock.
    EXPECT_EQ(fcntl(pidfile_fileno(handle), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(pidfile_remove(handle), 0);
    EXPECT_FALSE(exists(path));
}

TEST(Pidfile, StaleContentOfAnUnlockedFileIsReplaced)
{
    TempDir dir;
    std::string path = dir / "stale.pid";
    // Nobody holds a lock on this file, so its text counts for nothing and is emptied at open,
    // before the new pid is written.
    write_file(path, "999999999\nmore\n", 0600);
    pidfh *handle = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(read_file(path), "");
    pidfile_write(handle);
    EXPECT_EQ(read_file(path), pid_line(getpid()));
    pidfile_close(handle);
    EXPECT_TRUE(exists(path)) << "close keeps the file";
}

TEST(Pidfile, BusyFileGivesEexistWithTheHoldersPid)
{
    TempDir dir;
    std::string path = dir / "busy.pid";
    Holder holder(path, Writes::AtOnce);
    pid_t other = 0;
    // Cleared so that the value checked below must come from this call.
    errno = 0;
    EXPECT_EQ(pidfile_open(path.c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(other, holder.pid);
    EXPECT_EQ(read_file(path), pid_line(holder.pid)) << "the holder's text stays";
}

TEST(Pidfile, BusyFileStillEmptyIsReadOnceTheHolderWrites)
{
    TempDir dir;
    std::string path = dir / "late.pid";
    // The holder writes after someone has read the empty file, so getting its pid proves that the
    // opener looked again.
    Holder holder(path, Writes::OnceSomeoneReadItEmpty);
    pid_t other = 0;
    EXPECT_EQ(pidfile_open(path.c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(other, holder.pid);
}

TEST(Pidfile, BusyFileThatStaysEmptyGivesEexistWithoutPid)
{
    TempDir dir;
    std::string path = dir / "silent.pid";
    Holder holder(path, Writes::Never);
    pid_t other = 0;
    EXPECT_EQ(pidfile_open(path.c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // An unknown holder is reported as -1, which also differs from the 0 set before the call.
    EXPECT_EQ(other, -1);
}

TEST(Pidfile, LockLivesAsLongAsAnyProcessHoldsTheDescriptor)
{
    TempDir dir;
    std::string path = dir / "fork.pid";
    pidfh *handle = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(handle, nullptr);
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        // Without this the child would keep its own pipe open and never see the end of file that
        // lets it exit.
        close(release[1]);
        char c;
        ssize_t ignored = read(release[0], &c, 1);
        (void)ignored;
        _exit(0);
    }
    close(release[0]);
    pidfile_close(handle); // the forked copy keeps the lock, as after detaching
    EXPECT_EQ(pidfile_open(path.c_str(), 0600, nullptr), nullptr);
    EXPECT_EQ(errno, EEXIST);
    close(release[1]);
    // Waiting first makes sure the child's descriptor is closed before the file is taken again.
    waitpid(child, nullptr, 0);
    handle = pidfile_open(path.c_str(), 0600, nullptr);
    EXPECT_NE(handle, nullptr) << "released once the last holder is gone";
    pidfile_remove(handle);
}

TEST(Pidfile, RemoveLeavesAFileThatReplacedOurs)
{
    TempDir dir;
    std::string path = dir / "moved.pid";
    pidfh *handle = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(rename(path.c_str(), (dir / "old.pid").c_str()), 0);
    write_file(path, "someone else\n", 0600);
    // A value set beforehand, so that any errno left behind by the removal's own calls would show.
    errno = EXDEV;
    pidfile_remove(handle);
    EXPECT_EQ(errno, EXDEV) << "errno is kept for the caller's message";
    EXPECT_EQ(read_file(path), "someone else\n");
}

TEST(Pidfile, RelativePathIsRemovedAfterAChangeOfDirectory)
{
    TempDir dir;
    // A change of directory affects the whole process, so it is made in a child.
    EXPECT_EQ(checked_in_child([&] {
                  ASSERT_EQ(chdir(dir.path().c_str()), 0);
                  pidfh *handle = pidfile_open("rel.pid", 0600, nullptr);
                  ASSERT_NE(handle, nullptr);
                  // From here the bare name would mean /rel.pid, so a removal by that name alone
                  // would miss the file.
                  ASSERT_EQ(chdir("/"), 0);
                  pidfile_remove(handle);
              }),
              0);
    EXPECT_FALSE(exists(dir / "rel.pid"));
}

TEST(Pidfile, OpenFailureKeepsTheSystemsErrno)
{
    TempDir dir;
    pid_t other = 7;
    errno = 0;
    EXPECT_EQ(pidfile_open((dir / "missing/x.pid").c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, ENOENT);
    write_file(dir / "file", "");
    EXPECT_EQ(pidfile_open((dir / "file/x.pid").c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(Pidfile, OnlyARegularFileAtTheNameItselfIsTaken)
{
    TempDir dir;
    std::string secret = dir / "secret";
    write_file(secret, "keep\n", 0600);
    // A relative target is resolved from the link's own folder, so this one reaches the secret
    // file beside it.
    ASSERT_EQ(symlink("secret", (dir / "to-file.pid").c_str()), 0);
    // An open that creates files and follows links would make the missing target; its absence is
    // checked below.
    ASSERT_EQ(symlink("created-through-link", (dir / "dangling.pid").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.pid").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "dir.pid").c_str(), 0700), 0);
    struct Case {
        const char *name;
        int error;
    };
    const Case cases[] = {
        {"to-file.pid", ELOOP}, {"dangling.pid", ELOOP}, {"fifo.pid", EFTYPE}, {"dir.pid", EFTYPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t other = 7;
        errno = 0;
        // A FIFO without a reader would hold an ordinary open for good.
        EXPECT_EQ(pidfile_open((dir / c.name).c_str(), 0600, &other), nullptr);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(read_file(secret), "keep\n") << "neither emptied nor written";
    EXPECT_FALSE(exists(dir / "created-through-link"));
    struct stat st;
    ASSERT_EQ(lstat((dir / "to-file.pid").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself is left as it was";
}

// The reason belongs to the refusal alone: a later failure of another kind
// must not be explained by it.
TEST(Pidfile, ARefusalGivesEpermAndItsReasonOnlyForThatOpen)
{
    TempDir dir;
    std::string path = dir / "open.pid";
    write_file(path, "1\n", 0600);
    // chmod is not filtered by the umask, unlike a mode given at creation, so the group's write
    // bit is surely set.
    ASSERT_EQ(chmod(path.c_str(), 0620), 0);
    errno = 0;
    EXPECT_EQ(pidfile_open(path.c_str(), 0600, nullptr), nullptr);
    EXPECT_EQ(errno, EPERM);
    ASSERT_NE(pidfile_refusal(), nullptr);
    EXPECT_STREQ(pidfile_refusal(), "writable by others than its owner");
    EXPECT_EQ(read_file(path), "1\n") << "emptied";
    // Fails for an unrelated reason, after which the earlier refusal text must be gone.
    EXPECT_EQ(pidfile_open((dir / "missing/x.pid").c_str(), 0600, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pidfile_refusal(), nullptr);
}
