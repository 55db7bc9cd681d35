// Installing under hostile neighbours and interruptions: a user who can
// write to the target's folder must never get root's owner or mode onto a
// file of theirs, readers never find a replaced target unreadable, a
// catchable signal leaves no half-written file, and an immutable target
// keeps its flags when the program stops.
#include "support/installed.h"
#include "support/installer.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The wait status of pid once it ends, or -1 after killing it when it is
// still running at the deadline.
int wait_status_within(pid_t pid, int timeoutMs)
{
    int status = 0;
    if (wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs))
        return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

int wait_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// A process of another user that runs body in a loop until stopped. Its
// counters live in memory shared with the test.
struct Neighbour {
    struct Shared {
        volatile int stop;
        volatile long rounds;
        volatile long denied;
        volatile long missing;
    };
    Shared *shared = nullptr;
    pid_t pid = -1;

    template <typename Body>
    explicit Neighbour(Body body)
    {
        void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            ADD_FAILURE() << "mmap: " << strerror(errno);
            return;
        }
        shared = static_cast<Shared *>(memory);
        pid = fork();
        if (pid == 0) {
            if (!become(NOBODY))
                _exit(126);
            while (!shared->stop) {
                body(*shared);
                shared->rounds = shared->rounds + 1;
            }
            _exit(0);
        }
    }
    // True when the neighbour ran and ended normally.
    bool finish()
    {
        if (pid <= 0)
            return false;
        shared->stop = 1;
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ~Neighbour()
    {
        if (pid > 0)
            finish();
        if (shared != nullptr)
            munmap(shared, sizeof(Shared));
    }
};

} // namespace

TEST(InstallFileSafety, PlantedFileNeverGetsRootsOwnerOrMode)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    // The neighbour keeps renaming a hard link of its own file onto the
    // target. Whatever install does, that file must stay the neighbour's,
    // with its mode and contents.
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    std::string own = dir / "own";
    mkdir(own.c_str(), 0755);
    chown(own.c_str(), NOBODY, NOBODY);
    std::string planted = own + "/file";
    write_file(planted, "the neighbour's");
    chown(planted.c_str(), NOBODY, NOBODY);
    write_file(dir / "src", "root's new program");
    write_file(dir / "target", "old");
    std::string link = dir / "link", target = dir / "target";
    Neighbour attacker([&](Neighbour::Shared &) {
        if (::link(planted.c_str(), link.c_str()) == 0 || errno == EEXIST)
            rename(link.c_str(), target.c_str());
    });
    ASSERT_TRUE(wait_until([&] { return attacker.shared->rounds > 10; }));
    int installed = 0;
    for (int round = 0; round < 300; round++) {
        const char *form = round % 2 == 0 ? "-S" : "-v";
        RunResult r = run_install(dir, {form, "-o", "root", "-m", "4755", "src", "target"});
        installed += r.status == 0;
        struct stat st;
        ASSERT_EQ(stat(planted.c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, NOBODY) << "round " << round << " " << form;
        ASSERT_EQ(st.st_mode & 07777, 0644u) << "round " << round << " " << form;
        ASSERT_EQ(read_file(planted), "the neighbour's") << "round " << round << " " << form;
    }
    EXPECT_TRUE(attacker.finish());
    EXPECT_GT(installed, 0);
}

// A hard link planted at the name the temporary file is about to get (the
// fault makes the first random letters known) is not written through: the
// file it names keeps its contents, and the install goes on under another
// name.
TEST(InstallFileSafety, AHardLinkAtTheTemporaryNameIsNotWrittenThrough)
{
    TempDir dir;
    write_file(dir / "src", "new contents");
    write_file(dir / "target", "old");
    write_file(dir / "victim", "precious");
    ASSERT_EQ(link((dir / "victim").c_str(), (dir / "INS@AAAAAA").c_str()), 0);
    RunResult r = run_install(dir, {"-S", "src", "target"}, preload("zero-random-once", dir / "notes"));
    ASSERT_EQ(read_file(dir / "notes"), "random zeroed\n") << "the first letters were not the planted ones";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    EXPECT_EQ(status_of(dir / "victim").st_nlink, 2u);
    EXPECT_EQ(read_file(dir / "target"), "new contents");
}

