#include "install/install.h"
#include "install/directories.h"
#include "install/end_status.h"
#include "platform/err.h"
#include "support/attacker_folder.h"
#include "support/installer.h"
#include "support/checked_child.h"
#include "support/in_child.h"
#include "support/installed.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Directories : public ::testing::Test {
protected:
    // The options are global, so they are reset on both sides of a test. Some tests also store
    // pointers to their own local strings in them, which must not outlive the test.
    void SetUp() override { install_options = InstallOptions{}; }
    void TearDown() override { install_options = InstallOptions{}; }

    // create_directory_path in a child that starts in the test's folder
    // with umask 022, so its exits and messages can be seen.
    RunResult create(const std::string &path, mode_t umaskBits = 022, uid_t user = 0)
    {
        std::string cwd = dir.path();
        return run_in_child([&] {
            set_program_name("/usr/bin/install");
            umask(umaskBits);
            // The folder is entered before the user changes, while the original rights still hold.
            // Status 99 marks a failed setup and differs from the 0 and 71 that the tests expect;
            // user 0 means no change of user.
            if (chdir(cwd.c_str()) != 0 || (user != 0 && !become(user)))
                _exit(99);
            create_directory_path(path.c_str());
        });
    }
    // Gives the permission bits including set-user-ID, set-group-ID and sticky, or 0 when the name
    // does not exist. A link is not followed.
    mode_t mode_of(const std::string &name)
    {
        struct stat st;
        return lstat((dir / name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // A link to a directory does not count as one, so a true result means that a real directory
    // sits at that name.
    bool is_dir(const std::string &name)
    {
        struct stat st;
        return lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    TempDir dir;
};

} // namespace

TEST_F(Directories, VerboseLinesTopDown)
{
    install_options.verbose = true;
    // The rows build on each other: after the first, "a/b/c/d" has one component left to make and
    // "a/b" none, so nothing is printed for it. Doubled slashes inside a path stay in the message,
    // while trailing ones are dropped.
    struct Case {
        const char *operand;
        const char *out;
    } cases[] = {
        {"a/b/c", "install: mkdir a\ninstall: mkdir a/b\ninstall: mkdir a/b/c\n"},
        {"a/b/c/d", "install: mkdir a/b/c/d\n"},
        {"a/b", ""},
        {"t/u/", "install: mkdir t\ninstall: mkdir t/u\n"},
        {"p//q", "install: mkdir p\ninstall: mkdir p//q\n"},
        {"x///", "install: mkdir x\n"},
    };
    for (const Case &c : cases) {
        RunResult r = create(c.operand);
        EXPECT_EQ(r.status, 0) << c.operand << r.err;
        EXPECT_EQ(r.out, c.out) << c.operand;
        EXPECT_EQ(r.err, "") << c.operand;
        EXPECT_TRUE(is_dir(c.operand)) << c.operand;
    }
    install_options.verbose = false;
    RunResult quiet = create("q/r");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_TRUE(is_dir("q/r"));
}

TEST_F(Directories, AbsolutePathsAndTheRoot)
{
    install_options.verbose = true;
    std::string deep = dir / "m/n";
    RunResult r = create(deep);
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the two new components are reported; the folders above them exist already.
    EXPECT_EQ(r.out, "install: mkdir " + dir / "m" + "\ninstall: mkdir " + deep + "\n");

    // Under -U nothing is changed, so '/' can be walked without harm.
    install_options.unprivileged = true;
    RunResult root = create("/");
    EXPECT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(root.out + root.err, "");
}

TEST_F(Directories, FatalFailures)
{
    write_file(dir / "file", "x");
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    // This link points to itself, so resolving it fails with ELOOP however often it is tried.
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    ASSERT_EQ(symlink("file", (dir / "to-file").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "made").c_str(), 0755), 0);
    write_file(dir / "made/file", "x");
    struct Case {
        std::string operand;
        std::string err;
    } cases[] = {
        {"file", "install: file exists but is not a directory\n"},
        {"file/sub/deeper", "install: file exists but is not a directory\n"},
        {"made/file/x", "install: made/file exists but is not a directory\n"},
        {"", "install: mkdir : No such file or directory\n"},
        // stat sees nothing, mkdir finds the link: one more look, then stop.
        {"dangling", "install: stat dangling: No such file or directory\n"},
        {"loop/x", "install: stat loop: Too many levels of symbolic links\n"},
        {"to-file/x", "install: to-file exists but is not a directory\n"},
        {"to-file", "install: to-file exists but is not a directory\n"},
    };
    for (const Case &c : cases) {
        RunResult r = create(c.operand);
        // 71 is EX_OSERR from sysexits.h, used here for every failure whether or not a system call
        // supplied the reason.
        EXPECT_EQ(r.status, 71) << c.operand;
        EXPECT_EQ(r.err, c.err) << c.operand;
        EXPECT_EQ(r.out, "") << c.operand;
    }
    EXPECT_FALSE(is_dir("file/sub"));
}

TEST_F(Directories, LinksOnTheWayAreFollowed)
{
    install_options.verbose = true;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (dir / "via").c_str()), 0);
    ASSERT_EQ(symlink("via", (dir / "via-via").c_str()), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "absolute").c_str()), 0);
    // The message keeps the path as typed, while made names the place the link leads to. In
    // "via/../e" the link enters real, whose parent is the test folder, so e appears at the top.
    struct Case {
        const char *operand;
        const char *out;
        const char *made;
    } const cases[] = {
        {"via/a/b", "install: mkdir via/a\ninstall: mkdir via/a/b\n", "real/a/b"},
        {"via-via/c", "install: mkdir via-via/c\n", "real/c"},
        {"absolute/d", "install: mkdir absolute/d\n", "real/d"},
        {"via/../e", "install: mkdir via/../e\n", "e"},
    };
    for (const Case &c : cases) {
        RunResult r = create(c.operand);
        EXPECT_EQ(r.status, 0) << c.operand << r.err;
        EXPECT_EQ(r.out, c.out) << c.operand;
        EXPECT_TRUE(is_dir(c.made)) << c.operand;
    }
}

