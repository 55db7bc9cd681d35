// Installing one file through the built program: copies of every size class,
// the two ways of replacing a target, backups, odd targets, attributes, and
// what a failed copy leaves behind.
#include "support/installer.h"
#include "support/other_user.h"
#include "support/installed.h"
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
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Runs install with a limit on the size of the files it writes and SIGXFSZ
// ignored, so writes past the limit come back short or fail with EFBIG.
RunResult run_install_with_file_limit(const TempDir &dir, const std::vector<std::string> &args,
                                      rlim_t limit)
{
    return run_install_prepared(dir, args, [limit] {
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        signal(SIGXFSZ, SIG_IGN);
        return true;
    });
}

// A small file system mounted on a subfolder for the length of one test.
struct SmallMount {
    std::string path;
    bool mounted = false;
    SmallMount(const std::string &where, const char *type, const char *data) : path(where)
    {
        mkdir(path.c_str(), 0755);
        mounted = mount(type, path.c_str(), type, 0, data) == 0;
        EXPECT_TRUE(mounted) << type << ": " << strerror(errno);
    }
    ~SmallMount()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

} // namespace

TEST(InstallFile, CopiesOfEverySizeClassAreIdentical)
{
    // Both ends of the mapping window, the chunk size and a large file, onto
    // a fresh name and (with -S) over an existing target.
    const size_t sizes[] = {0,       1,       65536,   65537,   262144,  262145,
                            8388607, 8388608, 67108864};
    for (size_t size : sizes) {
        TempDir dir;
        std::string contents = pattern(size, static_cast<unsigned>(size));
        write_file(dir / "src", contents);
        write_file(dir / "old", "previous version");
        RunResult plain = run_install(dir, {"src", "fresh"});
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_TRUE(read_file(dir / "fresh") == contents) << size;
        RunResult safe = run_install(dir, {"-S", "src", "old"});
        ASSERT_EQ(safe.status, 0) << safe.err;
        EXPECT_TRUE(read_file(dir / "old") == contents) << size;
        EXPECT_EQ(status_of(dir / "old").st_size, static_cast<off_t>(size));
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(InstallFile, TargetNamesInADirectory)
{
    struct Case {
        const char *source;
        const char *directory;
        const char *verbose;
    } const cases[] = {
        {"a", "d", "install: a -> d/a\n"},
        {"a", "d/", "install: a -> d/a\n"},
        {"sub/a", "d", "install: sub/a -> d/a\n"},
        {"sub/a", "d/", "install: sub/a -> d/a\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        mkdir((dir / "d").c_str(), 0755);
        mkdir((dir / "sub").c_str(), 0755);
        write_file(dir / c.source, "x");
        RunResult r = run_install(dir, {"-v", c.source, c.directory});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.verbose);
        EXPECT_EQ(read_file(dir / "d/a"), "x");
    }
}

TEST(InstallFile, SafeCopyReaderSeesOnlyWholeVersions)
{
    // One version in the mapping window, one copied in chunks: a reader that
    // opens the target over and over must always find one of them whole.
    TempDir dir;
    const std::string versions[] = {std::string(1 << 20, 'A'), std::string(9 << 20, 'B')};
    write_file(dir / "v0", versions[0]);
    write_file(dir / "v1", versions[1]);
    write_file(dir / "target", versions[0]);
    std::string target = dir / "target";
    std::string stop = dir / "stop";

    pid_t reader = fork();
    if (reader == 0) {
        static char buffer[10 << 20];
        long reads = 0;
        while (access(stop.c_str(), F_OK) != 0) {
            int fd = open(target.c_str(), O_RDONLY);
            if (fd < 0)
                _exit(1); // the name went missing
            size_t have = 0;
            ssize_t n;
            while ((n = read(fd, buffer + have, sizeof buffer - have)) > 0)
                have += static_cast<size_t>(n);
            close(fd);
            bool whole = (have == versions[0].size() && memcmp(buffer, versions[0].data(), have) == 0) ||
                         (have == versions[1].size() && memcmp(buffer, versions[1].data(), have) == 0);
            if (!whole)
                _exit(2);
            reads++;
        }
        _exit(reads > 0 ? 0 : 3);
    }
    for (int round = 0; round < 40; round++) {
        std::string source = round % 2 == 0 ? "v1" : "v0";
        RunResult r = run_install(dir, {"-S", source, "target"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    write_file(stop, "");
    int status = 0;
    waitpid(reader, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: target missing, 2: partial contents, 3: no read";
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(InstallFile, SafeCopyLeavesOtherHardLinksAlone)
{
    TempDir dir;
    write_file(dir / "src", "new");
    write_file(dir / "target", "old");
    ASSERT_EQ(link((dir / "target").c_str(), (dir / "other").c_str()), 0);
    ino_t oldInode = status_of(dir / "target").st_ino;
    RunResult r = run_install(dir, {"-S", "src", "target"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "target"), "new");
    EXPECT_EQ(read_file(dir / "other"), "old");
    EXPECT_NE(status_of(dir / "target").st_ino, oldInode);
    EXPECT_EQ(status_of(dir / "other").st_ino, oldInode);
}

TEST(InstallFile, BackupHoldsTheOldFileInBothForms)
{
    struct Case {
        std::vector<std::string> options;
        const char *verbose;
    } const cases[] = {
        {{"-v", "-b"}, "install: target -> target.old\ninstall: src -> target\n"},
        {{"-v", "-b", "-S"}, "install: target -> target.old\ninstall: src -> target\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", "new");
        write_file(dir / "target", "old");
        write_file(dir / "target.old", "older backup");
        ino_t oldInode = status_of(dir / "target").st_ino;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.verbose);
        EXPECT_EQ(read_file(dir / "target"), "new");
        EXPECT_EQ(read_file(dir / "target.old"), "old");
        EXPECT_EQ(status_of(dir / "target.old").st_ino, oldInode);
    }
}

TEST(InstallFile, EmptyBackupSuffixIsRefusedBeforeTheTargetIsTouched)
{
    // The backup name would be the target's own: it must neither be unlinked
    // as an old backup nor renamed onto itself and truncated. It is refused
    // with the options, before any file is looked at.
    for (const char *form : {"-b", "-bS"}) {
        TempDir dir;
        write_file(dir / "src", "new");
        write_file(dir / "target", "old");
        for (const char *target : {"target", "fresh"}) {
            RunResult r = run_install(dir, {form, "-B", "", "src", target});
            EXPECT_EQ(r.status, 64) << form;
            EXPECT_EQ(r.err, "install: empty backup suffix: a backup would replace the file "
                             "it keeps\n")
                << form;
        }
        EXPECT_EQ(read_file(dir / "target"), "old") << form;
        EXPECT_FALSE(exists(dir / "fresh"));
        EXPECT_TRUE(leftovers(dir.path()).empty()) << form;
    }
}

TEST(InstallFile, BackupNameAlreadyLinkedToTheTargetGetsTheOldContents)
{
    // Renaming onto another link of the same file changes nothing, so the
    // target name still leads to the old file after it.
    for (const char *form : {"-b", "-bS"}) {
        TempDir dir;
        write_file(dir / "src", "new");
        write_file(dir / "target", "old");
        ASSERT_EQ(link((dir / "target").c_str(), (dir / "target.old").c_str()), 0);
        RunResult r = run_install(dir, {form, "src", "target"});
        ASSERT_EQ(r.status, 0) << form << ": " << r.err;
        EXPECT_EQ(read_file(dir / "target"), "new") << form;
        EXPECT_EQ(read_file(dir / "target.old"), "old") << form;
    }
}

TEST(InstallFile, SymbolicLinkTargetIsReplacedNotWrittenThrough)
{
    const std::vector<std::string> forms[] = {{}, {"-S"}, {"-b"}};
    for (const auto &form : forms) {
        TempDir dir;
        write_file(dir / "src", "new");
        write_file(dir / "pointee", "pointed to");
        ASSERT_EQ(symlink("pointee", (dir / "target").c_str()), 0);
        std::vector<std::string> args = form;
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(S_ISREG(status_of(dir / "target").st_mode));
        EXPECT_EQ(read_file(dir / "target"), "new");
        EXPECT_EQ(read_file(dir / "pointee"), "pointed to");
    }
}

TEST(InstallFile, NonRegularTargetsAreSkippedWithAWarningAndStatusOne)
{
    TempDir dir;
    mkdir((dir / "d").c_str(), 0755);
    mkdir((dir / "d/x").c_str(), 0755);
    ASSERT_EQ(mkfifo((dir / "d/y").c_str(), 0644), 0);
    std::vector<std::string> args = {"x", "y"};
    std::string warnings = "install: d/x: Inappropriate file type or format\n"
                           "install: d/y: Inappropriate file type or format\n";
    if (running_as_root()) {
        ASSERT_EQ(mknod((dir / "d/z").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
        args.push_back("z");
        warnings += "install: d/z: Inappropriate file type or format\n";
    }
    args.insert(args.end(), {"w", "d"});
    for (const char *name : {"x", "y", "z", "w"})
        write_file(dir / name, name);
    // The run goes on past each, and its status says one was skipped.
    RunResult r = run_install(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, warnings);
    EXPECT_EQ(read_file(dir / "d/w"), "w");
    EXPECT_TRUE(S_ISDIR(status_of(dir / "d/x").st_mode));
    EXPECT_TRUE(S_ISFIFO(status_of(dir / "d/y").st_mode));
}

TEST(InstallFile, NullSource)
{
    TempDir dir;
    write_file(dir / "target", "something");
    mkdir((dir / "d").c_str(), 0755);
    RunResult onto = run_install(dir, {"-m", "640", "/dev/null", "target"});
    EXPECT_EQ(onto.status, 0) << onto.err;
    EXPECT_EQ(read_file(dir / "target"), "");
    EXPECT_EQ(status_of(dir / "target").st_mode & 07777, 0640u);
    RunResult into = run_install(dir, {"/dev/null", "d"});
    EXPECT_EQ(into.status, 71);
    EXPECT_EQ(into.err, "install: /dev/null: Inappropriate file type or format\n");
    EXPECT_FALSE(exists(dir / "d/null"));
}

TEST(InstallFile, PreservedTimesKeepNanoseconds)
{
    TempDir dir;
    write_file(dir / "src", "x");
    const struct timespec times[2] = {{1600000000, 7}, {1700000000, 5}};
    for (const char *form : {"-p", "-pS"}) {
        // Reading the source moves its access time on.
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
        write_file(dir / "target", "old");
        RunResult r = run_install(dir, {form, "src", "target"});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st = status_of(dir / "target");
        EXPECT_EQ(st.st_mtim.tv_sec, 1700000000) << form;
        EXPECT_EQ(st.st_mtim.tv_nsec, 5) << form;
        EXPECT_EQ(st.st_atim.tv_sec, 1600000000) << form;
    }
}

TEST(InstallFile, BackupNameMustFitThePathBuffer)
{
    // Target plus ".old" of 1023 characters fits, 1024 does not; the old
    // target stays where it was and nothing is left beside it.
    TempDir dir;
    std::string folder(200, 'f');
    std::string path = folder + "/" + folder + "/" + folder + "/" + folder;
    ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / (folder + "/" + folder)).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / (folder + "/" + folder + "/" + folder)).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0);
    write_file(dir / "src", "new");
    for (const char *form : {"-b", "-bS"}) {
        for (size_t total : {1023u, 1024u}) {
            std::string target = path + "/" + std::string(total - 4 - path.size() - 1, 'n');
            ASSERT_EQ(target.size() + 4, total);
            write_file(dir / target, "old");
            RunResult r = run_install(dir, {form, "src", target});
            if (total == 1023) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(read_file(dir / (target + ".old")), "old");
                EXPECT_EQ(read_file(dir / target), "new");
            } else {
                EXPECT_EQ(r.status, 71) << form;
                EXPECT_EQ(r.err, "install: " + target + ": backup filename too long\n");
                EXPECT_EQ(read_file(dir / target), "old");
            }
            EXPECT_TRUE(leftovers(dir / path).empty()) << form;
        }
    }
}

// A write past the file-size limit: the mapped copy comes back short, the
// chunked copy fails outright; either way no half-written file remains.
TEST(InstallFile, FailedWriteRemovesTheNewFile)
{
    struct Case {
        size_t size;
        std::string message;
    } const cases[] = {
        {1 << 20, "short write to %s: 524288 bytes written, 1048576 bytes asked to write\n"},
        {10 << 20, "%s: File too large\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", pattern(c.size, 1));
        write_file(dir / "old", "old");
        RunResult direct = run_install_with_file_limit(dir, {"src", "dst"}, 512 * 1024);
        EXPECT_EQ(direct.status, 71);
        std::string expected = c.message;
        expected.replace(expected.find("%s"), 2, "dst");
        EXPECT_EQ(direct.err, "install: " + expected);
        EXPECT_FALSE(exists(dir / "dst"));

        // With -S the message names the temporary file, which is gone; the
        // old target is untouched.
        RunResult safe = run_install_with_file_limit(dir, {"-S", "src", "old"}, 512 * 1024);
        EXPECT_EQ(safe.status, 71);
        EXPECT_EQ(safe.err.rfind("install: ", 0), 0u) << safe.err;
        EXPECT_NE(safe.err.find("INS@"), std::string::npos) << safe.err;
        EXPECT_EQ(read_file(dir / "old"), "old");
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(InstallFile, FullFileSystemLeavesNothingHalfWritten)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    TempDir dir;
    SmallMount small(dir / "small", "tmpfs", "size=256k");
    ASSERT_TRUE(small.mounted);
    for (size_t size : {size_t(1) << 20, size_t(10) << 20}) {
        write_file(dir / "src", pattern(size, 2));
        write_file(dir / "small/old", "old");
        RunResult direct = run_install(dir, {"src", "small/dst"});
        EXPECT_EQ(direct.status, 71) << size;
        EXPECT_TRUE(direct.err.rfind("install: short write to small/dst: ", 0) == 0 ||
                    direct.err == "install: small/dst: No space left on device\n")
            << direct.err;
        EXPECT_FALSE(exists(dir / "small/dst"));
        // The message names the temporary file beside the target: a
        // failure for any other reason would name something else.
        RunResult safe = run_install(dir, {"-S", "src", "small/old"});
        EXPECT_EQ(safe.status, 71) << size;
        EXPECT_TRUE(safe.err.rfind("install: short write to small/INS@", 0) == 0 ||
                    (safe.err.rfind("install: small/INS@", 0) == 0 &&
                     ends_with(safe.err, ": No space left on device\n")))
            << safe.err;
        EXPECT_EQ(read_file(dir / "small/old"), "old");
        EXPECT_TRUE(leftovers(dir / "small").empty());
    }
}

// The temporary file lives beside the target, not in the working directory,
// so the rename never has to cross file systems.
TEST(InstallFile, SafeCopyOntoAnotherFileSystem)
{
    TempDir work;
    struct stat workStatus, shmStatus;
    if (stat("/dev/shm", &shmStatus) != 0 || stat(work.path().c_str(), &workStatus) != 0 ||
        shmStatus.st_dev == workStatus.st_dev)
        GTEST_SKIP() << "no second file system: /dev/shm is missing or on the same one as "
                     << work.path();
    TempDir other("/dev/shm");
    const std::vector<std::string> forms[] = {{"-S"}, {"-S", "-b"}};
    for (const auto &form : forms) {
        SCOPED_TRACE(form.size());
        write_file(work / "src", pattern(1 << 20, 3));
        write_file(other / "target", "old");
        std::vector<std::string> args = form;
        args.insert(args.end(), {"src", other / "target"});
        RunResult r = run_install(work, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(other / "target"), pattern(1 << 20, 3));
        EXPECT_TRUE(leftovers(work.path()).empty());
        EXPECT_TRUE(leftovers(other.path()).empty());
    }
    EXPECT_EQ(read_file(other / "target.old"), "old");
}

TEST(InstallFile, ImmutableTargetIsReplaced)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    const std::vector<std::string> forms[] = {{}, {"-S"}, {"-b"}, {"-b", "-S"}};
    for (const auto &form : forms) {
        TempDir dir;
        write_file(dir / "src", "new");
        write_file(dir / "target", "old");
        chattr("+i", dir / "target");
        ASSERT_EQ(attributes_of(dir / "target").find('i') != std::string::npos, true);
        std::vector<std::string> args = form;
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "target"), "new");
        EXPECT_EQ(attributes_of(dir / "target").find('i'), std::string::npos);
    }
}

TEST(InstallFile, RequestedAndCarriedFlags)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    struct Case {
        std::vector<std::string> options;
        const char *sourceAttributes; // set on the source before installing
        const char *present;
        const char *absent;
        const char *folderAttributes = nullptr; // on the target's folder
    } const cases[] = {
        {{"-f", "nodump"}, nullptr, "d", "i"},
        {{"-f", "schg"}, nullptr, "i", "d"},
        {{"-f", "nodump,schg"}, nullptr, "di", ""},
        {{"-S", "-f", "uchg"}, nullptr, "i", "d"},
        {{}, "+d", "", "d"},        // no-dump is never carried over
        {{}, "+a", "a", ""},        // other flags are
        {{"-U"}, "+a", "", "a"},    // unless nothing may be changed
        {{"-f", "nodump"}, "+a", "d", "a"},
        // A new file takes no-dump from its folder (ext4, tmpfs); the
        // installed file has the source's flags all the same.
        {{}, nullptr, "", "d", "+d"},
        {{"-S"}, nullptr, "", "d", "+d"},
        {{"-f", "nodump"}, nullptr, "d", "", "+d"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", "x");
        if (c.sourceAttributes != nullptr)
            chattr(c.sourceAttributes, dir / "src");
        ASSERT_EQ(mkdir((dir / "into").c_str(), 0755), 0);
        if (c.folderAttributes != nullptr)
            chattr(c.folderAttributes, dir / "into");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "into/target"});
        RunResult r = run_install(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string attributes = attributes_of(dir / "into/target");
        for (const char *p = c.present; *p != '\0'; p++)
            EXPECT_NE(attributes.find(*p), std::string::npos) << attributes;
        for (const char *p = c.absent; *p != '\0'; p++)
            EXPECT_EQ(attributes.find(*p), std::string::npos) << attributes;
    }
}

TEST(InstallFile, RequestedFlagsOnAFileSystemWithoutThem)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    TempDir dir;
    SmallMount plain(dir / "r", "ramfs", "");
    ASSERT_TRUE(plain.mounted);
    write_file(dir / "src", "x");
    RunResult r = run_install(dir, {"-f", "nodump", "src", "r/x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "install: r/x: chflags: Operation not supported\n");
    EXPECT_EQ(read_file(dir / "r/x"), "x");
}

TEST(InstallFile, OwnerAndGroupByNameAndNumber)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    struct passwd *daemonUser = getpwnam("daemon");
    struct group *binGroup = getgrnam("bin");
    ASSERT_NE(daemonUser, nullptr);
    ASSERT_NE(binGroup, nullptr);
    struct Case {
        std::vector<std::string> options;
        uid_t uid;
        gid_t gid;
    } const cases[] = {
        {{"-o", "daemon", "-g", "bin"}, daemonUser->pw_uid, binGroup->gr_gid},
        {{"-o", "1234", "-g", "5678"}, 1234, 5678},
        {{"-o", "1234", "-g", "-1"}, 1234, 0},
        {{"-o", "-1", "-g", "5678"}, 0, 5678},
        {{"-S", "-o", "1234", "-m", "4755"}, 1234, 0},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", "x");
        write_file(dir / "target", "old");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st = status_of(dir / "target");
        EXPECT_EQ(st.st_uid, c.uid) << args[1];
        EXPECT_EQ(st.st_gid, c.gid) << args[1];
    }
    // A set-user-id mode survives the change of owner.
    TempDir dir;
    write_file(dir / "src", "x");
    RunResult r = run_install(dir, {"-o", "1234", "-m", "4755", "src", "target"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(status_of(dir / "target").st_mode & 07777, 04755u);
}

TEST(InstallFile, RefusedOwnerOrFlagsRemoveTheInstalledFile)
{
    // Without root's powers the file cannot be given to root nor made
    // immutable. Owner and mode go onto a temporary file before it replaces
    // the target, so under -S a refused owner leaves the old target; flags
    // come after the rename, which under -S has published the complete new
    // file, and that stays. Written at the target name, whatever was
    // installed there goes. A backup stays.
    struct Case {
        std::vector<std::string> options;
        std::string message;
        const char *left; // at the target name, or null for nothing
    } const cases[] = {
        {{"-o", "0"}, "install: target: chown/chgrp: Operation not permitted\n", nullptr},
        {{"-S", "-g", "0"}, "install: target: chown/chgrp: Operation not permitted\n", "old"},
        {{"-b", "-o", "0"}, "install: target: chown/chgrp: Operation not permitted\n", nullptr},
        {{"-f", "schg"}, "install: target: chflags: Operation not permitted\n", nullptr},
        {{"-bS", "-f", "nodump,schg"}, "install: target: chflags: Operation not permitted\n",
         "new"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string why;
        std::string program = install_for_nobody(dir, why);
        if (program.empty())
            GTEST_SKIP() << "cannot run install as nobody: " << why;
        write_file(dir / "src", "new");
        write_file(dir / "target", "old");
        chmod((dir / "target").c_str(), 0666);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install_unprivileged(dir, args, program);
        EXPECT_EQ(r.status, 71) << args[0];
        EXPECT_EQ(r.err, c.message) << args[0];
        if (c.left != nullptr) {
            EXPECT_EQ(read_file(dir / "target"), c.left) << args[0];
        } else {
            EXPECT_FALSE(exists(dir / "target")) << args[0];
        }
        if (c.options[0][1] == 'b') {
            EXPECT_EQ(read_file(dir / "target.old"), "old") << args[0];
        }
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(InstallFile, FlagsAreRestoredWhenTheBackupFails)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    // A directory at the backup name can neither be renamed over nor
    // unlinked: the immutable target must end up as it was.
    struct Case {
        const char *form;
        const char *message;
    } const cases[] = {
        {"-b", "install: rename: target to target.old: Is a directory\n"},
        {"-bS", "install: unlink: target.old: Is a directory\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", "new");
        write_file(dir / "target", "old");
        mkdir((dir / "target.old").c_str(), 0755);
        write_file(dir / "target.old/keep", "");
        chattr("+i", dir / "target");
        RunResult r = run_install(dir, {c.form, "src", "target"});
        EXPECT_EQ(r.status, 71) << c.form;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(read_file(dir / "target"), "old");
        EXPECT_NE(attributes_of(dir / "target").find('i'), std::string::npos) << c.form;
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(InstallFile, SymbolicLinkThatCannotBeRemovedIsNotWrittenThrough)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    // In an immutable folder the link stays; the error reported is the one
    // that kept it there, and the file it points to is not touched.
    TempDir dir;
    mkdir((dir / "d").c_str(), 0755);
    write_file(dir / "src", "new");
    write_file(dir / "pointee", "pointed to");
    ASSERT_EQ(symlink("../pointee", (dir / "d/target").c_str()), 0);
    chattr("+i", dir / "d");
    RunResult r = run_install(dir, {"src", "d/target"});
    chattr("-i", dir / "d");
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: d/target: Operation not permitted\n");
    EXPECT_EQ(read_file(dir / "pointee"), "pointed to");
    EXPECT_TRUE(S_ISLNK(status_of(dir / "d/target").st_mode));
}

TEST(InstallFile, TargetNameInADirectoryMustFitThePathBuffer)
{
    // Directory, separator and base name of 1023 characters are installed;
    // one more is refused whole rather than cut short.
    TempDir dir;
    std::string folder(200, 'f');
    std::string path = folder;
    ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0);
    for (int depth = 0; depth < 3; depth++) {
        path += "/" + folder;
        ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0);
    }
    for (size_t total : {1023u, 1024u}) {
        std::string base(total - path.size() - 1, 'b');
        write_file(dir / base, "x");
        RunResult r = run_install(dir, {base, path});
        if (total == 1023) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir / (path + "/" + base)), "x");
        } else {
            EXPECT_EQ(r.status, 71);
            EXPECT_EQ(r.err, "install: " + path + "/" + base + ": File name too long\n");
        }
    }
}