TEST(InstallFileSafety, ReadersAreNeverDeniedDuringSafeReplacement)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    // The new file gets its mode before it replaces the old one, so a reader
    // of another user finds a readable file at every moment.
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    write_file(dir / "src", "new");
    write_file(dir / "target", "old", 0644);
    std::string target = dir / "target";
    Neighbour reader([&](Neighbour::Shared &shared) {
        int fd = open(target.c_str(), O_RDONLY);
        if (fd >= 0)
            close(fd);
        else if (errno == EACCES)
            shared.denied = shared.denied + 1;
        else
            shared.missing = shared.missing + 1;
    });
    ASSERT_TRUE(wait_until([&] { return reader.shared->rounds > 10; }));
    for (int round = 0; round < 200; round++)
        ASSERT_EQ(run_install(dir, {"-S", "-m", "0644", "src", "target"}).status, 0);
    long rounds = reader.shared->rounds;
    EXPECT_TRUE(reader.finish());
    EXPECT_GT(rounds, 200);
    EXPECT_EQ(reader.shared->denied, 0);
    EXPECT_EQ(reader.shared->missing, 0);
}

// A disk that fails to sync: the new contents are not safe, so nothing is
// published; the message names the file being written.
TEST(InstallFileSafety, SafeCopyWhoseSyncFailsPublishesNothing)
{
    TempDir dir;
    mkdir((dir / "d").c_str(), 0755);
    write_file(dir / "src", "new");
    write_file(dir / "d/old", "old");
    const std::string failure = ": Input/output error\n";

    // Over an existing target, through the temporary file.
    RunResult replaced = run_install(dir, {"-S", "src", "d/old"}, preload("fail-fsync"));
    EXPECT_EQ(replaced.status, 71);
    const std::string named = "install: fsync failed for d/INS@";
    EXPECT_EQ(replaced.err.rfind(named, 0), 0u) << replaced.err;
    EXPECT_EQ(replaced.err.size(), named.size() + 6 + failure.size()) << replaced.err;
    EXPECT_TRUE(replaced.err.size() > failure.size() &&
                replaced.err.compare(replaced.err.size() - failure.size(), failure.size(), failure) == 0)
        << replaced.err;
    EXPECT_EQ(read_file(dir / "d/old"), "old");
    EXPECT_TRUE(leftovers(dir / "d").empty());

    // A new target is written at its name, and removed.
    RunResult created = run_install(dir, {"-S", "src", "d/new"}, preload("fail-fsync"));
    EXPECT_EQ(created.status, 71);
    EXPECT_EQ(created.err, "install: fsync failed for d/new" + failure);
    EXPECT_FALSE(exists(dir / "d/new"));
    EXPECT_TRUE(leftovers(dir / "d").empty());
}

TEST(InstallFileSafety, CatchableSignalRemovesTheFileBeingWritten)
{
    // Stopped at its fsync, the program has written the whole file; the
    // signal must remove it, and the program must end by that signal.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        for (bool replacing : {true, false}) {
            TempDir dir;
            write_file(dir / "src", std::string(1 << 20, 'n'));
            if (replacing)
                write_file(dir / "target", "old");
            pid_t pid = start_install_stopped(dir.path(), {"-S", "src", "target"}, "stop-at-fsync");
            ASSERT_GT(pid, 0) << strsignal(sig);
            // Writing beside the target when it replaces one, else at its name.
            EXPECT_EQ(leftovers(dir.path()).size(), replacing ? 1u : 0u);
            EXPECT_EQ(exists(dir / "target"), true);
            kill(pid, sig);
            int status = wait_status_after_continue(pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
            EXPECT_TRUE(leftovers(dir.path()).empty()) << strsignal(sig);
            if (replacing) {
                EXPECT_TRUE(read_file(dir / "target") == "old") << strsignal(sig);
            } else {
                EXPECT_FALSE(exists(dir / "target")) << strsignal(sig);
            }
        }
    }
}