// A chain of links at the last component is followed as far as the kernel
// follows one in a path, 40 links, and no further.
TEST_F(Directories, LinkChainAtTheLastComponentEndsWhereTheKernelsWould)
{
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    std::string previous = "real";
    // l1 points to real and each later link to the one before, so opening l40 crosses exactly 40
    // links and l41 crosses 41.
    for (int n = 1; n <= 41; n++) {
        char name[8];
        snprintf(name, sizeof name, "l%d", n);
        ASSERT_EQ(symlink(previous.c_str(), (dir / name).c_str()), 0);
        previous = name;
    }
    RunOptions here;
    here.cwd = dir.path();
    RunResult r = run_program({INSTALL_PROGRAM, "-d", "-m", "0750", "l40"}, here);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of("real"), 0750u);
    r = run_program({INSTALL_PROGRAM, "-d", "-m", "0700", "l41"}, here);
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: stat l41: Too many levels of symbolic links\n");
    // The refused run asked for 0700, so the mode left by the run before shows that it changed
    // nothing.
    EXPECT_EQ(mode_of("real"), 0750u);
}

// A link at the last component is followed only in a folder where nobody
// but root and the installing user can have put it (the system's own /lib
// is such a link), or in a sticky folder of theirs when the link is theirs
// too; anywhere else it is refused.
TEST_F(Directories, LinkAtTheLastComponentOnlyWhereNoOtherUserCanPlantIt)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    // The child may run as another user, who has to be able to pass through this folder. A folder
    // further up can still be closed to that user, which the next check finds out.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    if (!reachable_by_others(dir.path()))
        GTEST_SKIP() << dir.path() << " cannot be reached by other users";
    // Owner and mode describe the folder that holds the link, and installer is the user who runs
    // the code. Owning the folder is not enough: with mode 0757 its own user is refused, because
    // others can write there without a sticky bit. In the sticky folder the link's owner decides,
    // so linkOwner comes last with root as the default and a single row sets it.
    struct Case {
        const char *folder;
        uid_t owner;
        mode_t mode;
        const char *operand;
        uid_t installer;
        bool followed;
        uid_t linkOwner = 0;
    } const cases[] = {
        {"system", 0, 0755, "lib", 0, true},
        {"system-slash", 0, 0755, "lib/", 0, true},
        {"own", NOBODY, 0755, "lib", NOBODY, true},
        {"users", NOBODY, 0755, "lib", 0, false},
        {"users-slash", NOBODY, 0755, "lib//", 0, false}, // named without its slashes
        {"group-writable", 0, 0775, "lib", 0, false},
        {"shared", 0, 01777, "lib", 0, true},
        {"shared-foreign-link", 0, 01777, "lib", 0, false, NOBODY},
        {"others-writable", NOBODY, 0757, "lib", NOBODY, false},
    };
    install_options.mode = 0700;
    for (const Case &c : cases) {
        std::string folder = dir / c.folder;
        ASSERT_EQ(mkdir(folder.c_str(), c.mode), 0);
        ASSERT_EQ(mkdir((folder + "/real").c_str(), 0755), 0);
        ASSERT_EQ(symlink("real", (folder + "/lib").c_str()), 0);
        // lchown changes the link itself; chown would go through it and change real.
        ASSERT_EQ(lchown((folder + "/lib").c_str(), c.linkOwner, -1), 0);
        ASSERT_EQ(chown((folder + "/real").c_str(), c.owner, -1), 0);
        ASSERT_EQ(chown(folder.c_str(), c.owner, -1), 0);
        // The mode is set again because mkdir applies the umask: with 022, 0775 would become 0755
        // and the folder would no longer be group-writable.
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        std::string operand = std::string(c.folder) + "/" + c.operand;
        RunResult r = create(operand, 022, c.installer);
        if (c.followed) {
            EXPECT_EQ(r.status, 0) << operand << r.err;
            EXPECT_EQ(r.err, "") << operand;
            // The mode of real tells the outcomes apart: it was made with 0755 and gets 0700 only
            // when the link is followed.
            EXPECT_EQ(mode_of(std::string(c.folder) + "/real"), 0700u) << operand;
        } else {
            EXPECT_EQ(r.status, 71) << operand;
            // The message names the operand without trailing slashes: "users-slash/lib//" becomes
            // "users-slash/lib".
            std::string prefix = operand.substr(0, operand.find_last_not_of('/') + 1);
            EXPECT_EQ(r.err, "install: " + prefix +
                                 ": not following a symbolic link in a folder other users can "
                                 "write\n");
            EXPECT_EQ(mode_of(std::string(c.folder) + "/real"), 0755u) << operand;
        }
    }
}

