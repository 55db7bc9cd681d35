// Paths that root walks through folders other users can write: links and
// '..' on the way to the target's folder and in -d, the strip program's
// private folder, stripping where /proc is missing, and the log entry of a
// hard link. Each attack is played out while the fault library holds the
// installer at a named point; the paths a system and a user rely on keep
// working.
#include "support/checked_child.h"
#include "support/installed.h"
#include "support/attacker_folder.h"
#include "support/installer.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string REFUSED =
    ": not following a symbolic link in a folder other users can write\n";

std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    closedir(d);
    return names;
}

// A scratch folder laid out as a small system, all of it root's (mode 0755)
// but for "att", which belongs to nobody; "victim" is a folder of root's
// (0700) holding a file no run may touch, and "shared" is root's sticky
// folder open to everyone, as /tmp is.
struct Layout : AttackerFolder {
    std::string shared = dir / "shared";

    Layout()
    {
        if (!running_as_root())
            return;
        write_file(victim + "/tgt", "root's\n", 0600);
        EXPECT_EQ(mkdir(shared.c_str(), 0755), 0);
        EXPECT_EQ(chmod(shared.c_str(), 01777), 0);
        write_file(dir / "src", "new\n", 0644);
    }
    void expect_untouched(const std::string &folder, mode_t mode, const std::string &label)
    {
        struct stat st = status_of(folder);
        EXPECT_EQ(st.st_uid, 0u) << label;
        EXPECT_EQ(st.st_mode & 07777, mode) << label;
    }
    void expect_victim_untouched(const std::string &label)
    {
        AttackerFolder::expect_victim_untouched(label);
        EXPECT_EQ(names_in(victim), std::set<std::string>{"tgt"}) << label;
        EXPECT_EQ(read_file(victim + "/tgt"), "root's\n") << label;
        EXPECT_EQ(status_of(victim + "/tgt").st_mode & 07777, 0600u) << label;
    }
};

RunResult run_in(const std::string &cwd, std::vector<std::string> args,
                 std::vector<std::string> env = {})
{
    args.insert(args.begin(), INSTALL_PROGRAM);
    RunOptions options;
    options.cwd = cwd;
    options.setEnv = env;
    options.unsetEnv = {"DONTSTRIP", "STRIPBIN"};
    return run_program(args, options);
}

// Records each start's arguments, one line each, and strips by copying.
void make_recording_strip(const std::string &path, const std::string &record)
{
    write_file(path,
               "#!/bin/sh\n"
               "echo \"$*\" >>'" + record + "'\n"
               "if [ \"$1\" = -o ]; then cat \"$4\" >\"$2\"; fi\n",
               0755);
}

// The one folder of the installer's in folder, where it is stopped; when
// there is not just one, it is let go to its end and "" is returned.
std::string private_folder_of(const std::string &folder, pid_t pid)
{
    std::vector<std::string> made = leftovers(folder);
    if (made.size() == 1)
        return made[0];
    ADD_FAILURE() << made.size() << " private folders in " << folder;
    continue_to_end(pid);
    return "";
}

// Starts -s of src to att/tgt, stopped at fault, and as nobody puts decoy
// at the name of the private folder the run made (that folder goes aside):
// the path of that name, with the stopped pid in *pid, or "" (and nothing
// left stopped) when the run did not stop there with one folder made.
std::string swap_private_folder(Layout &f, const char *fault, const std::string &decoy, pid_t *pid)
{
    make_recording_strip(f / "strip", f / "record");
    *pid = start_install_stopped(f.dir.path(), {"-s", "src", f.att + "/tgt"}, fault,
                                 {"STRIPBIN=" + f / "strip"});
    if (*pid <= 0) {
        ADD_FAILURE() << "install did not stop at " << fault;
        return "";
    }
    std::string made = private_folder_of(f.att, *pid);
    if (made.empty())
        return "";
    std::string privateFolder = f.att + "/" + made;
    f.as_nobody([&] {
        ASSERT_EQ(rename(privateFolder.c_str(), (f.att + "/aside").c_str()), 0);
        ASSERT_EQ(rename(decoy.c_str(), privateFolder.c_str()), 0);
    });
    return privateFolder;
}

} // namespace

