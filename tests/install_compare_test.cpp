// Comparing with the target: compare_file_contents in this process (which
// files are read, by which path, what the digest slot gets), and -C and -p
// through the built program (what a kept target keeps and what it gets).
#include "install/install.h"
#include "install/compare.h"
#include "install/digest.h"
#include "support/in_child.h"
#include "support/installed.h"
#include "support/installer.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int open_file(const std::string &path, const std::string &contents)
{
    write_file(path, contents);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    return fd;
}

// The digest kind for one test, put back afterwards.
struct DigestKindInForce {
    DigestKind before = install_options.digestKind;
    explicit DigestKindInForce(DigestKind kind) { install_options.digestKind = kind; }
    ~DigestKindInForce() { install_options.digestKind = before; }
};

// The bytes this process has had from read and pread since it was made,
// by the kernel's count in /proc/self/io (its own reading of that file
// taken out).
class BytesRead {
public:
    static bool countable() { return access("/proc/self/io", R_OK) == 0; }
    BytesRead() { start = counted(&own); }
    uint64_t since()
    {
        size_t unused;
        return counted(&unused) - start - own;
    }

private:
    uint64_t start;
    size_t own = 0;
    static uint64_t counted(size_t *ownBytes)
    {
        char text[512];
        int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0)
            close(fd);
        EXPECT_GT(n, 0) << "/proc/self/io: " << strerror(errno);
        text[n > 0 ? n : 0] = '\0';
        *ownBytes = n > 0 ? static_cast<size_t>(n) : 0;
        const char *field = strstr(text, "rchar: ");
        return field != nullptr ? strtoull(field + 7, nullptr, 10) : 0;
    }
};

constexpr char EMPTY_SHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

} // namespace

TEST(CompareFileContents, SizesAroundEachLimit)
{
    // The bytes this process reads show the way: each file read once, or
    // both mapped and none read. Neither way moves the descriptors.
    struct Case {
        size_t size;
        bool mapped;
    } const cases[] = {
        {0, false},       {1, false},       {65536, false},   {65537, false},
        {262144, false},  {262145, true},   {8388607, true},  {8388608, false},
        {16777216, false},
    };
    if (!BytesRead::countable())
        GTEST_SKIP() << "no /proc/self/io to count the bytes read";
    DigestKindInForce none(DigestKind::None);
    for (const auto &c : cases) {
        TempDir dir;
        std::string contents = pattern(c.size, static_cast<unsigned>(c.size));
        int from = open_file(dir / "from", contents);
        int to = open_file(dir / "to", contents);
        lseek(from, 3, SEEK_SET);
        lseek(to, 3, SEEK_SET);
        BytesRead read;
        EXPECT_EQ(compare_file_contents(from, c.size, to, c.size, nullptr), 0) << c.size;
        EXPECT_EQ(read.since(), c.mapped ? 0 : 2 * c.size) << c.size;
        EXPECT_EQ(lseek(from, 0, SEEK_CUR), 3) << c.size;
        EXPECT_EQ(lseek(to, 0, SEEK_CUR), 3) << c.size;
        if (c.size > 0) {
            // The last byte is the one a chunked or mapped loop would miss.
            std::string changed = contents;
            changed.back() = static_cast<char>(changed.back() ^ 1);
            int other = open_file(dir / "other", changed);
            EXPECT_NE(compare_file_contents(from, c.size, other, c.size, nullptr), 0) << c.size;
            close(other);
        }
        close(from);
        close(to);
    }
}

TEST(CompareFileContents, ReadingStopsAtTheFirstDifferentChunk)
{
    if (!BytesRead::countable())
        GTEST_SKIP() << "no /proc/self/io to count the bytes read";
    DigestKindInForce none(DigestKind::None);
    TempDir dir;
    std::string contents = pattern(4 * 65536, 3); // below the mapping window
    std::string changed = contents;
    changed[65536 + 10] = static_cast<char>(changed[65536 + 10] ^ 1);
    int from = open_file(dir / "from", contents);
    int to = open_file(dir / "to", changed);
    BytesRead read;
    EXPECT_NE(compare_file_contents(from, contents.size(), to, contents.size(), nullptr), 0);
    EXPECT_EQ(read.since(), 4u * 65536);
    close(from);
    close(to);
}