// Without read permission on its own directory the caller still owns it:
// the mode is set all the same.
TEST_F(Directories, ModeOfAnOwnDirectoryThatCannotBeRead)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    if (!reachable_by_others(dir.path()))
        GTEST_SKIP() << dir.path() << " cannot be reached by other users";
    ASSERT_EQ(mkdir((dir / "mine").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "mine").c_str(), NOBODY, -1), 0);
    // 0300 leaves the owner write and search permission but not read, so opening the directory for
    // reading fails. Root would not notice the missing bit, hence the child runs as NOBODY.
    ASSERT_EQ(chmod((dir / "mine").c_str(), 0300), 0);
    install_options.mode = 0750;
    RunResult r = create("mine", 022, NOBODY);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mode_of("mine"), 0750u);
}

// Earlier components stay when a later one cannot be made.
TEST_F(Directories, CreatedComponentsStayAfterAFailure)
{
    write_file(dir / "a-file", "x");
    RunResult r = create("kept/a-file-not/../../a-file/x");
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: kept/a-file-not/../../a-file exists but is not a directory\n");
    EXPECT_TRUE(is_dir("kept/a-file-not"));
    // Neither was the last folder: both stay as folders on the way are made.
    EXPECT_EQ(mode_of("kept"), 0755u);
    EXPECT_EQ(mode_of("kept/a-file-not"), 0755u);
}

TEST_F(Directories, ModeOnTheLastComponentOnly)
{
    install_options.mode = 0700;
    // The umask 027 turns 0777 into 0750 for the parents. The last component gets exactly the
    // requested 0700.
    RunResult r = create("i/j/k", 027);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of("i"), 0750u);
    EXPECT_EQ(mode_of("i/j"), 0750u);
    EXPECT_EQ(mode_of("i/j/k"), 0700u);

    // An existing directory gets the mode as well, by default 0755.
    install_options.mode = 0755;
    // 0711 differs from the 0755 asked for, so the next check can see that an existing directory
    // was changed.
    ASSERT_EQ(chmod((dir / "i/j").c_str(), 0711), 0);
    EXPECT_EQ(create("i/j").status, 0);
    EXPECT_EQ(mode_of("i/j"), 0755u);
    // The set-group-ID bit has to arrive as well, not just the nine permission bits.
    install_options.mode = 02751;
    EXPECT_EQ(create("i/j").status, 0);
    EXPECT_EQ(mode_of("i/j"), 02751u);
}