// nobody swaps a folder on the target's path for a link to root's folder
// just before the walk opens it: the walk finds the link in nobody's folder
// and refuses it, whether a file is copied, copied with -S, or -d makes a
// folder beyond it.
TEST(TrustedWalk, FolderSwappedForALinkBeforeItIsOpenedIsRefused)
{
    struct Case {
        const char *label;
        std::vector<std::string> options;
        const char *last;
    } const cases[] = {
        {"copy", {}, "tgt"},
        {"safe copy", {"-S"}, "tgt"},
        {"directory", {"-d", "-m", "0777"}, "new"},
    };
    for (const Case &c : cases) {
        Layout f;
        if (!f.skipped.empty())
            GTEST_SKIP() << f.skipped;
        std::string sub = f.att + "/sub";
        f.as_nobody([&] { ASSERT_EQ(mkdir(sub.c_str(), 0755), 0); });
        std::vector<std::string> args = c.options;
        if (c.options.empty() || c.options[0] != "-d")
            args.push_back("src");
        args.push_back(sub + "/" + c.last);
        pid_t pid = start_install_stopped(f.dir.path(), args, "stop-before-open",
                                          {"INSTALL_FAULT_NAME=sub"});
        ASSERT_GT(pid, 0) << c.label << ": install did not stop before opening the folder";
        f.as_nobody([&] {
            ASSERT_EQ(rename(sub.c_str(), (f.att + "/sub.real").c_str()), 0);
            ASSERT_EQ(symlink(f.victim.c_str(), sub.c_str()), 0);
        });
        EXPECT_EQ(continue_to_end(pid), 71) << c.label;
        f.expect_victim_untouched(c.label);
        EXPECT_TRUE(names_in(f.att + "/sub.real").empty()) << c.label;
    }
}

// nobody moves its folder x into root's sticky folder once the walk has
// entered it: the '..' after it is the folder the walk came through, so
// root's owner and mode, and a new folder, stay in nobody's folder.
TEST(TrustedWalk, DotDotIsTheFolderTheWalkCameThrough)
{
    struct Case {
        const char *rest;
        const char *made; // relative to att, or null
    } const cases[] = {
        {"x/..", nullptr},
        {"x/../sub", "sub"},
    };
    for (const Case &c : cases) {
        Layout f;
        if (!f.skipped.empty())
            GTEST_SKIP() << f.skipped;
        std::string x = f.att + "/x";
        f.as_nobody([&] { ASSERT_EQ(mkdir(x.c_str(), 0755), 0); });
        std::string operand = f.att + "/" + c.rest;
        pid_t pid = start_install_stopped(f.dir.path(), {"-d", "-o", "nobody", "-m", "0700", operand},
                                          "stop-after-open", {"INSTALL_FAULT_NAME=x"});
        ASSERT_GT(pid, 0) << c.rest << ": install did not stop after opening x";
        f.as_nobody([&] { ASSERT_EQ(rename(x.c_str(), (f.shared + "/x").c_str()), 0); });
        EXPECT_EQ(continue_to_end(pid), 0) << c.rest;
        f.expect_untouched(f.shared, 01777, c.rest);
        EXPECT_EQ(names_in(f.shared), std::set<std::string>{"x"}) << c.rest;
        std::string last = c.made != nullptr ? f.att + "/" + c.made : f.att;
        struct stat st = status_of(last);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.rest;
        EXPECT_EQ(st.st_uid, NOBODY) << c.rest;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.rest;
    }
}