TEST(CompareFileContents, LargerOrUnequalFilesAreNeverRead)
{
    // Pipes hold what a read would take away.
    DigestKindInForce sha256(DigestKind::Sha256);
    struct Case {
        uint64_t fromSize;
        uint64_t toSize;
    } const cases[] = {{5, 6}, {6, 5}, {0, 1}, {16777217, 16777217}};
    for (const auto &c : cases) {
        int from[2], to[2];
        ASSERT_EQ(pipe(from), 0);
        ASSERT_EQ(pipe(to), 0);
        ASSERT_EQ(write(from[1], "abcde", 5), 5);
        ASSERT_EQ(write(to[1], "abcde", 5), 5);
        char *digest = nullptr;
        EXPECT_NE(compare_file_contents(from[0], c.fromSize, to[0], c.toSize, &digest), 0);
        EXPECT_EQ(digest, nullptr);
        int left = 0;
        EXPECT_EQ(ioctl(from[0], FIONREAD, &left), 0);
        EXPECT_EQ(left, 5) << c.fromSize << " " << c.toSize;
        EXPECT_EQ(ioctl(to[0], FIONREAD, &left), 0);
        EXPECT_EQ(left, 5);
        for (int fd : {from[0], from[1], to[0], to[1]})
            close(fd);
    }
}

TEST(CompareFileContents, FailedOrShortReadsMeanDifferent)
{
    // Either file holding fewer or more bytes than the sizes promise (one
    // that changed since it was examined), a file that cannot be read, or
    // one that cannot be read by offset.
    TempDir dir;
    std::string contents = pattern(70000, 1);
    int from = open_file(dir / "from", contents);
    for (size_t held : {size_t(0), size_t(50), size_t(69999), size_t(70001)}) {
        std::string other = contents.substr(0, held);
        if (held > contents.size())
            other = contents + "x";
        int shorter = open_file(dir / "other", other);
        EXPECT_NE(compare_file_contents(from, 70000, shorter, 70000, nullptr), 0) << held;
        EXPECT_NE(compare_file_contents(shorter, 70000, from, 70000, nullptr), 0) << held;
        close(shorter);
    }
    int writeOnly = open((dir / "from").c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_NE(compare_file_contents(writeOnly, 70000, from, 70000, nullptr), 0);
    EXPECT_NE(compare_file_contents(from, 70000, writeOnly, 70000, nullptr), 0);
    close(writeOnly);
    int to[2];
    ASSERT_EQ(pipe(to), 0);
    ASSERT_EQ(write(to[1], contents.data(), 50), 50);
    close(to[1]);
    EXPECT_NE(compare_file_contents(from, 50, to[0], 50, nullptr), 0);
    close(to[0]);
    close(from);
}

TEST(CompareFileContents, DigestOnlyOfIdenticalFilesIntoAnEmptySlot)
{
    // By reading and by mapping; empty input has a digest too.
    for (size_t size : {size_t(0), size_t(3), size_t(300000)}) {
        TempDir dir;
        std::string contents = pattern(size, 7);
        int from = open_file(dir / "from", contents);
        int same = open_file(dir / "same", contents);
        std::string changed = contents + "x";
        changed.erase(0, 1);
        int other = open_file(dir / "other", changed);
        {
            DigestKindInForce sha256(DigestKind::Sha256);
            char *digest = nullptr;
            ASSERT_EQ(compare_file_contents(from, size, same, size, &digest), 0);
            ASSERT_NE(digest, nullptr);
            EXPECT_EQ(std::string(digest), sha256_of(dir / "from")) << size;
            // A text already in the slot is neither replaced nor released.
            char *held = digest;
            EXPECT_EQ(compare_file_contents(from, size, same, size, &digest), 0);
            EXPECT_EQ(digest, held);
            free(digest);
            if (size > 0) {
                digest = nullptr;
                EXPECT_NE(compare_file_contents(from, size, other, size, &digest), 0);
                EXPECT_EQ(digest, nullptr);
            }
        }
        DigestKindInForce none(DigestKind::None);
        char *digest = nullptr;
        EXPECT_EQ(compare_file_contents(from, size, same, size, &digest), 0);
        EXPECT_EQ(digest, nullptr);
        for (int fd : {from, same, other})
            close(fd);
    }
    EXPECT_EQ(sha256_of("/dev/null"), EMPTY_SHA256);
}

namespace {

const struct timespec OLD_TIMES[2] = {{1500000000, 123}, {1600000000, 456}};

void age(const std::string &path)
{
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), OLD_TIMES, 0), 0) << path;
}

