// Signals to the supervisor and how it stops: SIGTERM forwarded to the
// child, SIGHUP and the reopen of the output file, the signal mask that a
// caller leaves blocked, and the status the supervisor itself ends with.
#include "support/detached.h"
#include "support/installed.h"
#include "support/supervised.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The mask a caller leaves blocked across the exec of the program.
class BlockedWhileStarting {
public:
    explicit BlockedWhileStarting(std::initializer_list<int> signals)
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signo : signals)
            sigaddset(&set, signo);
        pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~BlockedWhileStarting() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

} // namespace

TEST_F(Lifecycle, SigtermReachesTheChildAndEndsTheSupervisorWithItsPidfiles)
{
    start_ok({"-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c", "echo ready; exec sleep 30"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    ASSERT_TRUE(file_has("out", "ready\n"));
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
    EXPECT_FALSE(alive(child));
    EXPECT_FALSE(exists(at("sup.pid")));
    EXPECT_FALSE(exists(at("child.pid")));
}

// A service that takes its time to shut down, as a service manager's stop
// meets it: the child's last lines, an unfinished one included, reach the
// file, and until it has ended its pidfiles stay and keep a second start out.
TEST_F(Lifecycle, AStopWaitsForTheChildAndRelaysWhatItWritesMeanwhile)
{
    ASSERT_EQ(mkfifo(at("go").c_str(), 0600), 0);
    start_ok({"-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "trap 'echo stopping; read x < go; echo last words; printf unfinished; exit 0' TERM;"
              " echo ready; while :; do sleep 0.05; done"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    ASSERT_TRUE(file_has("out", "ready\n"));
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    ASSERT_TRUE(file_has("out", "stopping\n")) << "relayed while the child shuts down";
    EXPECT_TRUE(alive(supervisor));
    EXPECT_EQ(slurp(at("sup.pid")), pid_text(supervisor));
    EXPECT_EQ(slurp(at("child.pid")), pid_text(child));
    RunResult second = start({"-p", "child.pid", "-P", "sup.pid", "sleep", "30"});
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.err, "daemon: process already running, pid: " + std::to_string(child) + "\n");
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = open(at("go").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    ASSERT_EQ(write(fd, "\n", 1), 1);
    close(fd);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
    EXPECT_EQ(slurp(at("out")), "ready\nstopping\nlast words\nunfinished");
    EXPECT_FALSE(exists(at("sup.pid")));
    EXPECT_FALSE(exists(at("child.pid")));
}

// The trap stands for any child that outlives SIGTERM; it also shows that
// every SIGTERM is forwarded. With a restart delay asked for, the end of the
// child after a stop starts nothing new.
TEST_F(Lifecycle, AChildThatOutlivesSigtermKeepsTheSupervisorAndItsPidfiles)
{
    start_ok({"-R", "1", "-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "trap 'echo got TERM' TERM; echo ready; while :; do sleep 0.05; done"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    ASSERT_TRUE(file_has("out", "ready\n"));
    for (size_t n = 1; n <= 2; n++) {
        ASSERT_EQ(send(supervisor, SIGTERM), 0);
        ASSERT_TRUE(wait_until([&] { return count_of(slurp(at("out")), "got TERM\n") == n; }));
        EXPECT_TRUE(alive(supervisor));
        EXPECT_EQ(slurp(at("sup.pid")), pid_text(supervisor));
        EXPECT_EQ(slurp(at("child.pid")), pid_text(child));
    }
    ASSERT_EQ(send(child, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
    EXPECT_FALSE(exists(at("sup.pid")));
    EXPECT_FALSE(exists(at("child.pid")));
    EXPECT_EQ(count_of(slurp(at("out")), "ready\n"), 1u) << "no new child after a stop";
}

// A process the child left in the background keeps the pipe open: once the
// child has ended, a stop relays what is waiting and ends without it.
TEST_F(Lifecycle, AStopDoesNotWaitForWhatTheChildLeftInTheBackground)
{
    start_ok({"-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "trap 'printf \"bye\\nhalf\"; exit 0' TERM; sleep 600 & echo $! > bg.pid;"
              " echo ready; while :; do sleep 0.05; done"},
             {"sup.pid", "child.pid", "bg.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    pid_t background = pid_in("bg.pid");
    ASSERT_TRUE(file_has("out", "ready\n"));
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); })) << "waits for the background";
    EXPECT_FALSE(alive(child));
    EXPECT_TRUE(alive(background));
    EXPECT_EQ(slurp(at("out")), "ready\nbye\nhalf");
    EXPECT_FALSE(exists(at("sup.pid")));
    EXPECT_FALSE(exists(at("child.pid")));
}

TEST_F(Lifecycle, SigtermDuringTheRestartDelayEndsThatDelay)
{
    start_line_ok(with_fault("stop-at-delay") + "exec " + DAEMON_PROGRAM +
                      " -R 60 -p child.pid -P sup.pid -o out sh -c 'echo started'",
                  {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    ASSERT_TRUE(wait_until([&] { return stopped(supervisor); })) << "the delay never began";
    ASSERT_EQ(send(supervisor, SIGCONT), 0);
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }, 10000)) << "still in a 60 s delay";
    EXPECT_FALSE(exists(at("sup.pid")));
    EXPECT_FALSE(exists(at("child.pid")));
    EXPECT_EQ(slurp(at("out")), "started\n") << "no second start";
}

TEST_F(Lifecycle, ASigtermForwardedWhileTheChildIsBeingSetUpStillEndsIt)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    // The child looks the user up before it lets signals through; with the
    // account file a FIFO in a private mount namespace, the child waits in
    // that lookup until the test lets it go, with the forwarded SIGTERM
    // pending by then.
    ASSERT_EQ(mkfifo(at("passwd").c_str(), 0600), 0);
    std::string line = "mount --bind " + at("passwd") + " /etc/passwd && exec " + DAEMON_PROGRAM +
                       " -P sup.pid -p child.pid -u root /bin/sleep 30";
    pidfiles_to_kill.push_back(at("sup.pid"));
    pidfiles_to_kill.push_back(at("child.pid"));
    RunResult probe = run_program({"/usr/bin/unshare", "-m", "/bin/true"});
    if (probe.status != 0)
        GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    RunResult r = run_detaching({"/usr/bin/unshare", "-m", "/bin/sh", "-c", line}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return status_field(child, "ShdPnd") == mask_text({SIGTERM}); }));
    EXPECT_TRUE(exists(at("sup.pid"))) << "the stop waits for the child";
    // Opened for reading too, so the account waits in the FIFO whenever the
    // child gets to it: a writer alone now and then met a broken pipe here,
    // the child's open not being in place at the moment of the write.
    int fd = open(at("passwd").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string account = "root:x:0:0:root:/root:/bin/sh\n";
    EXPECT_EQ(write(fd, account.data(), account.size()), static_cast<ssize_t>(account.size()));
    EXPECT_TRUE(wait_until([&] { return !alive(child); })) << "the command runs on: " << proc(child, "cmdline");
    close(fd);
    EXPECT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
}

TEST_F(Lifecycle, AStoppedChildDoesNotHoldTheSupervisorInItsHandler)
{
    start_ok({"-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "echo ready; while :; do sleep 0.05; done"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    ASSERT_TRUE(file_has("out", "ready\n"));
    // The stop raises SIGCHLD although nothing has ended.
    ASSERT_EQ(send(child, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] {
        auto fields = stat_fields(child);
        return !fields.empty() && fields[0] == "T";
    }));
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return status_field(child, "ShdPnd") == mask_text({SIGTERM}); }))
        << "stuck asking for an end, the SIGTERM never forwarded";
    EXPECT_TRUE(alive(supervisor));
    EXPECT_TRUE(exists(at("sup.pid")));
    send(child, SIGCONT);
    EXPECT_TRUE(wait_until([&] { return !alive(child); })) << "the forwarded SIGTERM was pending";
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
    EXPECT_FALSE(exists(at("sup.pid")));
}

TEST_F(Lifecycle, InheritedBlockedSignalsStillReachTheWait)
{
    struct Case {
        const char *what;
        bool stop; // SIGTERM to the supervisor, otherwise the child's end
    };
    const Case cases[] = {{"the child ends", false}, {"a stop", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(at("go").c_str());
        ASSERT_EQ(mkfifo(at("go").c_str(), 0600), 0);
        // -m 0: the output ends at once and the supervisor goes to its wait
        // while the command is still blocked on the FIFO. It stops as the
        // wait begins; what is sent meanwhile stays held until the wait.
        {
            BlockedWhileStarting mask({SIGCHLD, SIGTERM, SIGHUP});
            start_ok({"-m", "0", "-p", "child.pid", "-P", "sup.pid", "cat", "go"},
                     {"sup.pid", "child.pid"}, "stop-at-child-wait");
        }
        pid_t supervisor = pid_in("sup.pid");
        pid_t child = pid_in("child.pid");
        ASSERT_TRUE(wait_until([&] { return proc(child, "comm") == "cat\n"; }));
        EXPECT_EQ(status_field(child, "SigBlk"), mask_text({SIGHUP, SIGTERM, SIGCHLD}))
            << "the command gets the caller's mask";
        ASSERT_TRUE(wait_until([&] { return stopped(supervisor); })) << "never came to the wait";
        if (c.stop) {
            ASSERT_EQ(send(supervisor, SIGTERM), 0);
        }
        ASSERT_EQ(send(supervisor, SIGCONT), 0);
        if (c.stop) {
            // Forwarded from inside the wait. The command keeps the SIGTERM
            // blocked, as it was started with, and the stop waits for it.
            EXPECT_TRUE(wait_until([&] { return status_field(child, "ShdPnd") == mask_text({SIGTERM}); }))
                << "the wait never saw the stop";
            EXPECT_TRUE(alive(child));
            EXPECT_TRUE(exists(at("sup.pid")));
        }
        release_fifo(at("go"));
        EXPECT_TRUE(wait_until([&] { return !alive(supervisor); })) << "the wait never saw the end";
        EXPECT_FALSE(exists(at("sup.pid")));
        EXPECT_FALSE(exists(at("child.pid")));
    }
}

TEST_F(Lifecycle, TheSupervisorItselfEndsWithStatusOne)
{
    // The detaching process ends with 0; the supervisor with 1, whether the
    // command ended by itself or a SIGTERM stopped it. A command that dies
    // by the forwarded SIGTERM after the supervisor is gone is reaped too.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool stop;
    } const cases[] = {
        {"the command ends", {"-P", "sup.pid", "-o", "out", "true"}, false},
        {"SIGTERM", {"-P", "sup.pid", "-o", "out", "sleep", "30"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), DAEMON_PROGRAM);
        pidfiles_to_kill.push_back(at("sup.pid"));
        std::string path = at("sup.pid");
        SubreaperView view = ends_seen_by_a_subreaper(argv, dir.path(), [&] {
            pid_t supervisor = 0;
            if (c.stop &&
                wait_until([&] { return (supervisor = std::atoi(slurp(path).c_str())) > 1; }))
                kill(supervisor, SIGTERM);
            return supervisor;
        });
        const std::vector<Ended> &ended = view.ended;
        ASSERT_GE(ended.size(), 2u);
        EXPECT_EQ(ended[0].status, 0) << "the detaching process";
        bool supervisorSeen = false;
        for (size_t i = 1; i < ended.size(); i++) {
            if (ended[i].status == 1 && !supervisorSeen) {
                supervisorSeen = true;
                if (c.stop) {
                    EXPECT_EQ(ended[i].pid, view.acted) << "the supervisor's pidfile";
                }
            } else {
                EXPECT_TRUE(c.stop && ended[i].status == 128 + SIGTERM)
                    << "pid " << ended[i].pid << " ended with " << ended[i].status;
            }
        }
        EXPECT_TRUE(supervisorSeen) << "no process ended with 1";
        EXPECT_FALSE(exists(at("sup.pid")));
    }
}

// A SIGTERM that comes after the supervisor last looked for a stop but
// before its delay's wait began must still end the delay.
TEST_F(Lifecycle, SigtermJustBeforeTheRestartDelayEndsIt)
{
    start_line_ok(with_fault("term-before-delay") + "exec " + DAEMON_PROGRAM +
                      " -P sup.pid -o out -R 60 sh -c 'echo started' 2>err",
                  {"sup.pid"});
    // The whole run may be over before the pidfile could be read: its
    // removal is what the exit path leaves to see.
    EXPECT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }, 10000))
        << "slept through a stop";
    EXPECT_EQ(slurp(at("out")), "started\n") << "no second start";
}