// Between making the strip program's private folder and opening it, nobody
// renames it aside and puts another folder at its name: a folder of root's
// own holding files, or an empty one of nobody's. Neither is the folder
// just made: nothing is written into it or taken from it, and the file is
// stripped in a fresh folder instead.
TEST(TrustedWalk, PrivateFolderSwappedBeforeItIsOpenedIsNotUsed)
{
    struct Case {
        const char *label;
        uid_t owner;
        bool holdsFiles;
    } const cases[] = {
        {"root's folder holding files", 0, true},
        {"another user's empty folder", NOBODY, false},
    };
    for (const Case &c : cases) {
        Layout f;
        if (!f.skipped.empty())
            GTEST_SKIP() << f.skipped;
        std::string decoy = f.att + "/decoy";
        ASSERT_EQ(mkdir(decoy.c_str(), 0700), 0);
        if (c.holdsFiles)
            write_file(decoy + "/keep", "root's own\n", 0600);
        ASSERT_EQ(chown(decoy.c_str(), c.owner, c.owner), 0);
        pid_t pid;
        std::string privateFolder = swap_private_folder(f, "stop-after-mkdir", decoy, &pid);
        if (privateFolder.empty())
            return;
        std::string made = privateFolder.substr(f.att.size() + 1);
        EXPECT_EQ(continue_to_end(pid), 0) << c.label;
        struct stat st = status_of(privateFolder);
        EXPECT_EQ(st.st_uid, c.owner) << c.label;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.label;
        std::set<std::string> held = names_in(privateFolder);
        EXPECT_EQ(held, c.holdsFiles ? std::set<std::string>{"keep"} : std::set<std::string>{})
            << c.label;
        if (c.holdsFiles) {
            EXPECT_EQ(read_file(privateFolder + "/keep"), "root's own\n") << c.label;
        }
        EXPECT_EQ(read_file(f.att + "/tgt"), "new\n") << c.label;
        std::string args = read_file(f / "record");
        EXPECT_TRUE(std::regex_match(args, std::regex("-o /proc/[0-9]+/fd/[0-9]+/tgt -- src\n")))
            << c.label << ": " << args;
        EXPECT_EQ(leftovers(f.att), std::vector<std::string>{made}) << c.label;
    }
}

// Once the file is stripped and about to be published, nobody renames the
// private folder aside and puts an empty folder of root's at its name: the
// removal afterwards takes only the folder the run made, by its
// descriptor, and leaves the one at the name alone.
TEST(TrustedWalk, PrivateFolderSwappedBeforeItsRemovalIsNotRemoved)
{
    Layout f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    std::string decoy = f.att + "/decoy";
    ASSERT_EQ(mkdir(decoy.c_str(), 0700), 0);
    pid_t pid;
    std::string privateFolder = swap_private_folder(f, "stop-at-rename", decoy, &pid);
    if (privateFolder.empty())
        return;
    EXPECT_EQ(continue_to_end(pid), 0);
    EXPECT_EQ(read_file(f.att + "/tgt"), "new\n");
    ASSERT_TRUE(exists(privateFolder));
    f.expect_untouched(privateFolder, 0700, "the folder put at the name");
    EXPECT_TRUE(names_in(f.att + "/aside").empty());
}

// Where /proc is missing the strip program is given the path through the
// target's folder, and only where nobody but root can change where it
// leads; elsewhere the run stops before anything is changed.
TEST(TrustedWalk, StripWithoutProc)
{
    Layout f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    const std::string hideProc = "mount -t tmpfs none /proc && test ! -e /proc/self";
    if (run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", hideProc}).status != 0)
        GTEST_SKIP() << "no mount namespace without /proc can be made here";
#ifdef __SANITIZE_ADDRESS__
    // Its runtime reads its settings, and checks for leaks, through /proc.
    GTEST_SKIP() << "the sanitizer build of the installer cannot run without /proc";
#endif
    make_recording_strip(f / "strip", f / "record");
    ASSERT_EQ(mkdir((f / "bin").c_str(), 0755), 0);
    write_file(f.att + "/old", "old\n", 0644);
    struct Case {
        std::string target;
        int status;
    } const cases[] = {
        {"bin/prog", 0},
        {f.att + "/prog", 71},
        {f.att + "/old", 71},
    };
    for (const Case &c : cases) {
        unlink((f / "record").c_str());
        // The harness proves again that /proc is gone before the installer
        // runs.
        RunOptions options;
        options.cwd = f.dir.path();
        options.setEnv = {"STRIPBIN=" + f / "strip"};
        options.unsetEnv = {"DONTSTRIP"};
        RunResult r = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                   hideProc + " && exec \"$@\"", "sh", INSTALL_PROGRAM, "-s",
                                   "src", c.target},
                                  options);
        EXPECT_EQ(r.status, c.status) << c.target << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(f / c.target), "new\n");
            std::string args = read_file(f / "record");
            EXPECT_TRUE(std::regex_match(args, std::regex("-o bin/INS@[A-Za-z0-9]{6}/prog -- src\n")))
                << args;
            continue;
        }
        EXPECT_EQ(r.err, "install: " + c.target +
                             ": not stripped: without /proc, the strip program would be given a "
                             "path through folders other users can write\n");
        EXPECT_FALSE(exists(f / "record")) << c.target;
        EXPECT_TRUE(leftovers(f.att).empty()) << c.target;
    }
    EXPECT_EQ(read_file(f.att + "/old"), "old\n");
    EXPECT_FALSE(exists(f.att + "/prog"));
}