TEST(InstallFileSafety, CatchableSignalRemovesTheTemporaryLink)
{
    // Stopped just before the new link is renamed over the target: the
    // rename runs with the signal held, so it completes, and the signal then
    // ends the program with nothing of the installer's left.
    for (const char *kind : {"s", "h"}) {
        TempDir dir;
        write_file(dir / "src", "new");
        write_file(dir / "target", "old");
        pid_t pid = start_install_stopped(dir.path(), {"-S", "-l", kind, "src", "target"}, "stop-at-rename");
        ASSERT_GT(pid, 0) << kind;
        kill(pid, SIGTERM);
        int status = wait_status_after_continue(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << kind;
        EXPECT_EQ(read_file(dir / "target"), "new") << kind;
        DIR *d = opendir(dir.path().c_str());
        ASSERT_NE(d, nullptr);
        while (dirent *e = readdir(d))
            EXPECT_EQ(strstr(e->d_name, ".inst."), nullptr) << kind << ": " << e->d_name;
        closedir(d);
    }
}

TEST(InstallFileSafety, ASignalInsideACreateOrRenameEndsTheProgramRightAfterIt)
{
    // Stopped between creating the new file and entering it in the record,
    // or just before renaming the temporary file into place: the signal sent there takes
    // effect once the step is whole, so the file created is taken back, and
    // the renamed one stays, with the program ended by that signal.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *fault;
        bool oldTarget;
        const char *expected; // the target after the end; null for none
    };
    const Case cases[] = {
        {"created at the name", {"src", "target"}, "stop-after-open", false, nullptr},
        {"renamed over the target", {"-S", "src", "target"}, "stop-at-rename", true, "new"},
    };
    for (const Case &c : cases) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
            SCOPED_TRACE(std::string(c.what) + ", " + strsignal(sig));
            TempDir dir;
            write_file(dir / "src", "new");
            if (c.oldTarget)
                write_file(dir / "target", "old");
            // A new target's first open is its creation.
            pid_t pid =
                start_install_stopped(dir.path(), c.args, c.fault, {"INSTALL_FAULT_NAME=target"});
            ASSERT_GT(pid, 0);
            kill(pid, sig);
            int status = wait_status_after_continue(pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
            EXPECT_TRUE(leftovers(dir.path()).empty());
            if (c.expected != nullptr)
                EXPECT_EQ(read_file(dir / "target"), c.expected);
            else
                EXPECT_FALSE(exists(dir / "target"));
        }
    }
}