// The signals are sent while the supervisor is stopped at the start of the
// delay's wait and held until that wait lets them through: each interrupts
// the wait itself. With no child left, SIGCHLD makes the wait in its handler
// fail, which is reported and changes nothing.
TEST_F(Lifecycle, SignalsDuringTheRestartDelayDoNotShortenIt)
{
    start_line_ok(with_fault("stop-at-delay") + "exec " + DAEMON_PROGRAM +
                      " -P sup.pid -p child.pid -H -o out -R 3 sh -c"
                      " 'date +%s.%N >> starts; [ -e once ] && exec sleep 30; touch once' 2>err",
                  {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    ASSERT_TRUE(wait_until([&] { return stopped(supervisor); })) << "the delay never began";
    for (int signo : {SIGCHLD, SIGHUP})
        ASSERT_EQ(send(supervisor, signo), 0);
    ASSERT_TRUE(wait_until([&] { return status_field(supervisor, "ShdPnd") == mask_text({SIGHUP, SIGCHLD}); }));
    ASSERT_EQ(send(supervisor, SIGCONT), 0);
    const std::string warning = "daemon: waitpid: No child processes\n";
    EXPECT_TRUE(file_has("err", warning));
    ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == 2; }, 15000));
    auto starts = lines_of(slurp(at("starts")));
    EXPECT_GE(std::atof(starts[1].c_str()) - std::atof(starts[0].c_str()), 3.0);
    EXPECT_TRUE(alive(supervisor));
    for (const auto &reported : lines_of(slurp(at("err"))))
        EXPECT_EQ(reported + "\n", warning);
}