// The hard link just made is swapped for a symbolic link to root's file
// before its log entry is taken: the entry must not describe that file.
TEST(TrustedWalk, HardLinkSwappedBeforeItIsLoggedIsNotFollowed)
{
    Layout f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    std::string link = f.att + "/hl";
    pid_t pid = start_install_stopped(f.dir.path(), {"-M", "log", "-l", "h", "src", link},
                                      "stop-after-link");
    ASSERT_GT(pid, 0) << "install did not stop after making the link";
    f.as_nobody([&] {
        ASSERT_EQ(unlink(link.c_str()), 0);
        ASSERT_EQ(symlink((f.victim + "/tgt").c_str(), link.c_str()), 0);
    });
    EXPECT_EQ(continue_to_end(pid), 71);
    EXPECT_EQ(read_file(f / "log"), "");
    f.expect_victim_untouched("hard link");
}

// What systems and users rely on keeps working: links root made in root's
// own folders (a merged /usr, /usr/local elsewhere), a link of root's in a
// sticky folder, relative paths with '.' and '..', and -d on a link.
TEST(TrustedWalk, LinksRootMadeAreFollowed)
{
    Layout f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    for (const char *folder : {"usr", "usr/bin", "usr/lib", "opt", "opt/local"})
        ASSERT_EQ(mkdir((f / folder).c_str(), 0755), 0);
    ASSERT_EQ(chmod((f / "usr/lib").c_str(), 0700), 0);
    ASSERT_EQ(symlink("usr/bin", (f / "bin").c_str()), 0);
    ASSERT_EQ(symlink("usr/lib", (f / "lib").c_str()), 0);
    ASSERT_EQ(symlink((f / "opt/local").c_str(), (f / "usr/local").c_str()), 0);
    ASSERT_EQ(symlink("../usr/bin", (f.shared + "/l").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string result;
    } const cases[] = {
        {{"src", f / "bin/p1"}, "usr/bin/p1"},
        {{"src", "bin/p2"}, "usr/bin/p2"},
        {{"src", f / "usr/local/p3"}, "opt/local/p3"},
        {{"src", "usr/./lib/../bin//p4"}, "usr/bin/p4"},
        {{"src", "shared/l/p5"}, "usr/bin/p5"},
        {{"-S", "-l", "s", "src", "bin/p6"}, "usr/bin/p6"},
        {{"-d", "-m", "0755", f / "lib"}, "usr/lib"},
    };
    for (const Case &c : cases) {
        RunResult r = run_in(f.dir.path(), c.args);
        EXPECT_EQ(r.status, 0) << c.result << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.result;
        EXPECT_TRUE(exists(f / c.result)) << c.result;
    }
    EXPECT_EQ(status_of(f / "usr/lib").st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(f / "usr/bin/p1"), "new\n");
}

// A user installs through links in folders of their own, and through a
// link root made in a folder only root can write.
TEST(TrustedWalk, UserInstallsThroughOwnLinks)
{
    Layout f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    std::string why;
    std::string program = copy_for_other_users(INSTALL_PROGRAM, why);
    if (program.empty())
        GTEST_SKIP() << why;
    f.as_nobody([&] {
        ASSERT_EQ(mkdir((f.att + "/real").c_str(), 0755), 0);
        ASSERT_EQ(symlink("real", (f.att + "/l").c_str()), 0);
    });
    RunOptions options;
    options.cwd = f.att;
    RunResult r = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", program, "../src", "l/p"},
                              options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(f.att + "/real/p"), "new\n");
    RunResult d = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", program, "-d", "-m", "0750", "l/sub"},
                              options);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(status_of(f.att + "/real/sub").st_mode & 07777, 0750u);

    ASSERT_EQ(mkdir((f / "roots").c_str(), 0755), 0);
    ASSERT_EQ(symlink((f.att + "/real").c_str(), (f / "roots/into").c_str()), 0);
    RunResult rootsLink = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", program, "../src", "../roots/into/q"},
                                      options);
    EXPECT_EQ(rootsLink.status, 0) << rootsLink.err;
    EXPECT_EQ(rootsLink.err, "");
    EXPECT_EQ(read_file(f.att + "/real/q"), "new\n");
}

