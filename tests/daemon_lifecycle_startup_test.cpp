// The supervisor's start, seen from outside: what it prepares before it
// detaches (pidfiles, the output file), the refusals there, and what the
// command it starts gets (directory, streams, descriptors, title).
#include "support/detached.h"
#include "support/devlog.h"
#include "support/installed.h"
#include "support/supervised.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

TEST_F(Lifecycle, WithoutSupervisionTheCommandKeepsTheDetachedPid)
{
    // -t, -m and -H do nothing on this road.
    start_ok({"-t", "web", "-m", "0", "-H", "sh", "-c", "echo $$ > cmd.pid; exec sleep 30"}, {"cmd.pid"});
    pid_t pid = pid_in("cmd.pid");
    ASSERT_TRUE(wait_until([&] { return proc(pid, "cmdline") == std::string("sleep\0" "30\0", 9); }));
    EXPECT_EQ(session_of(pid), pid) << "detached into its own session";
    pid_t parent = parent_of(pid);
    EXPECT_NE(proc(parent, "comm"), "daemon\n") << "no supervisor stays";
    EXPECT_EQ(proc_link(pid, "cwd"), dir.path());
}

TEST_F(Lifecycle, PidfilesHoldTheChildAndTheSupervisor)
{
    start_ok({"-p", "child.pid", "-P", "sup.pid", "-o", "out", "sleep", "30"}, {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    ASSERT_TRUE(wait_until([&] { return proc(child, "comm") == "sleep\n"; }));
    EXPECT_EQ(parent_of(child), supervisor);
    EXPECT_EQ(session_of(supervisor), supervisor);
    EXPECT_EQ(mode_of(at("child.pid")), 0600u);
    EXPECT_EQ(mode_of(at("sup.pid")), 0600u);
    EXPECT_EQ(mode_of(at("out")), 0600u);
    EXPECT_TRUE(alive(supervisor));
    // The supervisor asks to be spared when memory runs out (it may lack the
    // privilege); the command always runs with the setting it was started with.
    std::string own = proc(getpid(), "oom_score_adj");
    std::string supervisors = proc(supervisor, "oom_score_adj");
    EXPECT_TRUE(supervisors == "-1000\n" || supervisors == own) << supervisors;
    EXPECT_EQ(proc(child, "oom_score_adj"), own);
}

TEST_F(Lifecycle, BusyChildPidfileExitsThreeNamingTheRunningChild)
{
    start_ok({"-p", "child.pid", "-P", "sup.pid", "sleep", "30"}, {"sup.pid", "child.pid"});
    pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    RunResult second = start({"-p", "child.pid", "sleep", "30"});
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.err, "daemon: process already running, pid: " + std::to_string(child) + "\n");
    EXPECT_EQ(slurp(at("child.pid")), pid_text(child));
}

TEST_F(Lifecycle, BusySupervisorPidfileGivesBackTheChildPidfileJustTaken)
{
    start_ok({"-P", "sup.pid", "sleep", "30"}, {"sup.pid"});
    pid_t supervisor = pid_in("sup.pid");
    RunResult second = start({"-p", "child2.pid", "-P", "sup.pid", "sleep", "30"});
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.err, "daemon: process already running, pid: " + std::to_string(supervisor) + "\n");
    EXPECT_FALSE(exists(at("child2.pid")));
    EXPECT_EQ(slurp(at("sup.pid")), pid_text(supervisor));
}

TEST_F(Lifecycle, PreparationFailuresAfterTheOutputFileHasBeenCreated)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        bool outputCreated;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {{"-o", "missing/out", "true"}, 7, "daemon: open: No such file or directory\n", false, {}},
        {{"-o", "out", "-p", "missing/c.pid", "true"},
         2, "daemon: pidfile ``missing/c.pid'': No such file or directory\n", true, {}},
        {{"-o", "out", "-p", "c.pid", "-P", "missing/s.pid", "true"},
         2, "daemon: ppidfile ``missing/s.pid'': No such file or directory\n", true, {"c.pid"}},
        // The child pidfile just taken is in the way of the second path.
        {{"-p", "c.pid", "-P", "c.pid/s.pid", "true"},
         2, "daemon: ppidfile ``c.pid/s.pid'': Not a directory\n", false, {"c.pid"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        unlink(at("out").c_str());
        RunResult r = start(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.outputCreated) {
            EXPECT_TRUE(exists(at("out")));
            EXPECT_EQ(mode_of(at("out")), 0600u);
        }
        for (const auto &name : c.absent)
            EXPECT_FALSE(exists(at(name))) << name;
    }
}