// The pipe is held open by what the child left in the background, so only
// the end of the child can end the relay after a stop. The stop comes just
// before the relay's wait for output: the wait must not sleep through it,
// no read may wait for output then or take the pipe's "nothing yet" for its
// end, and the child's last lines, written only once the supervisor has
// gone on, are relayed.
TEST_F(Lifecycle, AStopJustBeforeTheRelaysWaitStillRelaysTheChildsLastLines)
{
    ASSERT_EQ(mkfifo(at("go").c_str(), 0600), 0);
    start_line_ok(with_fault("term-before-output-wait") + "exec " + DAEMON_PROGRAM +
                      " -p child.pid -P sup.pid -o out sh -c 'trap \"read x < go;"
                      " printf \\\"bye\\\\nhalf\\\"; exit 0\" TERM; sleep 600 & echo $! > bg.pid;"
                      " echo ready; while :; do sleep 0.05; done' 2>err",
                  {"sup.pid", "child.pid", "bg.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_in("child.pid");
    pid_in("bg.pid");
    ASSERT_TRUE(wait_until([&] { return !slurp(at("notes")).empty(); })) << "the stop was never sent";
    EXPECT_EQ(slurp(at("notes")).substr(0, 17), "term before wait\n");
    release_fifo(at("go"));
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); })) << "waits for the background";
    EXPECT_EQ(slurp(at("out")), "ready\nbye\nhalf");
    EXPECT_EQ(slurp(at("err")), "");
    EXPECT_FALSE(exists(at("sup.pid")));
}

