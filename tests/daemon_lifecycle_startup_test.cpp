// The supervisor's start, seen from outside: what it prepares before it
// detaches (pidfiles, the output file), the refusals there, and what the
// command it starts gets (directory, streams, descriptors, title).
#include "support/devlog.h"
#include "support/installed.h"
#include "support/supervised.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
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