bool kept_with_old_times(const struct stat &st, ino_t inode)
{
    return st.st_ino == inode && st.st_mtim.tv_sec == OLD_TIMES[1].tv_sec &&
           st.st_mtim.tv_nsec == OLD_TIMES[1].tv_nsec;
}

} // namespace

TEST(InstallCompare, IdenticalTargetKeepsInodeTimesAndOtherNames)
{
    // No rename, no backup, no verbose line, no times (not even with -p);
    // the mode, and as root owner and group, are brought in line.
    const std::vector<std::string> forms[] = {{"-C"}, {"-p"}, {"-C", "-S"}, {"-p", "-b"},
                                              {"-C", "-b", "-S"}};
    for (const auto &form : forms) {
        TempDir dir;
        std::string contents = pattern(1000, 3);
        write_file(dir / "src", contents);
        write_file(dir / "target", contents, 0600);
        ASSERT_EQ(link((dir / "target").c_str(), (dir / "other").c_str()), 0);
        age(dir / "target");
        ino_t inode = status_of(dir / "target").st_ino;
        std::vector<std::string> args = form;
        args.insert(args.end(), {"-v", "-m", "0644"});
        if (running_as_root())
            args.insert(args.end(), {"-o", "daemon", "-g", "bin"});
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install(dir, args);
        ASSERT_EQ(r.status, 0) << form[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << form[0];
        struct stat st = status_of(dir / "target");
        EXPECT_TRUE(kept_with_old_times(st, inode)) << form[0];
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(status_of(dir / "other").st_ino, inode);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        if (running_as_root()) {
            EXPECT_EQ(st.st_uid, getpwnam("daemon")->pw_uid);
            EXPECT_EQ(st.st_gid, getgrnam("bin")->gr_gid);
        }
        EXPECT_FALSE(exists(dir / "target.old")) << form[0];
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(InstallCompare, KeptTargetWithTheAttributesAskedForIsNotChanged)
{
    // A kept target that already has the owner, group and mode asked for
    // gets no change of owner and no change of mode: the faults stop the
    // installer at its first change of owner, or fail every change of mode.
    // One whose mode differs still gets it, and when that fails the run
    // ends with the message and the kept target stays.
    struct Case {
        const char *fault;
        const char *mode;
        int status;
        const char *err;
    } const cases[] = {
        {"stop-at-chown", "0640", 0, ""},
        {"fail-chmod", "0640", 0, ""},
        {"fail-chmod", "0644", 71, "install: target: chmod: Operation not permitted\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " -m " + c.mode);
        TempDir dir;
        std::string contents = pattern(3000, 5);
        write_file(dir / "src", contents);
        write_file(dir / "target", contents, 0640);
        age(dir / "target");
        ino_t inode = status_of(dir / "target").st_ino;
        std::vector<std::string> args = {"-C", "-o", std::to_string(getuid()), "-g",
                                         std::to_string(getgid()), "-m", c.mode, "src", "target"};
        int status = -1;
        RunResult r;
        if (strcmp(c.fault, "stop-at-chown") == 0) {
            pid_t stopped = start_install_stopped(dir.path(), args, c.fault, {}, {}, {}, &status);
            if (stopped > 0)
                continue_to_end(stopped);
            ASSERT_EQ(stopped, -1) << "the kept target's owner was set again";
            ASSERT_TRUE(WIFEXITED(status));
            r.status = WEXITSTATUS(status);
        } else {
            r = run_install(dir, args, preload(c.fault));
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.status, c.status);
        struct stat st = status_of(dir / "target");
        EXPECT_TRUE(kept_with_old_times(st, inode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_TRUE(read_file(dir / "target") == contents);
    }
}

TEST(InstallCompare, ImmutableTargets)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    // An identical one has its flags cleared for the change of mode and
    // then set as for a new file: the source's, or the requested ones. A
    // different one is replaced as without -C.
    struct Case {
        const char *contents;
        std::vector<std::string> options;
        bool immutableAfter;
    } const cases[] = {
        {"same", {}, false}, {"same", {"-f", "schg"}, true}, {"other", {}, false}};
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", "same");
        write_file(dir / "target", c.contents, 0600);
        age(dir / "target");
        ASSERT_EQ(run_program({"/usr/bin/chattr", "+i", dir / "target"}).status, 0);
        ino_t inode = status_of(dir / "target").st_ino;
        std::vector<std::string> args = {"-C", "-m", "0640"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st = status_of(dir / "target");
        EXPECT_EQ(kept_with_old_times(st, inode), strcmp(c.contents, "same") == 0);
        EXPECT_EQ(read_file(dir / "target"), "same");
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(attributes_of(dir / "target").find('i') != std::string::npos, c.immutableAfter);
    }
}

TEST(InstallCompare, SizesAroundEachLimit)
{
    struct Case {
        size_t size;
        bool kept;
    } const cases[] = {
        {262144, true},   {262145, true},   {8388607, true},
        {8388608, true},  {16777216, true}, {16777217, false},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string contents = pattern(c.size, 9);
        write_file(dir / "src", contents);
        write_file(dir / "target", contents);
        age(dir / "target");
        ino_t inode = status_of(dir / "target").st_ino;
        RunResult r = run_install(dir, {"-C", "-M", "log", "-h", "sha256", "src", "target"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kept_with_old_times(status_of(dir / "target"), inode), c.kept) << c.size;
        EXPECT_TRUE(read_file(dir / "target") == contents);
        // Kept or rewritten, the log carries the digest of the contents.
        EXPECT_EQ(logged(dir / "log", "sha256"), sha256_of(dir / "src")) << c.size;
    }
}

TEST(InstallCompare, DifferentContentsAreReplaced)
{
    // In the last byte, by mapping and by reading; and in size.
    struct Case {
        std::string source;
        std::string target;
    } const cases[] = {
        {pattern(300000, 1), pattern(299999, 1) + "!"},
        {pattern(70000, 1), pattern(69999, 1) + "!"},
        {"short", "longer"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", c.source);
        write_file(dir / "target", c.target);
        // A second name keeps the old inode from being reused at once.
        ASSERT_EQ(link((dir / "target").c_str(), (dir / "held").c_str()), 0);
        ino_t inode = status_of(dir / "target").st_ino;
        RunResult r = run_install(dir, {"-v", "-C", "src", "target"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "install: src -> target\n");
        EXPECT_NE(status_of(dir / "target").st_ino, inode);
        EXPECT_TRUE(read_file(dir / "target") == c.source);
    }
}

TEST(InstallCompare, TargetOfAnotherSizeIsNotRead)
{
    // The installing user cannot read the target, only replace it: one of
    // another size is replaced without being opened; one of the same size
    // has to be read, and cannot be.
    struct Case {
        std::string target;
        int status;
        std::string message;
    } const cases[] = {
        {"longer than the source", 0, ""},
        {"source", 71, "install: target: Permission denied\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", "source");
        write_file(dir / "contents", c.target);
        // Made by the installing user, so that only the mode stops a read.
        std::string why;
        std::string program = install_for_nobody(dir, why);
        if (program.empty())
            GTEST_SKIP() << "cannot run install as nobody: " << why;
        RunResult made = run_install_unprivileged(dir, {"-m", "0200", "contents", "target"}, program);
        ASSERT_EQ(made.status, 0) << made.err;
        RunResult r = run_install_unprivileged(dir, {"-C", "src", "target"}, program);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.message);
        chmod((dir / "target").c_str(), 0644);
        EXPECT_EQ(read_file(dir / "target"), c.status == 0 ? "source" : c.target);
    }
}

TEST(InstallCompare, EmptyAndNullSources)
{
    struct Case {
        const char *source;
        std::string target;
        bool kept;
        const char *digest; // logged; "" for none
    } const cases[] = {
        {"empty", "", true, EMPTY_SHA256},
        {"/dev/null", "", true, ""},
        {"/dev/null", "something", false, ""},
        {"empty", "something", false, EMPTY_SHA256},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "empty", "");
        write_file(dir / "target", c.target);
        age(dir / "target");
        ino_t inode = status_of(dir / "target").st_ino;
        RunResult r = run_install(dir, {"-C", "-M", "log", "-h", "sha256", c.source, "target"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kept_with_old_times(status_of(dir / "target"), inode), c.kept) << c.source;
        EXPECT_EQ(read_file(dir / "target"), "");
        EXPECT_EQ(logged(dir / "log", "sha256"), c.digest) << c.source << " " << c.target;
    }
}

TEST(InstallCompare, SymbolicLinkToAnIdenticalFileIsReplaced)
{
    TempDir dir;
    write_file(dir / "src", "same");
    write_file(dir / "pointee", "same");
    age(dir / "pointee");
    ino_t inode = status_of(dir / "pointee").st_ino;
    ASSERT_EQ(symlink("pointee", (dir / "target").c_str()), 0);
    RunResult r = run_install(dir, {"-C", "-m", "0600", "src", "target"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st = status_of(dir / "target");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir / "target"), "same");
    struct stat pointee = status_of(dir / "pointee");
    EXPECT_TRUE(kept_with_old_times(pointee, inode));
    EXPECT_EQ(pointee.st_mode & 07777, 0644u);
}

TEST(InstallCompare, KeptTargetStaysWhenItsAttributesCannotBeSet)
{
    // The installing user cannot give it to root: the failure is reported,
    // and the target that was there before the run stays as it was, with
    // -S too.
    for (std::vector<std::string> options : {std::vector<std::string>{"-C"}, {"-C", "-S"}}) {
        TempDir dir;
        std::string why;
        std::string program = install_for_nobody(dir, why);
        if (program.empty())
            GTEST_SKIP() << "cannot run install as nobody: " << why;
        write_file(dir / "src", "same");
        RunResult made = run_install_unprivileged(dir, {"src", "target"}, program);
        ASSERT_EQ(made.status, 0) << made.err;
        ino_t inode = status_of(dir / "target").st_ino;
        RunResult r = run_install_unprivileged(dir, joined(options, {"-o", "0", "src", "target"}), program);
        EXPECT_EQ(r.status, 71) << options.size();
        EXPECT_EQ(r.err, "install: target: chown/chgrp: Operation not permitted\n");
        ASSERT_TRUE(exists(dir / "target")) << options.size();
        EXPECT_EQ(status_of(dir / "target").st_ino, inode);
        EXPECT_EQ(read_file(dir / "target"), "same");
    }
}

namespace {

// Another user who opens the old target for writing before the install, when
// its mode lets them, and writes through that descriptor once it is done.
struct HeldWriter {
    pid_t pid = -1;
    int go = -1;
    int ready = -1;
    bool opened = false;

    explicit HeldWriter(const std::string &path)
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            if (!become(NOBODY))
                _exit(126);
            end_with_parent(parent);
            int fd = open(path.c_str(), O_WRONLY);
            char byte = fd >= 0 ? 'y' : 'n';
            if (write(fromChild[1], &byte, 1) != 1 || read(toChild[0], &byte, 1) != 1)
                _exit(124);
            _exit(fd >= 0 && pwrite(fd, "evil", 4, 0) == 4 ? 0 : 123);
        }
        close(toChild[0]);
        close(fromChild[1]);
        go = toChild[1];
        ready = fromChild[0];
        char byte = 'n';
        EXPECT_EQ(read(ready, &byte, 1), 1);
        opened = byte == 'y';
    }
    // Writes through the old descriptor; true when the write went through.
    bool write_now()
    {
        char byte = 'g';
        EXPECT_EQ(write(go, &byte, 1), 1);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        close(go);
        close(ready);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // A case that failed before write_now leaves the writer waiting.
    ~HeldWriter()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(go);
        close(ready);
    }
    HeldWriter(const HeldWriter &) = delete;
    HeldWriter &operator=(const HeldWriter &) = delete;
};

} // namespace

TEST(InstallCompare, IdenticalTargetOthersCanWriteIsReplaced)
{
    // Root's owner and set-user-id bit may go only onto a file that nobody
    // but root and the new owner can have written: another writer may hold
    // a descriptor from before. Such a target is replaced by a new file (an
    // other name keeps the old one), before copying and after stripping.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to give the target to another user";
    struct Case {
        uid_t owner;
        gid_t group;
        unsigned mode;
        std::vector<std::string> options;
        bool kept;
    } const cases[] = {
        {NOBODY, 0, 0644, {"-C"}, false},
        {0, NOBODY, 0664, {"-C"}, false},
        {0, 0, 0646, {"-C"}, false},
        {NOBODY, 0, 0644, {"-C", "-s"}, false},
        {0, NOBODY, 0664, {"-C", "-s"}, false},
        {0, NOBODY, 0644, {"-C"}, true},
        {NOBODY, 0, 0644, {"-C", "-o", "nobody"}, true},
        {0, NOBODY, 0644, {"-C", "-s"}, true},
    };
    for (const auto &c : cases) {
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        write_file(dir / "src", "same contents");
        write_file(dir / "strip", "#!/bin/sh\ncat \"$4\" >\"$2\"\n", 0755);
        write_file(dir / "target", "same contents", c.mode);
        ASSERT_EQ(chown((dir / "target").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod((dir / "target").c_str(), c.mode), 0);
        // After stripping, a target of several names is split off anyway.
        bool stripped = c.options.back() == "-s";
        if (!stripped) {
            ASSERT_EQ(link((dir / "target").c_str(), (dir / "second").c_str()), 0);
        }
        ino_t inode = status_of(dir / "target").st_ino;
        HeldWriter writer(dir / "target");
        std::string label = std::to_string(c.owner) + " " + std::to_string(c.mode) + " " +
                            c.options.back();
        EXPECT_EQ(writer.opened, !c.kept || c.owner == NOBODY) << label;
        std::vector<std::string> args = c.options;
        if (args.size() < 3)
            args.insert(args.end(), {"-o", "root"});
        args.insert(args.end(), {"-g", "root", "-m", "4755", "src", "target"});
        RunOptions options;
        options.cwd = dir.path();
        options.setEnv = {"STRIPBIN=" + dir / "strip"};
        args.insert(args.begin(), INSTALL_PROGRAM);
        RunResult r = run_program(args, options);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st = status_of(dir / "target");
        EXPECT_EQ(st.st_ino == inode, c.kept) << label;
        EXPECT_EQ(st.st_mode & 07777, 04755u) << label;
        EXPECT_EQ(writer.write_now(), writer.opened) << label;
        if (!c.kept) {
            EXPECT_EQ(read_file(dir / "target"), "same contents") << label;
            EXPECT_EQ(st.st_uid, 0u) << label;
            if (!stripped) {
                EXPECT_EQ(status_of(dir / "second").st_ino, inode) << label;
                EXPECT_EQ(status_of(dir / "second").st_uid, c.owner) << label;
            }
        }
        EXPECT_TRUE(leftovers(dir.path()).empty()) << label;
    }
}

TEST(InstallCompare, AKeptTargetGivenANewGroupKeepsItsSetIdBits)
{
    // The target already has the mode asked for, so only its group changes;
    // the kernel drops the set-id bits at that change.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to give the target to another group";
    for (const char *mode : {"4755", "2755", "6755"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        unsigned bits = static_cast<unsigned>(std::strtoul(mode, nullptr, 8));
        write_file(dir / "src", "same contents");
        write_file(dir / "target", "same contents");
        ASSERT_EQ(chown((dir / "target").c_str(), 0, NOBODY), 0);
        ASSERT_EQ(chmod((dir / "target").c_str(), bits), 0);
        ino_t inode = status_of(dir / "target").st_ino;
        RunResult r = run_install(dir, {"-C", "-o", "root", "-g", "root", "-m", mode, "src", "target"});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st = status_of(dir / "target");
        EXPECT_EQ(st.st_ino, inode) << "kept";
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, bits);
    }
}