// A child that ignores the stop, killed while the supervisor is stopped just
// before its wait for output: that SIGCHLD arrives after the supervisor last
// looked and before the wait, which must then not begin.
TEST_F(Lifecycle, AChildEndingJustBeforeTheWaitForOutputEndsTheStop)
{
    start_line_ok(with_fault("stop-before-output-wait") + "exec " + DAEMON_PROGRAM +
                      " -p child.pid -P sup.pid -o out sh -c 'trap \"\" TERM; sleep 600 &"
                      " echo $! > bg.pid; echo ready; while :; do sleep 0.05; done'",
                  {"sup.pid", "child.pid", "bg.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    pid_in("bg.pid");
    ASSERT_TRUE(file_has("out", "ready\n"));
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return stopped(supervisor); })) << "never reached the wait";
    ASSERT_EQ(send(child, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] {
        auto fields = stat_fields(child);
        return !fields.empty() && fields[0] == "Z";
    }));
    ASSERT_EQ(send(supervisor, SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); })) << "waits for the background";
    EXPECT_FALSE(exists(at("sup.pid")));
    EXPECT_FALSE(exists(at("child.pid")));
}

TEST_F(Lifecycle, HangupWithReopenMovesOutputToANewFile)
{
    start_ok({"-H", "-o", "out", "-p", "child.pid", "-P", "sup.pid", "sh", "-c",
              "while :; do echo tick; sleep 0.05; done"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    ASSERT_TRUE(file_has("out", "tick\n"));
    ASSERT_EQ(rename(at("out").c_str(), at("out.1").c_str()), 0);
    ASSERT_EQ(send(supervisor, SIGHUP), 0);
    ASSERT_TRUE(file_has("out", "tick\n"));
    EXPECT_EQ(mode_of(at("out")), 0600u);
    size_t moved = slurp(at("out.1")).size();
    size_t fresh = slurp(at("out")).size();
    ASSERT_TRUE(wait_until([&] { return slurp(at("out")).size() > fresh + 20; }));
    EXPECT_EQ(slurp(at("out.1")).size(), moved) << "nothing more goes to the moved file";
    EXPECT_TRUE(alive(supervisor));
}

// With -u the command can write to its own log folder: it may put a link
// to a root-only file where the output file was, before a hangup.
TEST_F(Lifecycle, AReopenFollowsNoLinkTheCommandPlanted)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    const passwd *pwd = getpwnam("nobody");
    if (pwd == nullptr)
        GTEST_SKIP() << "no account named nobody";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    write_file(at("secret"), "root only\n", 0600);
    ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
    ASSERT_EQ(chown(at("logs").c_str(), pwd->pw_uid, pwd->pw_gid), 0);
    start_ok({"-f", "-H", "-o", "logs/out", "-P", "sup.pid", "-u", "nobody", "sh", "-c",
              "cd logs && echo started && rm out && ln -s ../secret out &&"
              " while :; do echo tick; sleep 0.05; done"},
             {"sup.pid"});
    pid_t supervisor = pid_in("sup.pid");
    auto holds = [&](const std::string &target) {
        for (int fd = 0; fd < 64; fd++)
            if (proc_link(supervisor, "fd/" + std::to_string(fd)) == target)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return holds(at("logs/out") + " (deleted)"); }));
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return lstat(at("logs/out").c_str(), &st) == 0 && S_ISLNK(st.st_mode); }));
    ASSERT_EQ(send(supervisor, SIGHUP), 0);
    // The reopen closes the former file whatever the open gave.
    ASSERT_TRUE(wait_until([&] { return !holds(at("logs/out") + " (deleted)"); }));
    EXPECT_FALSE(holds(at("secret")));
    EXPECT_EQ(slurp(at("secret")), "root only\n");
    EXPECT_TRUE(alive(supervisor));
}