// Root meets a link that another user could have put there: in that user's
// folder, or theirs in a sticky folder. Copies, links and -d all refuse it,
// naming the path up to the link, and change nothing.
TEST(TrustedWalk, LinkAnotherUserCouldHavePutIsRefused)
{
    Layout f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    f.as_nobody([&] {
        ASSERT_EQ(symlink(f.victim.c_str(), (f.att + "/l").c_str()), 0);
        ASSERT_EQ(symlink(f.victim.c_str(), (f.shared + "/n").c_str()), 0);
    });
    struct Case {
        std::vector<std::string> args;
        std::string refused;
    } const cases[] = {
        {{"src", f.att + "/l/tgt"}, f.att + "/l"},
        {{"-S", "src", f.att + "/l/tgt"}, f.att + "/l"},
        {{"-l", "s", "src", f.att + "/l/new"}, f.att + "/l"},
        {{"-l", "h", "src", f.att + "/l/new"}, f.att + "/l"},
        {{"-d", "-m", "0777", f.att + "/l/new/deeper"}, f.att + "/l"},
        {{"-d", "-m", "0777", f.att + "/l"}, f.att + "/l"},
        {{"src", f.shared + "/n/tgt"}, f.shared + "/n"},
    };
    for (const Case &c : cases) {
        RunResult r = run_in(f.dir.path(), c.args);
        EXPECT_EQ(r.status, 71) << c.refused;
        EXPECT_EQ(r.err, "install: " + c.refused + REFUSED);
        f.expect_victim_untouched(c.refused);
    }
}

// A path may pass 40 links, as the kernel allows; one more is a loop.
TEST(TrustedWalk, FortyLinksAtMost)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (dir / "l40").c_str()), 0);
    auto name = [](int i) {
        std::string text = "l";
        return text.append(std::to_string(i));
    };
    for (int i = 39; i >= 0; i--)
        ASSERT_EQ(symlink(name(i + 1).c_str(), (dir / name(i)).c_str()), 0);
    write_file(dir / "src", "new\n");
    RunResult r = run_in(dir.path(), {"src", "l1/p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "real/p"), "new\n");
    r = run_in(dir.path(), {"src", "l0/p"});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: l0/p: Too many levels of symbolic links\n");
    r = run_in(dir.path(), {"-d", "l0/sub"});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: stat l0: Too many levels of symbolic links\n");
}

namespace {

// Runs the installer with the folder this process holds as folder open as
// its descriptor 3. The child starts with nothing open past 2, and takes the
// very folder up again through this process's descriptor in /proc, whatever
// its name now and even when it is removed.
RunResult run_holding(const Layout &f, int folder, const std::vector<std::string> &args)
{
    std::string held = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(folder);
    return run_install_prepared(f.dir, args, [held] {
        int fd = open(held.c_str(), O_RDONLY | O_DIRECTORY);
        return fd == 3 || (fd >= 0 && dup2(fd, 3) == 3);
    });
}

ino_t inode_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

} // namespace

// /dev/fd/3 is the folder descriptor 3 holds, not the name that folder has
// now. Root holds its folder X inside nobody's folder; nobody removes X and
// makes a folder named as the kernel names a removed one, "X (deleted)":
// nothing is written into it or changed on it, and the run fails as a
// write into a removed folder does.
TEST(TrustedWalk, DescriptorLinkOfARemovedFolderLeadsNowhere)
{
    Layout f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    std::string x = f.att + "/X";
    std::string decoy = f.att + "/X (deleted)";
    ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
    int held = open(x.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    f.as_nobody([&] {
        ASSERT_EQ(rmdir(x.c_str()), 0);
        ASSERT_EQ(mkdir(decoy.c_str(), 0755), 0);
    });
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"src", "/dev/fd/3/"}, "install: /dev/fd/3/src: No such file or directory\n"},
        {{"src", "/dev/fd/3/new"}, "install: /dev/fd/3/new: No such file or directory\n"},
        {{"-d", "-o", "0", "-m", "4755", "/dev/fd/3"},
         "install: stat /dev/fd/3: No such file or directory\n"},
        {{"-d", "/dev/fd/3/sub"}, "install: stat /dev/fd/3: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        RunResult r = run_holding(f, held, c.args);
        EXPECT_EQ(r.status, 71) << c.args.back();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names_in(decoy), std::set<std::string>{}) << c.args.back();
        struct stat st = status_of(decoy);
        EXPECT_EQ(st.st_uid, NOBODY) << c.args.back();
        EXPECT_EQ(st.st_mode & 07777, 0755u) << c.args.back();
    }
    close(held);
}