TEST_F(Directories, UnprivilegedChangesNothingButLogs)
{
    std::string logPath = dir / "log";
    install_options.unprivileged = true;
    install_options.mode = 0700;
    install_options.ownerName = "nobody";
    install_options.uid = NOBODY;
    install_options.metalogPath = logPath.c_str();
    // Opened once in the parent and used by both children. Append mode puts the second child's
    // line after the first one's.
    install_options.metalog = fopen(logPath.c_str(), "a");
    ASSERT_NE(install_options.metalog, nullptr);
    ASSERT_EQ(mkdir((dir / "old").c_str(), 0711), 0);
    EXPECT_EQ(create("old").status, 0);
    EXPECT_EQ(create("u/v").status, 0);
    fclose(install_options.metalog);
    // The stream is closed, so the pointer is cleared before anything else can use it.
    install_options.metalog = nullptr;
    EXPECT_EQ(mode_of("old"), 0711u);
    // 0755 is what the umask 022 leaves of 0777; the 0700 from the options shows up only in the
    // log. The same holds for the owner below.
    EXPECT_EQ(mode_of("u/v"), 0755u);
    struct stat st;
    ASSERT_EQ(stat((dir / "u/v").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(read_file(logPath), "./old type=dir uname=nobody mode=0700\n"
                                  "./u/v type=dir uname=nobody mode=0700\n");
}

TEST_F(Directories, OneLogLinePerOperandWithItsText)
{
    std::string logPath = dir / "log";
    install_options.metalogPath = logPath.c_str();
    install_options.metalog = fopen(logPath.c_str(), "a");
    install_options.destDir = dir.path().c_str();
    ASSERT_NE(install_options.metalog, nullptr);
    EXPECT_EQ(create(dir / "s t/u").status, 0);
    EXPECT_EQ(create(dir / "s t/u/").status, 0);
    fclose(install_options.metalog);
    install_options.metalog = nullptr;
    // The destDir prefix is replaced by a dot. Spaces separate the fields of a log line, so the
    // one in the name is written as octal 040. The second operand exists already and is logged all
    // the same, with its trailing slash.
    EXPECT_EQ(read_file(logPath), "./s\\040t/u type=dir mode=0755\n./s\\040t/u/ type=dir mode=0755\n");
}

TEST_F(Directories, OwnerAndGroupOfTheLastComponent)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    install_options.uid = 1234;
    EXPECT_EQ(create("o/p").status, 0);
    // UINT32_MAX is the -1 of chown, which leaves that id unchanged. This way owner and group are
    // each tested alone.
    install_options.uid = UINT32_MAX;
    install_options.gid = 4321;
    EXPECT_EQ(create("o/q").status, 0);
    struct stat parent, onlyOwner, onlyGroup;
    ASSERT_EQ(stat((dir / "o").c_str(), &parent), 0);
    ASSERT_EQ(stat((dir / "o/p").c_str(), &onlyOwner), 0);
    ASSERT_EQ(stat((dir / "o/q").c_str(), &onlyGroup), 0);
    EXPECT_EQ(parent.st_uid, 0u);
    EXPECT_EQ(onlyOwner.st_uid, 1234u);
    EXPECT_EQ(onlyOwner.st_gid, parent.st_gid);
    EXPECT_EQ(onlyGroup.st_uid, 0u);
    EXPECT_EQ(onlyGroup.st_gid, 4321u);
}

// chown and chmod failures are warnings; the run goes on and still logs.
// On a folder the run made, either is a failed install that ends the run
// with 71, and a folder that could not get its owner stays as closed as it
// was made.
TEST_F(Directories, ChownAndChmodFailuresWarn)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "roots").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "nobodys").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "nobodys").c_str(), NOBODY, -1), 0);
    std::string cwd = dir.path();
    auto as_nobody = [&](const char *path) {
        return run_in_child([&] {
            set_program_name("install");
            if (chdir(cwd.c_str()) != 0 || !become(NOBODY))
                _exit(99);
            umask(022);
            create_directory_path(path);
            printf("went on, ending with %d\n", end_status());
        });
    };
    struct Case {
        const char *path;
        uid_t uid;
        mode_t mode;
        const char *err;
        int endStatus;
        mode_t modeAfter;
    } const cases[] = {
        {"mine", 0, 0755, "install: chown 0:4294967295 mine: Operation not permitted\n", 71, 0700},
        {"nobodys", 0, 0755, "install: chown 0:4294967295 nobodys: Operation not permitted\n", 0,
         0755},
        {"roots", UINT32_MAX, 0700, "install: chmod 700 roots: Operation not permitted\n", 0, 0755},
    };
    for (const Case &c : cases) {
        install_options.uid = c.uid;
        install_options.mode = c.mode;
        RunResult r = as_nobody(c.path);
        EXPECT_EQ(r.status, 0) << c.path;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "went on, ending with " + std::to_string(c.endStatus) + "\n");
        EXPECT_EQ(mode_of(c.path), c.modeAfter) << c.path;
    }

    RunResult mkdirFails = as_nobody("roots/sub");
    EXPECT_EQ(mkdirFails.status, 71);
    EXPECT_EQ(mkdirFails.err, "install: mkdir roots/sub: Permission denied\n");
}