TEST_F(Lifecycle, HangupNotCaughtEndsTheSupervisorByTheInheritedDisposition)
{
    struct sigaction current = {};
    sigaction(SIGHUP, nullptr, &current);
    if (current.sa_handler == SIG_IGN)
        GTEST_SKIP() << "SIGHUP is ignored by whoever started the tests";
    const std::vector<std::string> option_sets[] = {{"-o", "out"}, {"-H"}};
    for (const auto &options : option_sets) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> args = options;
        for (std::string word : {"-p", "child.pid", "-P", "sup.pid", "sleep", "30"})
            args.push_back(word);
        start_ok(args, {"sup.pid", "child.pid"});
        pid_t supervisor = pid_in("sup.pid");
        pid_t child = pid_in("child.pid");
        ASSERT_EQ(send(supervisor, SIGHUP), 0);
        EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
        // The exit path was not taken: the pidfiles stay, the child lives.
        EXPECT_TRUE(exists(at("sup.pid")));
        EXPECT_TRUE(alive(child));
        send(child, SIGKILL);
        unlink(at("sup.pid").c_str());
        unlink(at("child.pid").c_str());
    }
}

TEST_F(Lifecycle, InheritedBlockedHangupStaysBlockedUnlessReopenIsAskedFor)
{
    {
        BlockedWhileStarting mask({SIGHUP});
        start_ok({"-H", "-o", "out", "-p", "child.pid", "-P", "sup.pid", "sh", "-c",
                  "while :; do echo tick; sleep 0.05; done"},
                 {"sup.pid", "child.pid"});
    }
    pid_t supervisor = pid_in("sup.pid");
    pid_in("child.pid");
    ASSERT_TRUE(file_has("out", "tick\n"));
    ASSERT_EQ(rename(at("out").c_str(), at("out.1").c_str()), 0);
    ASSERT_EQ(send(supervisor, SIGHUP), 0);
    EXPECT_TRUE(file_has("out", "tick\n")) << "-H asked for the reopen";
    send(supervisor, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !alive(supervisor); }));

    // Without -H the hangup stays blocked in the wait too: pending, harmless.
    // Sent while the supervisor is stopped as its wait begins, it is there
    // when the wait starts; let through, it would end the supervisor by its
    // default action, past the exit path that removes the pidfile.
    ASSERT_EQ(mkfifo(at("go").c_str(), 0600), 0);
    {
        BlockedWhileStarting mask({SIGHUP});
        start_ok({"-m", "0", "-o", "out2", "-p", "child.pid", "-P", "sup.pid", "cat", "go"},
                 {"sup.pid", "child.pid"}, "stop-at-child-wait");
    }
    supervisor = pid_in("sup.pid");
    ASSERT_TRUE(wait_until([&] { return stopped(supervisor); })) << "never came to the wait";
    ASSERT_EQ(send(supervisor, SIGHUP), 0);
    ASSERT_EQ(send(supervisor, SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] { return status_field(supervisor, "ShdPnd") == mask_text({SIGHUP}); }));
    release_fifo(at("go"));
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
    EXPECT_FALSE(exists(at("sup.pid"))) << "ended by the hangup";
}