TEST(InstallFileSafety, ASignalRightAfterTheFlagsAreClearedPutsThemBack)
{
    // Stopped just after the old target's immutable flag was cleared for
    // the replacement, or for a kept target's new mode: the signal sent
    // there must find the cleared flags in the record and set them back.
    if (!running_as_root())
        GTEST_SKIP() << "the immutable flag needs root";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *source;
    };
    const Case cases[] = {
        {"replaced in place", {"src", "target"}, "new"},
        {"replaced by rename", {"-S", "src", "target"}, "new"},
        {"kept by -C, mode changed", {"-C", "-m", "0600", "src", "target"}, "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "src", c.source);
        write_file(dir / "target", "old", 0644);
        ino_t inode = status_of(dir / "target").st_ino;
        if (!chattr("+i", dir / "target"))
            continue;
        pid_t pid = start_install_stopped(dir.path(), c.args, "stop-after-setflags");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(attributes_of(dir / "target").find('i'), std::string::npos) << "not cleared";
        kill(pid, SIGTERM);
        int status = wait_status_after_continue(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        EXPECT_EQ(status_of(dir / "target").st_ino, inode);
        EXPECT_EQ(read_file(dir / "target"), "old");
        EXPECT_NE(attributes_of(dir / "target").find('i'), std::string::npos);
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(InstallFileSafety, IgnoredSignalStaysIgnored)
{
    // Started with hang-ups ignored (as under nohup), the program carries on
    // through one and installs the file.
    TempDir dir;
    write_file(dir / "src", "new");
    write_file(dir / "target", "old");
    pid_t pid = start_install_stopped(dir.path(), {"-S", "src", "target"}, "stop-at-fsync", {}, {},
                                      {SIGHUP});
    ASSERT_GT(pid, 0);
    kill(pid, SIGHUP);
    int status = wait_status_after_continue(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(dir / "target"), "new");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(InstallFileSafety, UnchangeableTargetKeepsItsFlagsWhenTheProgramStops)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    std::string longSuffix(1020, 's');
    struct Case {
        const char *attribute;
        std::vector<std::string> options;
        std::vector<std::string> env;
        int status;
        std::string message;
    } const cases[] = {
        {"+i", {"-S", "-B", longSuffix}, {}, 71, "install: target: backup filename too long\n"},
        {"+a", {"-S", "-B", longSuffix}, {}, 71, "install: target: backup filename too long\n"},
        {"+i", {"-B", longSuffix}, {}, 71, "install: target: backup filename too long\n"},
        {"+i", {"-S", "-B", ""}, {}, 64,
         "install: empty backup suffix: a backup would replace the file it keeps\n"},
        {"+i", {"-S"}, preload("fail-rename"), 71, "rename: "},
        {"+a", {"-S", "-b"}, preload("fail-rename"), 71, "rename: "},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", "new");
        write_file(dir / "target", "old");
        ASSERT_TRUE(chattr(c.attribute, dir / "target"));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install(dir, args, c.env);
        std::string flag(1, c.attribute[1]);
        EXPECT_EQ(r.status, c.status) << c.attribute << " " << args[1];
        if (c.message == "rename: ") {
            EXPECT_NE(r.err.find(": Input/output error"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.message);
        }
        EXPECT_NE(attributes_of(dir / "target").find(flag), std::string::npos)
            << c.attribute << " " << args[1];
        chattr("-ia", dir / "target");
        EXPECT_EQ(read_file(dir / "target"), "old");
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// The immutable target is swapped, once examined, for another immutable
// file that has a second name elsewhere. Only the file that was examined
// may have its flags cleared: the other one stays unchangeable, and the
// install fails on it instead.
TEST(InstallFileSafety, AnUnchangeableFileSwappedInKeepsItsFlags)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    TempDir dir;
    write_file(dir / "src", "new");
    write_file(dir / "target", "old");
    ASSERT_TRUE(chattr("+i", dir / "target"));
    pid_t pid = start_install_stopped(dir.path(), {"-S", "src", "target"}, "stop-at-fsync");
    ASSERT_GT(pid, 0);
    write_file(dir / "other", "another file");
    ASSERT_EQ(link((dir / "other").c_str(), (dir / "second").c_str()), 0);
    ASSERT_TRUE(chattr("-i", dir / "target"));
    ASSERT_EQ(rename((dir / "other").c_str(), (dir / "target").c_str()), 0);
    ASSERT_TRUE(chattr("+i", dir / "second"));
    EXPECT_EQ(continue_to_end(pid), 71);
    EXPECT_NE(attributes_of(dir / "second").find('i'), std::string::npos) << "no longer immutable";
    EXPECT_EQ(read_file(dir / "target"), "another file");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(InstallFileSafety, BackupKeepsItsFlagsWhenTheCopyFails)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    // Without -S the old target is already under its backup name, its flags
    // cleared, when the write of the new file runs past the file-size limit.
    for (const char *attribute : {"+i", "+a"}) {
        TempDir dir;
        write_file(dir / "src", std::string(100000, 'n'));
        write_file(dir / "target", "old");
        ASSERT_TRUE(chattr(attribute, dir / "target"));
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            struct rlimit limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN);
            if (chdir(dir.path().c_str()) != 0)
                _exit(126);
            execl(INSTALL_PROGRAM, INSTALL_PROGRAM, "-b", "src", "target", nullptr);
            _exit(127);
        }
        int status = wait_status(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 71) << attribute;
        EXPECT_FALSE(exists(dir / "target")) << attribute;
        std::string flag(1, attribute[1]);
        EXPECT_NE(attributes_of(dir / "target.old").find(flag), std::string::npos) << attribute;
        chattr("-ia", dir / "target.old");
        EXPECT_EQ(read_file(dir / "target.old"), "old") << attribute;
    }
}

TEST(InstallFileSafety, AFifoSourceIsRefusedWithoutWaitingForAWriter)
{
    // The source is opened before anything looks at it, and nobody writes
    // to this FIFO: an open that waited for a writer would never return.
    const std::vector<std::string> forms[] = {{}, {"-C"}, {"-S", "-M", "log"}, {"-b"}};
    for (const auto &form : forms) {
        TempDir dir;
        SCOPED_TRACE(form.empty() ? "plain" : form[0]);
        ASSERT_EQ(mkfifo((dir / "src").c_str(), 0644), 0);
        write_file(dir / "target", "old");
        RunOptions quick;
        quick.cwd = dir.path();
        quick.timeoutSeconds = 20;
        std::vector<std::string> argv = joined({INSTALL_PROGRAM}, form);
        argv.insert(argv.end(), {"src", "target"});
        RunResult r = run_program(argv, quick);
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, "install: src: Inappropriate file type or format\n");
        EXPECT_EQ(read_file(dir / "target"), "old");
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(InstallFileSafety, SourceOrTargetThatShrinksWhileReadIsNoCrash)
{
    // Files that another user can truncate are read, not mapped: a mapping
    // of a file that shrinks kills its reader with SIGBUS, leaving the file
    // being written behind. The fault empties every file the installer maps.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to give the source to another user";
    const std::string contents(300000, 'x');
    struct Case {
        std::vector<std::string> options;
        bool targetExists;
    } const cases[] = {
        {{"-M", "log", "-h", "sha256"}, false},
        {{"-S", "-M", "log", "-h", "sha256"}, true},
        {{"-C"}, true},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", contents);
        ASSERT_EQ(chown((dir / "src").c_str(), NOBODY, NOBODY), 0);
        if (c.targetExists)
            write_file(dir / "target", contents);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install(dir, args, preload("shrink-after-mmap"));
        EXPECT_EQ(r.status, 0) << c.options[0] << ": " << r.err;
        EXPECT_TRUE(read_file(dir / "src") == contents) << c.options[0];
        EXPECT_TRUE(read_file(dir / "target") == contents) << c.options[0];
        EXPECT_TRUE(leftovers(dir.path()).empty()) << c.options[0];
    }
}

namespace {

// As another user: the folder at path leaves its name for a link to other.
bool swap_folder_for_link(const std::string &path, const std::string &other)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!become(NOBODY))
            _exit(126);
        bool swapped = rename(path.c_str(), (path + ".away").c_str()) == 0 &&
                       symlink(other.c_str(), path.c_str()) == 0;
        _exit(swapped ? 0 : 1);
    }
    return WEXITSTATUS(wait_status(pid)) == 0;
}

std::vector<std::string> names_in(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(InstallFileSafety, FolderSwappedForALinkMidwayRedirectsNothing)
{
    // Another user owns the folder that holds the target's folder. Stopped
    // just before the old target (or the old backup) is removed, they swap
    // the target's folder for a link to a folder of root's; the removal,
    // the backup and the rename still land in the folder first opened.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to install for another user's folder";
    struct Case {
        std::vector<std::string> options;
        const char *removed;
    } const cases[] = {
        {{}, "t"},
        {{"-b"}, "t"},
        {{"-S", "-b"}, "t.old"},
        {{"-l", "s"}, "t"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "n").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "n/d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "root").c_str(), 0755), 0);
        write_file(dir / "src", "new");
        write_file(dir / "n/d/t", "old");
        write_file(dir / "n/d/t.old", "older");
        write_file(dir / "root/t", "root's");
        write_file(dir / "root/t.old", "root's older");
        ASSERT_EQ(chown((dir / "n").c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chown((dir / "n/d").c_str(), NOBODY, NOBODY), 0);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "n/d/t"});
        std::string label = ::testing::PrintToString(c.options);
        pid_t pid = start_install_stopped(dir.path(), args, "stop-at-unlink",
                                          {std::string("INSTALL_FAULT_NAME=") + c.removed});
        ASSERT_GT(pid, 0) << label;
        EXPECT_TRUE(swap_folder_for_link(dir / "n/d", dir / "root")) << label;
        int status = wait_status_after_continue(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label;
        EXPECT_EQ(names_in(dir / "root"), (std::vector<std::string>{"t", "t.old"})) << label;
        EXPECT_EQ(read_file(dir / "root/t"), "root's") << label;
        EXPECT_EQ(read_file(dir / "root/t.old"), "root's older") << label;
        if (c.options.empty() || c.options[0] != "-l") {
            EXPECT_EQ(read_file(dir / "n/d.away/t"), "new") << label;
        } else {
            char text[16] = {};
            EXPECT_EQ(readlink((dir / "n/d.away/t").c_str(), text, sizeof text - 1), 3) << label;
            EXPECT_STREQ(text, "src") << label;
        }
    }
}

TEST(InstallFileSafety, StripProgramsNamesAreOutOfTheNeighboursReach)
{
    // The strip program writes its output and then changes its mode by
    // name. In between, the user who owns the target's folder tries to put
    // a link to a file of root's at that name; root's strip must not chmod
    // that file.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to strip for another user's folder";
    for (bool safe : {false, true}) {
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "n").c_str(), 0755), 0);
        ASSERT_EQ(chown((dir / "n").c_str(), NOBODY, NOBODY), 0);
        write_file(dir / "src", "contents");
        write_file(dir / "n/t", "old");
        write_file(dir / "victim", "root's", 0600);
        ASSERT_EQ(mkfifo((dir / "go").c_str(), 0600), 0);
        write_file(dir / "strip",
                   "#!/bin/sh\ncat \"$4\" >\"$2\"\necho \"$2\" >\"" + dir / "output.new" +
                       "\"\nmv \"" + dir / "output.new" + "\" \"" + dir / "output" +
                       "\"\nread go <\"" + dir / "go" + "\"\nchmod 0755 \"$2\"\n",
                   0755);
        std::vector<std::string> args = {"-s", "src", "n/t"};
        if (safe)
            args.insert(args.begin(), "-S");
        pid_t pid = start_install(dir.path(), args, {"STRIPBIN=" + (dir / "strip")});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_until([&] { return exists(dir / "output"); }));
        std::string output = read_file(dir / "output");
        output.pop_back();
        std::string absolute = output[0] == '/' ? output : dir / output;
        // The neighbour's attempt: a link at the name the program was given.
        pid_t attacker = fork();
        if (attacker == 0) {
            if (!become(NOBODY))
                _exit(126);
            unlink(absolute.c_str());
            _exit(symlink((dir / "victim").c_str(), absolute.c_str()) == 0 ? 0 : 1);
        }
        bool planted = WEXITSTATUS(wait_status(attacker)) == 0;
        int go = open((dir / "go").c_str(), O_WRONLY);
        ASSERT_EQ(write(go, "go\n", 3), 3);
        close(go);
        int status = wait_status_within(pid, 10000);
        EXPECT_FALSE(planted) << safe << ": the neighbour reached " << output;
        EXPECT_EQ(status_of(dir / "victim").st_mode & 07777, 0600u) << safe;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << safe;
        EXPECT_EQ(read_file(dir / "n/t"), "contents") << safe;
        EXPECT_TRUE(leftovers(dir / "n").empty()) << safe;
    }
}