// Through the built program: operands in order, the first failure ends the
// run and later operands are not started.
TEST(DirectoryMode, OperandsInOrderUntilTheFirstFailure)
{
    TempDir dir;
    write_file(dir / "plain", "x");
    RunOptions here;
    here.cwd = dir.path();
    // The rows share one folder and use different names, so a directory from one row cannot
    // satisfy another. In the last row d stays although plain/e fails, and f is never reached.
    struct Case {
        std::vector<std::string> operands;
        int status;
        const char *out;
        const char *err;
        std::vector<std::string> made;
        std::vector<std::string> absent;
    } cases[] = {
        {{"a/b", "c"}, 0, "install: mkdir a\ninstall: mkdir a/b\ninstall: mkdir c\n", "", {"a/b", "c"}, {}},
        {{"", "never"}, 71, "", "install: mkdir : No such file or directory\n", {}, {"never"}},
        {{"d", "plain/e", "f"}, 71, "install: mkdir d\n", "install: plain exists but is not a directory\n",
         {"d"}, {"f"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {INSTALL_PROGRAM, "-d", "-v"};
        argv.insert(argv.end(), c.operands.begin(), c.operands.end());
        RunResult r = run_program(argv, here);
        EXPECT_EQ(r.status, c.status) << c.operands[0];
        EXPECT_EQ(r.out, c.out) << c.operands[0];
        EXPECT_EQ(r.err, c.err) << c.operands[0];
        for (const std::string &name : c.made)
            EXPECT_EQ(access((dir / name).c_str(), F_OK), 0) << name;
        for (const std::string &name : c.absent)
            EXPECT_NE(access((dir / name).c_str(), F_OK), 0) << name;
    }
}

TEST(DirectoryMode, UnprivilegedRunLogsWhatItDidNotApply)
{
    TempDir dir;
    std::string stage = dir / "stage";
    // The user and group do not exist; with -U the names are only written to the log, so that is
    // no error. The path is logged relative to the folder given with -D.
    RunResult r = run_program({INSTALL_PROGRAM, "-d", "-U", "-o", "no-such-user", "-g", "no-such-group", "-m",
                               "0700", "-f", "nodump,uchg", "-M", dir / "log", "-D", stage, "-T", "kind=docs",
                               stage + "/usr/share/doc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "log"),
              "./usr/share/doc type=dir uname=no-such-user gname=no-such-group mode=0700 flags=nodump,uchg"
              " tags=kind=docs\n");
    struct stat st;
    ASSERT_EQ(stat((stage + "/usr/share/doc").c_str(), &st), 0);
    // The actual mode depends on the umask of the test run, so it is only compared with the
    // requested one.
    EXPECT_NE(st.st_mode & 07777, 0700u);
}

namespace {

// The attributes that file flags stand for (a file system shows others,
// such as ext4's extents).
std::string flag_letters(const std::string &path)
{
    std::string letters;
    for (char c : attributes_of(path))
        if (c == 'd' || c == 'i' || c == 'a')
            letters += c;
    return letters;
}

} // namespace

// A neighbour who owns the folder plants a link where root creates a
// directory: root's owner and mode must not reach what it points to.
TEST(DirectoryMode, PlantedLinkAtTheLastComponentIsRefused)
{
    AttackerFolder f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    f.as_nobody([&] { ASSERT_EQ(symlink(f.victim.c_str(), (f.att + "/d").c_str()), 0); });
    // Following the link would give the victim to nobody with mode 0777, a change that the last
    // check would see.
    RunResult r = run_program({INSTALL_PROGRAM, "-d", "-o", "nobody", "-m", "0777", f.att + "/d"});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: " + f.att + "/d: not following a symbolic link in a folder other users can write\n");
    f.expect_victim_untouched();
}

// The name is swapped for a link after the walk has found the directory
// and before its owner and mode are set: they go onto the directory found.
TEST(DirectoryMode, NameSwappedWhileRunningIsNotFollowed)
{
    AttackerFolder f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    std::string name = f.att + "/d", moved = f.att + "/moved";
    f.as_nobody([&] { ASSERT_EQ(mkdir(name.c_str(), 0755), 0); });
    // The installer is held at its change of owner, when it has already found the directory, so
    // the swap below falls into exactly that gap.
    pid_t pid =
        start_install_stopped("/", {"-d", "-o", "nobody", "-m", "0777", name}, "stop-at-chown");
    ASSERT_GT(pid, 0) << "install did not stop at its change of owner";
    f.as_nobody([&] {
        // The directory is moved and not removed, so its owner and mode can still be read
        // afterwards.
        ASSERT_EQ(rename(name.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(f.victim.c_str(), name.c_str()), 0);
    });
    EXPECT_EQ(continue_to_end(pid), 0);
    f.expect_victim_untouched();
    struct stat st = status_of(moved);
    EXPECT_EQ(st.st_uid, NOBODY);
    // The directory belonged to NOBODY from the start, so the change from 0755 to 0777 is what
    // proves that the installer reached it.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// A directory the walk has just made and is about to enter is swapped for a
// link: root must not go on through it and make the rest of the path where
// the link leads.
TEST(DirectoryMode, MadeDirectorySwappedForALinkIsNotEntered)
{
    AttackerFolder f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    std::string made = f.att + "/a";
    // The path has two components so that there is still something to make inside a after the
    // stop. Owning the folder lets NOBODY rename a although root made it.
    pid_t pid = start_install_stopped("/", {"-d", "-o", "nobody", "-m", "0777", made + "/b"},
                                      "stop-after-mkdir");
    ASSERT_GT(pid, 0) << "install did not stop after making a directory";
    f.as_nobody([&] {
        ASSERT_EQ(rename(made.c_str(), (f.att + "/moved").c_str()), 0);
        ASSERT_EQ(symlink(f.victim.c_str(), made.c_str()), 0);
    });
    EXPECT_EQ(continue_to_end(pid), 71);
    // Had the walk gone on by name, b would have been made inside the victim.
    EXPECT_FALSE(exists(f.victim + "/b"));
    f.expect_victim_untouched();
}

// A link that root's own folder holds may lead on through a link in a
// folder of another user's; that second link is judged as if it had been
// named, and is not followed.
TEST(DirectoryMode, TrustedLinkLeadingToAnUntrustedLinkIsRefused)
{
    AttackerFolder f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    std::string trusted = f.dir / "trusted";
    ASSERT_EQ(mkdir(trusted.c_str(), 0755), 0);
    // A relative target starts at the folder that holds the link, so this leads to x in the other
    // user's folder beside it.
    ASSERT_EQ(symlink("../att/x", (trusted + "/l").c_str()), 0);
    f.as_nobody([&] { ASSERT_EQ(symlink(f.victim.c_str(), (f.att + "/x").c_str()), 0); });
    RunResult r =
        run_program({INSTALL_PROGRAM, "-d", "-o", "nobody", "-m", "0777", trusted + "/l"});
    EXPECT_EQ(r.status, 71);
    // The message names the operand as given, not the second link that caused the refusal.
    EXPECT_EQ(r.err, "install: " + trusted + "/l: not following a symbolic link in a folder other users can write\n");
    f.expect_victim_untouched();
    // The same chain through root's own folders alone is followed to its end.
    ASSERT_EQ(mkdir((f.dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../real", (trusted + "/m").c_str()), 0);
    // n leads to m and m to real, so two links are crossed and the mode has to land on real.
    ASSERT_EQ(symlink("m", (trusted + "/n").c_str()), 0);
    r = run_program({INSTALL_PROGRAM, "-d", "-m", "0750", trusted + "/n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(status_of(f.dir / "real").st_mode & 07777, 0750u);
}

// -f gives the last directory its flags as files get them, so the log
// records flags the directory has; an immutable one is opened up for a
// new mode and closed again.
TEST(DirectoryMode, FlagsGoOntoTheLastComponent)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    TempDir dir;
    RunOptions here;
    here.cwd = dir.path();
    // The rows run in order on one folder. c is made immutable with 0700, then gets 0750 while it
    // is immutable and must be immutable again afterwards. The nouchg row gives it the default
    // 0755 and clears the flag, without which the temporary folder could not be removed. With -U
    // the flag is not set at all.
    struct Case {
        std::vector<std::string> args;
        const char *path;
        mode_t mode;
        const char *attributes;
    } const cases[] = {
        {{"-f", "nodump", "-M", "log", "a/b"}, "a/b", 0755, "d"},
        {{"-f", "uchg", "-m", "0700", "c"}, "c", 0700, "i"},
        {{"-f", "uchg", "-m", "0750", "c"}, "c", 0750, "i"},
        {{"-f", "nouchg", "c"}, "c", 0755, ""},
        {{"-U", "-f", "nodump", "e"}, "e", 0755, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {INSTALL_PROGRAM, "-d"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv, here);
        EXPECT_EQ(r.status, 0) << c.path << r.err;
        EXPECT_EQ(r.err, "") << c.path;
        EXPECT_EQ(flag_letters(dir / c.path), c.attributes) << c.path;
        EXPECT_EQ(status_of(dir / c.path).st_mode & 07777, c.mode) << c.path;
    }
    // The parent made on the way to a/b gets no flags. Only that row passes -M, so the log holds a
    // single line.
    EXPECT_EQ(flag_letters(dir / "a"), "");
    EXPECT_EQ(read_file(dir / "log"), "./a/b type=dir mode=0755 flags=nodump\n");
}

namespace {

mode_t current_umask()
{
    mode_t bits = umask(0);
    umask(bits);
    return bits;
}

std::string repeated(const std::string &piece, int times)
{
    std::string text;
    for (int i = 0; i < times; i++)
        text += piece;
    return text;
}

} // namespace

// A folder is never wider than its final mode, not even for a moment: the
// one -d names is made closed (0700) and opened to its mode once its owner
// is set, a folder on the way gets its mode at once, and which one is the
// last is known also when the operand climbs with '..'. Seen right after
// the first folder the run makes.
TEST(DirectoryMode, NewFolderIsNeverWiderThanItsFinalMode)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    mode_t onTheWay = 0755 & ~current_umask();
    struct Final {
        std::string name;
        mode_t mode;
        uid_t owner;
    };
    struct Case {
        std::vector<std::string> args;
        const char *existing; // made before the run, or null
        std::string firstMade;
        mode_t whenMade;
        std::vector<Final> finals;
        const char *linkName = nullptr; // a link made before the run, to linkText
        const char *linkText = nullptr;
    } const cases[] = {
        {{"-m", "0700", "pub/priv"}, "pub", "pub/priv", 0700, {{"pub/priv", 0700, 0}}},
        {{"-o", "nobody", "-m", "0750", "e"}, nullptr, "e", 0700, {{"e", 0750, NOBODY}}},
        {{"-m", "0711", "a/b/.."}, nullptr, "a", 0700, {{"a", 0711, 0}, {"a/b", onTheWay, 0}}},
        {{"-m", "0700", "c/d/../d"}, "c", "c/d", 0700, {{"c/d", 0700, 0}}},
        {{"-m", "0700", "f/g"}, nullptr, "f", onTheWay, {{"f", onTheWay, 0}, {"f/g", 0700, 0}}},
        {{"-U", "-m", "0700", "u"}, nullptr, "u", onTheWay, {{"u", onTheWay, 0}}},
        // After '..' a link leads back to the folder just made, or away
        // from it: the text alone does not say which folder is the last.
        {{"-m", "0700", "dn/../ldn"}, nullptr, "dn", 0700, {{"dn", 0700, 0}}, "ldn", "dn"},
        {{"-m", "0700", "d/../ly/../d"},
         "x/y",
         "d",
         0700,
         {{"d", onTheWay, 0}, {"x/d", 0700, 0}},
         "ly",
         "x/y"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        if (c.existing != nullptr) {
            std::string existing = c.existing;
            for (size_t at = existing.find('/'); at != std::string::npos;
                 at = existing.find('/', at + 1))
                ASSERT_EQ(mkdir((dir / existing.substr(0, at)).c_str(), 0755), 0);
            ASSERT_EQ(mkdir((dir / existing).c_str(), 0755), 0);
        }
        if (c.linkName != nullptr) {
            ASSERT_EQ(symlink(c.linkText, (dir / c.linkName).c_str()), 0);
        }
        const std::string &operand = c.args.back();
        pid_t pid = start_install_stopped(dir.path(), joined({"-d"}, c.args), "stop-after-mkdir");
        ASSERT_GT(pid, 0) << operand << ": install did not stop after making a folder";
        EXPECT_EQ(status_of(dir / c.firstMade).st_mode & 07777, c.whenMade) << operand;
        EXPECT_EQ(continue_to_end(pid), 0) << operand;
        for (const Final &f : c.finals) {
            struct stat st = status_of(dir / f.name);
            EXPECT_EQ(st.st_mode & 07777, f.mode) << operand << ": " << f.name;
            EXPECT_EQ(st.st_uid, f.owner) << operand << ": " << f.name;
            if (f.name == c.firstMade) {
                EXPECT_EQ(c.whenMade & ~f.mode & 077, 0u) << operand << ": wider when made";
            }
        }
    }
}

// The walk has no limits of its own: a path of any depth, and one that
// climbs back up all of it, needs only a few descriptors, and a link's text
// may be as long as the kernel allows.
TEST(DirectoryMode, NoLimitsTheKernelDoesNotHave)
{
    TempDir dir;
    write_file(dir / "src", "new\n");
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    std::string deep = repeated("d/", 599) + "d";
    std::string back = deep + "/" + repeated("../", 599) + "x";
    std::string underFewDescriptors = repeated("e/", 99) + "e";
    ASSERT_EQ(symlink((repeated("./", 550) + "real").c_str(), (dir / "long").c_str()), 0);
    ASSERT_EQ(symlink((repeated("./", 2045) + "/real").c_str(), (dir / "longest").c_str()), 0);
    ASSERT_EQ(status_of(dir / "longest").st_size, 4095);
    auto fewDescriptors = [] {
        struct rlimit limit = {64, 64};
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    };
    struct Case {
        std::vector<std::string> args;
        std::string made;
    } const cases[] = {
        {{"-d", deep}, deep},
        {{"-d", back}, "d/x"},
        {{"-d", "long/sub"}, "real/sub"},
        {{"-d", "longest/sub2"}, "real/sub2"},
        {{"src", "long/p"}, "real/p"},
        {{"src", "longest/q"}, "real/q"},
    };
    for (const Case &c : cases) {
        RunResult r = run_install(dir, c.args);
        EXPECT_EQ(r.status, 0) << c.made << ": " << r.err;
        EXPECT_TRUE(exists(dir / c.made)) << c.made;
    }
    RunResult few = run_install_prepared(dir, {"-d", underFewDescriptors}, fewDescriptors);
    EXPECT_EQ(few.status, 0) << few.err;
    EXPECT_TRUE(exists(dir / underFewDescriptors));

    // Nor does a chain of 40 links, as many as the kernel follows, hold a
    // descriptor for each link on it.
    ASSERT_EQ(symlink("real", (dir / "c40").c_str()), 0);
    // Appended, not "c" + ...: g++ 12 warns falsely (-Wrestrict) on that form.
    auto chain_name = [](int n) {
        std::string name = "c";
        name += std::to_string(n);
        return name;
    };
    for (int i = 39; i >= 1; i--)
        ASSERT_EQ(symlink(chain_name(i + 1).c_str(), (dir / chain_name(i)).c_str()), 0);
    auto veryFewDescriptors = [] {
        struct rlimit limit = {24, 24};
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    };
    RunResult chained = run_install_prepared(dir, {"-d", "c1/chained"}, veryFewDescriptors);
    EXPECT_EQ(chained.status, 0) << chained.err;
    EXPECT_TRUE(exists(dir / "real/chained"));
}

// Deep in a path, the walk holds no descriptor of the folders far above it;
// '..' climbs back to them only where the folder below is still inside the
// very folder the walk came through. nobody moves a folder, with all that
// lies below it, into root's sticky folder while the walk is deep below
// it: climbing back out of it the walk finds another parent and stops,
// and makes nothing anywhere.
TEST(DirectoryMode, DotDotFarUpIsStillTheFolderTheWalkCameThrough)
{
    AttackerFolder f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    std::string shared = f / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::string down = "b/" + repeated("d/", 20) + "stopme";
    f.as_nobody([&] {
        std::string made = f.att;
        for (const std::string &name : {std::string("b"), std::string("d")}) {
            made += "/" + name;
            ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
        }
    });
    f.as_nobody([&] {
        std::string made = f.att + "/b/d";
        for (int i = 0; i < 19; i++)
            ASSERT_EQ(mkdir((made += "/d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((made + "/stopme").c_str(), 0755), 0);
    });
    std::string operand = "att/" + down + "/" + repeated("../", 21) + "new";
    pid_t pid = start_install_stopped(f.dir.path(), {"-d", "-o", "nobody", "-m", "0777", operand},
                                      "stop-after-open", {"INSTALL_FAULT_NAME=stopme"});
    ASSERT_GT(pid, 0) << "install did not stop after opening stopme";
    f.as_nobody([&] {
        ASSERT_EQ(rename((f.att + "/b/d").c_str(), (shared + "/d").c_str()), 0);
    });
    EXPECT_EQ(continue_to_end(pid), 71);
    EXPECT_FALSE(exists(shared + "/new"));
    EXPECT_FALSE(exists(f.att + "/b/new"));
    EXPECT_FALSE(exists(f.att + "/new"));
    struct stat st = status_of(shared);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

// In a private mount namespace, with scratch tmpfs over /mnt: '..' right
// after the first component of an absolute path climbs to '/'; /dev/fd/3
// held on a file system unmounted lazily leads into that file system, not
// to the folder its mount point covered; and on a read-only file system an
// existing folder that cannot get its owner or mode is warned about and the
// run succeeds, while a folder that cannot be made fails it.
TEST(DirectoryMode, AbsoluteDotDotAndReadOnlyFoldersOnAScratchMount)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    if (access("/mnt", F_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs /mnt and unshare";
    const char *script = "mount -t tmpfs scratch /mnt || exit 90\n"
                         "\"$0\" -d /mnt/../mnt/c; echo \"dotdot $?\"\n"
                         "[ -d /mnt/c ] && echo made /mnt/c; [ -e /mnt/mnt ] && echo made /mnt/mnt\n"
                         "mkdir /mnt/lazy && mount -t tmpfs lazy /mnt/lazy && exec 3</mnt/lazy &&\n"
                         "  umount -l /mnt/lazy || exit 92\n"
                         "in=install-test-lazy-$$\n"
                         "\"$0\" -d -m 0700 /dev/fd/3/$in; echo \"lazy $?\"\n"
                         "[ -d /dev/fd/3/$in ] && echo made in the unmounted file system\n"
                         "[ -e /mnt/lazy/$in ] && echo made in the covered folder\n"
                         "[ -d /$in ] && rmdir /$in && echo made in /\n"
                         "exec 3<&-\n"
                         "mkdir -p /mnt/ro/etc && mount -o remount,ro /mnt || exit 91\n"
                         "\"$0\" -d -o nobody -m 700 /mnt/ro/etc; echo \"existing $?\"\n"
                         "\"$0\" -d /mnt/ro/new; echo \"new $?\"\n";
    RunResult r = run_program({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                               "-c", script, INSTALL_PROGRAM},
                              RunOptions{});
    if ((r.status >= 90 && r.status <= 92) || r.err.find("unshare:") == 0)
        GTEST_SKIP() << "no scratch mount here: " << r.err;
    EXPECT_EQ(r.out, "dotdot 0\nmade /mnt/c\nlazy 0\nmade in the unmounted file system\n"
                     "existing 0\nnew 71\n");
    EXPECT_EQ(r.err, "install: chown 65534:4294967295 /mnt/ro/etc: Read-only file system\n"
                     "install: chmod 700 /mnt/ro/etc: Read-only file system\n"
                     "install: mkdir /mnt/ro/new: Read-only file system\n");
}