// Root installs through /dev/fd/3 into its folder X inside nobody's folder
// while nobody keeps swapping X with a folder of its own (an exchange of
// the two names): every file lands in the folder root holds, none in
// nobody's.
TEST(TrustedWalk, DescriptorLinkLeadsToTheHeldFolderWhateverItsName)
{
    Layout f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    std::string x = f.att + "/X";
    std::string z = f.att + "/Z";
    ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
    f.as_nobody([&] { ASSERT_EQ(mkdir(z.c_str(), 0755), 0); });
    int held = open(x.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int nobodys = open(z.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_GE(nobodys, 0);
    pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (!become(NOBODY))
            _exit(1);
        for (;;)
            renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, z.c_str(), RENAME_EXCHANGE);
    }
    constexpr int RUNS = 300;
    int failed = 0;
    for (int i = 0; i < RUNS; i++)
        failed += run_holding(f, held, {"src", "/dev/fd/3/f" + std::to_string(i)}).status != 0;
    RunResult madeFolders = run_holding(f, held, {"-d", "-m", "0700", "/dev/fd/3/sub"});
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(madeFolders.status, 0) << madeFolders.err;
    std::string heldName = inode_of(held) == status_of(x).st_ino ? x : z;
    std::string nobodysName = heldName == x ? z : x;
    EXPECT_EQ(names_in(heldName).size(), static_cast<size_t>(RUNS + 1));
    EXPECT_EQ(names_in(nobodysName), std::set<std::string>{}) << "installed into nobody's folder";
    EXPECT_EQ(status_of(heldName + "/sub").st_mode & 07777, 0700u);
    close(held);
    close(nobodys);
}

// A hard link to root's link, put in a sticky folder others can write
// (which the kernel allows where fs.protected_hardlinks is 0), has root as
// its owner but not root's intent: a link there is followed only when it
// has no other name.
TEST(TrustedWalk, HardLinkToRootsLinkInASharedFolderIsRefused)
{
    Layout f;
    if (!f.skipped.empty())
        GTEST_SKIP() << f.skipped;
    ASSERT_EQ(mkdir((f / "roots").c_str(), 0755), 0);
    ASSERT_EQ(symlink(f.victim.c_str(), (f / "roots/l").c_str()), 0);
    // As nobody would where the kernel lets it: link(2) names the link itself.
    ASSERT_EQ(link((f / "roots/l").c_str(), (f.shared + "/h").c_str()), 0);
    ASSERT_EQ(status_of(f.shared + "/h").st_uid, 0u);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"src", f.shared + "/h/tgt"},
          std::vector<std::string>{"-d", "-m", "0777", f.shared + "/h/new"}}) {
        RunResult r = run_in(f.dir.path(), args);
        EXPECT_EQ(r.status, 71) << args.back();
        EXPECT_EQ(r.err, "install: " + f.shared + "/h" + REFUSED);
        f.expect_victim_untouched(args.back());
    }
}