TEST_F(Lifecycle, PlantedLinksAtThePidfileAndOutputPathsAreRefused)
{
    // Root-only when the tests run as root: what a planted link leads to.
    write_file(at("secret"), "root only\n", 0600);
    enum Plant { LinkToSecret, DanglingLink, Fifo };
    struct Case {
        std::vector<std::string> args;
        const char *planted;
        Plant plant;
        int status;
        std::string err;
        std::vector<std::string> absent;
    };
    const std::string loop = "Too many levels of symbolic links\n";
    const Case cases[] = {
        {{"-o", "out", "true"}, "out", LinkToSecret, 7, "daemon: open: " + loop, {}},
        {{"-o", "out", "true"}, "out", DanglingLink, 7, "daemon: open: " + loop, {}},
        {{"-p", "c.pid", "true"}, "c.pid", LinkToSecret, 2, "daemon: pidfile ``c.pid'': " + loop, {}},
        {{"-p", "c.pid", "true"}, "c.pid", DanglingLink, 2, "daemon: pidfile ``c.pid'': " + loop, {}},
        {{"-p", "c.pid", "-P", "s.pid", "true"}, "s.pid", LinkToSecret, 2,
         "daemon: ppidfile ``s.pid'': " + loop, {"c.pid"}},
        {{"-P", "s.pid", "true"}, "s.pid", Fifo, 2,
         "daemon: ppidfile ``s.pid'': Inappropriate file type or format\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        std::string planted = at(c.planted);
        unlink(planted.c_str());
        switch (c.plant) {
        case LinkToSecret: ASSERT_EQ(symlink("secret", planted.c_str()), 0); break;
        case DanglingLink: ASSERT_EQ(symlink("made-through-link", planted.c_str()), 0); break;
        case Fifo: ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0); break;
        }
        RunResult r = start(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(slurp(at("secret")), "root only\n") << "neither emptied nor appended to";
        EXPECT_FALSE(exists(at("made-through-link")));
        for (const auto &name : c.absent)
            EXPECT_FALSE(exists(at(name))) << name;
        unlink(planted.c_str());
    }
}

TEST_F(Lifecycle, RelativePidfilesAreRemovedAfterTheMoveToTheRootDirectory)
{
    start_ok({"-c", "-p", "child.pid", "-P", "sup.pid", "sleep", "30"}, {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_in("child.pid");
    ASSERT_EQ(proc_link(supervisor, "cwd"), "/");
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
    EXPECT_FALSE(exists(at("sup.pid")));
    EXPECT_FALSE(exists(at("child.pid")));
}

TEST_F(Lifecycle, TitleShowsTheChildPidInListings)
{
    struct Case {
        std::vector<std::string> options;
        std::string title;
    };
    const Case cases[] = {{{"-t", "web"}, "web"}, {{}, "sleep"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<std::string> args = c.options;
        for (std::string word : {"-p", "child.pid", "-P", "sup.pid", "sleep", "30"})
            args.push_back(word);
        start_ok(args, {"sup.pid", "child.pid"});
        pid_t supervisor = pid_in("sup.pid");
        pid_t child = pid_in("child.pid");
        std::string shown = "daemon: " + c.title + "[" + std::to_string(child) + "]";
        ASSERT_TRUE(wait_until([&] { return proc(supervisor, "cmdline") == shown + std::string(1, '\0'); }))
            << proc(supervisor, "cmdline");
        RunResult ps = run_program({"/bin/ps", "-o", "args=", "-p", std::to_string(supervisor)});
        EXPECT_EQ(ps.out, shown + "\n");
        EXPECT_EQ(proc(supervisor, "comm"), "daemon\n") << "pgrep daemon still finds it";
        send(supervisor, SIGTERM);
        ASSERT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
    }
}

TEST_F(Lifecycle, DirectoryAndStreamsOfTheCommand)
{
    // What each of the command's standard descriptors should be: the relay
    // pipe, the null device, or whatever the supervisor itself holds there.
    enum Is { Relay, Null, Inherited };
    struct Case {
        std::vector<std::string> options;
        bool root;
        Is in, out, err;
    };
    const Case cases[] = {
        {{}, false, Inherited, Relay, Relay},
        {{"-c"}, true, Inherited, Relay, Relay},
        {{"-f"}, false, Null, Relay, Relay},
        {{"-f", "-m", "1"}, false, Null, Relay, Null},
        {{"-f", "-m", "2"}, false, Null, Null, Relay},
        {{"-f", "-m", "0"}, false, Null, Null, Null},
        {{"-m", "1"}, false, Inherited, Relay, Inherited},
        {{"-c", "-f", "-m", "3"}, true, Null, Relay, Relay},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const auto &o : c.options)
            label += o + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> args = c.options;
        // With -c the supervisor works from the root directory; absolute
        // paths keep the files where the test looks.
        for (std::string word : {"-p", "child.pid", "-P", "sup.pid", "-o", "out", "sleep", "30"})
            args.push_back(c.root && word.find('.') != std::string::npos ? at(word) : word);
        if (c.root)
            args[args.size() - 3] = at("out");
        start_ok(args, {"sup.pid", "child.pid"});
        pid_t supervisor = pid_in("sup.pid");
        pid_t child = pid_in("child.pid");
        ASSERT_TRUE(wait_until([&] { return proc(child, "comm") == "sleep\n"; }));
        std::string where = c.root ? "/" : dir.path();
        EXPECT_EQ(proc_link(child, "cwd"), where);
        EXPECT_EQ(proc_link(supervisor, "cwd"), where);
        const Is expected[3] = {c.in, c.out, c.err};
        for (int fd = 0; fd < 3; fd++) {
            std::string name = "fd/" + std::to_string(fd);
            std::string mine = proc_link(child, name), its = proc_link(supervisor, name);
            SCOPED_TRACE(name + " " + mine + " / supervisor " + its);
            switch (expected[fd]) {
            case Relay:
                EXPECT_EQ(mine.rfind("pipe:", 0), 0u);
                EXPECT_NE(mine, its);
                break;
            case Null:
                EXPECT_EQ(mine, "/dev/null");
                break;
            case Inherited:
                EXPECT_EQ(mine, its);
                EXPECT_NE(mine, "/dev/null");
                break;
            }
        }
        send(supervisor, SIGTERM);
        ASSERT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
    }
}

TEST_F(Lifecycle, TheCommandHoldsNoneOfTheSupervisorsFiles)
{
    start_ok({"-r", "-H", "-o", "out", "-p", "child.pid", "-P", "sup.pid", "sleep", "30"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    // Pidfiles, the output file and its reopened successor all live in the
    // test's folder; none of them may reach the command.
    auto held_from_here = [&](pid_t pid) {
        std::string found;
        for (int fd = 0; fd < 1024; fd++) {
            std::string target = proc_link(pid, "fd/" + std::to_string(fd));
            if (target.rfind(dir.path(), 0) == 0 || target.rfind("socket:", 0) == 0)
                found += std::to_string(fd) + " " + target + "\n";
        }
        return found;
    };
    pid_t child = pid_in("child.pid");
    ASSERT_TRUE(wait_until([&] { return proc(child, "comm") == "sleep\n"; }));
    EXPECT_EQ(held_from_here(child), "");
    ASSERT_EQ(rename(at("out").c_str(), at("out.1").c_str()), 0);
    ASSERT_EQ(send(supervisor, SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return exists(at("out")); }));
    ASSERT_EQ(send(child, SIGKILL), 0);
    pid_t next = -1;
    ASSERT_TRUE(wait_until([&] {
        next = std::atoi(slurp(at("child.pid")).c_str());
        return next > 1 && next != child && proc(next, "comm") == "sleep\n";
    }));
    pids_to_kill.push_back(next);
    EXPECT_EQ(held_from_here(next), "");
}

TEST_F(Lifecycle, ACommandThatCannotRunIsReportedThroughTheRelay)
{
    start_ok({"-P", "sup.pid", "-o", "out", "./no-such-command-c", "x"}, {"sup.pid"});
    EXPECT_TRUE(file_has("out", "daemon: ./no-such-command-c: No such file or directory\n"));
    // No restart asked for: the supervisor ends and takes its pidfile along.
    EXPECT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
}

TEST_F(Lifecycle, AnOutputFileThatHoldsTextKeepsItAndGetsTheLinesAfterIt)
{
    write_file(at("out"), "earlier run\n", 0600);
    start_ok({"-P", "sup.pid", "-o", "out", "sh", "-c", "echo one; echo two"}, {"sup.pid"});
    EXPECT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
    EXPECT_EQ(slurp(at("out")), "earlier run\none\ntwo\n");
}

TEST_F(Lifecycle, SyslogCarriesTheCommandsLinesUnderTheTagAndSupervisorPid)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    DevLogOptions options;
    // The supervisor's pidfile is gone once it has ended: nothing more comes.
    options.enough = [&](const std::vector<std::string> &messages) {
        return !messages.empty() && !exists(at("sup.pid"));
    };
    pidfiles_to_kill.push_back(at("sup.pid"));
    DevLogResult r = run_program_with_devlog(
        {DAEMON_PROGRAM, "-P", at("sup.pid"), "-S", "-T", "tag", "sh", "-c", "echo hello"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.messages.size(), 1u);
    const std::string &datagram = r.messages[0];
    EXPECT_EQ(datagram.substr(0, 4), "<29>") << datagram;
    // LOG_PID names the process that logs: the supervisor, the child's parent.
    size_t tag = datagram.find(" tag[");
    ASSERT_NE(tag, std::string::npos) << datagram;
    EXPECT_GT(std::atoi(datagram.c_str() + tag + 5), 1);
    EXPECT_NE(datagram.find("]: hello"), std::string::npos) << datagram;
    EXPECT_EQ(devlog_message_text(datagram).substr(0, 5), "hello");
}

// The codes of the facility and priority tables reach the wire as they
// are: kern is code 0 and stays kern; none is 16, which reads as mail.emerg.
TEST_F(Lifecycle, SyslogPriorityOnTheWireIsFacilityPlusPriority)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    struct Case {
        std::vector<std::string> options;
        const char *pri;
    };
    const Case cases[] = {
        {{"-l", "kern"}, "<5>"},
        {{"-l", "local0", "-s", "info"}, "<134>"},
        {{"-s", "none"}, "<16>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pri);
        DevLogOptions options;
        options.enough = [&](const std::vector<std::string> &messages) {
            return !messages.empty() && !exists(at("sup.pid"));
        };
        pidfiles_to_kill.push_back(at("sup.pid"));
        std::vector<std::string> argv = {DAEMON_PROGRAM, "-P", at("sup.pid")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        for (std::string word : {"sh", "-c", "echo hello"})
            argv.push_back(word);
        DevLogResult r = run_program_with_devlog(argv, options);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0].substr(0, strlen(c.pri)), c.pri) << r.messages[0];
    }
}

namespace {

// A file system with no room left: a file can still be made in it, but
// nothing written into one. A tmpfs of one page, filled; unmounted lazily,
// as a supervisor may still hold a file there when the test ends.
class FullFileSystem {
public:
    explicit FullFileSystem(const std::string &path) : path_(path)
    {
        if (mkdir(path.c_str(), 0755) != 0 || mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4k") != 0) {
            why_ = std::string("mount: ") + strerror(errno);
            return;
        }
        mounted_ = true;
        int fd = open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        char page[4096] = {};
        while (fd >= 0 && write(fd, page, sizeof page) > 0) {
        }
        if (fd < 0 || errno != ENOSPC)
            why_ = std::string("could not fill it: ") + strerror(errno);
        close(fd);
    }
    ~FullFileSystem()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    // Empty when the file system is in place and full.
    const std::string &why() const { return why_; }

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

} // namespace

// The invoking process has ended with 0 before any pid is written: what is
// left is the message, no command run under a pidfile that does not name
// it, and no empty pidfile left behind.
TEST_F(Lifecycle, APidfileThatCannotBeWrittenIsReportedAndNoCommandRunsUnderIt)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    FullFileSystem full(at("full"));
    if (!full.why().empty())
        GTEST_SKIP() << "no full file system: " << full.why();
    const std::string nospace = "No space left on device\n";
    struct Case {
        const char *options;
        std::string err;
        int supervisorStatus;
    };
    const Case cases[] = {
        {"-P full/sup.pid", "daemon: ppidfile ``full/sup.pid'': " + nospace, 2},
        // The child writes its own pid; the supervisor sees only its end.
        {"-p full/child.pid -P sup.pid", "daemon: pidfile ``full/child.pid'': " + nospace, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        unlink(at("err").c_str());
        std::string line = std::string("exec ") + DAEMON_PROGRAM + " " + c.options +
                           " -o out sh -c 'echo ran' 2>err";
        pidfiles_to_kill.push_back(at("sup.pid"));
        SubreaperView view = ends_seen_by_a_subreaper({"/bin/sh", "-c", line}, dir.path(), [] { return 0; });
        ASSERT_EQ(view.ended.size(), 2u);
        EXPECT_EQ(view.ended[0].status, 0) << "the detaching process";
        EXPECT_EQ(view.ended[1].status, c.supervisorStatus) << "the supervisor";
        EXPECT_EQ(slurp(at("err")), c.err);
        EXPECT_EQ(slurp(at("out")), "") << "the command ran";
        EXPECT_FALSE(exists(at("full/sup.pid")));
        EXPECT_FALSE(exists(at("full/child.pid")));
        EXPECT_FALSE(exists(at("sup.pid")));
    }
}

TEST_F(Lifecycle, ARestartedChildWhosePidfileCannotBeWrittenIsReported)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    FullFileSystem full(at("full"));
    if (!full.why().empty())
        GTEST_SKIP() << "no full file system: " << full.why();
    std::string line = std::string("exec ") + DAEMON_PROGRAM +
                       " -R 1 -p full/child.pid -P sup.pid -o out sh -c 'echo ran' 2>err";
    pidfiles_to_kill.push_back(at("sup.pid"));
    RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = pid_in("sup.pid");
    const std::string message = "daemon: pidfile ``full/child.pid'': No space left on device\n";
    EXPECT_TRUE(wait_until([&] { return count_of(slurp(at("err")), message) >= 2; }, 15000)) << slurp(at("err"));
    EXPECT_EQ(slurp(at("out")), "");
    EXPECT_TRUE(alive(supervisor));
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
    EXPECT_FALSE(exists(at("full/child.pid")));
    for (const auto &reported : lines_of(slurp(at("err"))))
        EXPECT_EQ(reported + "\n", message);
}

// Whoever else could write the pidfile could put 1 in it for the next stop
// to hit, or lock it and answer every start with a pid of their choosing.
TEST_F(Lifecycle, APidfileThatAnotherUserCouldWriteIsRefused)
{
    const passwd *pwd = getpwnam("nobody");
    enum Plant { OtherOwner, OtherOwnerLocked, WritableByAll, SecondLink };
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *planted;
        Plant plant;
        std::string err;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"another owner", {"-p", "c.pid", "true"}, "c.pid", OtherOwner,
         "daemon: pidfile ``c.pid'': owned by another user\n", {}},
        {"another owner's lock", {"-p", "c.pid", "true"}, "c.pid", OtherOwnerLocked,
         "daemon: pidfile ``c.pid'': owned by another user\n", {}},
        {"mode 0666", {"-p", "c.pid", "true"}, "c.pid", WritableByAll,
         "daemon: pidfile ``c.pid'': writable by others than its owner\n", {}},
        {"a second link", {"-p", "c.pid", "true"}, "c.pid", SecondLink,
         "daemon: pidfile ``c.pid'': has more than one link\n", {}},
        {"supervisor pidfile", {"-p", "c.pid", "-P", "s.pid", "true"}, "s.pid", OtherOwner,
         "daemon: ppidfile ``s.pid'': owned by another user\n", {"c.pid"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool otherOwner = c.plant == OtherOwner || c.plant == OtherOwnerLocked;
        if (otherOwner && (!running_as_root() || pwd == nullptr)) {
            std::cout << "skipped " << c.what << ": needs root and an account named nobody\n";
            continue;
        }
        std::string planted = at(c.planted);
        unlink(planted.c_str());
        unlink(at("elsewhere").c_str());
        write_file(planted, "1\n", 0600);
        if (otherOwner) {
            ASSERT_EQ(chown(planted.c_str(), pwd->pw_uid, pwd->pw_gid), 0);
        }
        if (c.plant == WritableByAll) {
            ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        }
        if (c.plant == SecondLink) {
            ASSERT_EQ(link(planted.c_str(), at("elsewhere").c_str()), 0);
        }
        int lock = open(planted.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        if (c.plant == OtherOwnerLocked) {
            ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
        }
        RunResult r = start(c.args);
        close(lock);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(slurp(planted), "1\n") << "taken over";
        for (const auto &name : c.absent)
            EXPECT_FALSE(exists(at(name))) << name;
    }
}

// Started with standard output or error closed, the program must not let a
// pidfile take that number, or what it writes there lands in the pidfile.
// Standard output: the text relayed to it, which a restart flushes.
TEST_F(Lifecycle, AClosedStandardOutputAtStartIsNotAPidfile)
{
    std::string line = std::string("exec ") + DAEMON_PROGRAM +
                       " -R 1 -P s.pid sh -c 'echo $PPID > sup.of; echo $$ > kid; echo x >> starts;"
                       " echo out; [ -e once ] && exec sleep 30; touch once' >&-";
    pidfiles_to_kill.push_back(at("s.pid"));
    RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = pid_in("sup.of");
    ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == 2; }, 15000));
    pid_t child = pid_in("kid");
    ASSERT_TRUE(wait_until([&] { return proc(child, "comm") == "sleep\n"; }));
    EXPECT_EQ(slurp(at("s.pid")), pid_text(supervisor));
}

// Standard error: a child's message from before the exec (here the unknown
// user), written where the child pidfile would otherwise be.
TEST_F(Lifecycle, AClosedStandardErrorAtStartIsNotAPidfile)
{
    std::string line = std::string("exec ") + DAEMON_PROGRAM +
                       " -R 60 -p c.pid -P s.pid -u no_such_user_c true 2>&-";
    pidfiles_to_kill.push_back(at("s.pid"));
    RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = pid_in("s.pid");
    // Once the child has been reaped, the supervisor waits out the delay
    // with the child pidfile emptied: no message of the child's is in it,
    // and the child's standard error (the supervisor's) is not that file.
    std::string children = "task/" + std::to_string(supervisor) + "/children";
    ASSERT_TRUE(wait_until([&] { return proc(supervisor, children).empty(); }));
    ASSERT_TRUE(wait_until([&] { return slurp(at("c.pid")).empty(); }));
    EXPECT_TRUE(exists(at("c.pid")));
    EXPECT_NE(proc_link(supervisor, "fd/2"), at("c.pid"));
    EXPECT_EQ(slurp(at("s.pid")), pid_text(supervisor));
}

// Started with one standard descriptor closed, the command finds the null
// device there, open the way round that descriptor is used: it reads the
// end of input from 0 and can write to 1 and 2. Each case reports the status
// of its use of the closed descriptor on another one.
TEST_F(Lifecycle, ACommandStartedWithAStandardDescriptorClosedCanUseIt)
{
    struct Case {
        int closed;
        const char *use;
        const char *seenOut;
        const char *seenErr;
    } const cases[] = {
        {0, "cat; echo $?", "0\n", ""},
        {1, "echo lost; echo $? >&2", "", "0\n"},
        {2, "echo lost >&2; echo $?", "0\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.closed);
        std::string line = std::string("exec \"$0\" sh -c '") + c.use + "' " + std::to_string(c.closed) + ">&-";
        RunOptions here;
        here.cwd = dir.path();
        RunResult r = run_program({"/bin/sh", "-c", line, DAEMON_PROGRAM}, here);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.seenOut);
        EXPECT_EQ(r.err, c.seenErr);
    }
}

// The pidfile is removed between its open and its lock (a stop of the
// service that was holding it, a clean-up): the lock must end up on a file
// that has the name, or the service would run with no pidfile at all.
TEST_F(Lifecycle, APidfileRemovedBeforeItsLockIsTakenAgain)
{
    pidfiles_to_kill.push_back(at("sup.pid"));
    start_line_ok(with_fault("stop-before-lock") + "exec " + DAEMON_PROGRAM +
                      " -P sup.pid sleep 30 & echo $! > starter.pid",
                  {});
    pid_t starter = pid_in("starter.pid");
    ASSERT_TRUE(wait_until([&] { return stopped(starter); })) << "never came to the lock";
    ASSERT_EQ(unlink(at("sup.pid").c_str()), 0);
    ASSERT_EQ(send(starter, SIGCONT), 0);
    pid_t supervisor = pid_in("sup.pid");
    ASSERT_TRUE(alive(supervisor));
    std::string held;
    for (int fd = 0; fd < 64 && held.empty(); fd++)
        if (proc_link(supervisor, "fd/" + std::to_string(fd)).find("sup.pid") != std::string::npos)
            held = proc_link(supervisor, "fd/" + std::to_string(fd));
    EXPECT_EQ(held, at("sup.pid")) << "the lock is on another file";
}