// The reader of the supervisor's standard output goes away (a pipeline's
// last command ends). Relaying on into the pipe must not kill the
// supervisor: its pidfiles would stay and the child would be orphaned. The
// command still gets SIGPIPE as its caller left it.
TEST_F(Lifecycle, AStandardOutputWhoseReaderHasGoneDoesNotEndTheSupervisor)
{
    struct Case {
        const char *caller;
        bool ignored;
    };
    const Case cases[] = {{"trap - PIPE", false}, {"trap '' PIPE", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.caller);
        unlink(at("go").c_str());
        ASSERT_EQ(mkfifo(at("go").c_str(), 0600), 0);
        // More than the C library buffers, so it reaches the pipe whatever
        // the relay holds back; written only once the reader is gone.
        std::string line = std::string(c.caller) + "; exec " + DAEMON_PROGRAM +
                           " -p child.pid -P sup.pid sh -c 'read x < go; seq 5000' | true";
        pidfiles_to_kill.push_back(at("sup.pid"));
        pidfiles_to_kill.push_back(at("child.pid"));
        RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        pid_t supervisor = pid_in("sup.pid");
        pid_t child = pid_in("child.pid");
        unsigned long long ignoredSignals = std::strtoull(status_field(child, "SigIgn").c_str(), nullptr, 16);
        EXPECT_EQ((ignoredSignals >> (SIGPIPE - 1)) & 1, c.ignored ? 1u : 0u);
        int fd = -1;
        ASSERT_TRUE(wait_until([&] { return (fd = open(at("go").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
        ASSERT_EQ(write(fd, "\n", 1), 1);
        close(fd);
        // The whole output relayed into the pipe, the child's end seen: the
        // exit path removes the pidfiles. Killed by SIGPIPE, it would not.
        EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
        EXPECT_FALSE(alive(child));
        EXPECT_FALSE(exists(at("sup.pid"))) << "killed by SIGPIPE";
        EXPECT_FALSE(exists(at("child.pid")));
    }
}
