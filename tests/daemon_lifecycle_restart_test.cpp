// Restarts: the delay between two children, the pidfile and title that
// follow each new child, and what a restart must not leave or repeat.
#include "support/detached.h"
#include "support/installed.h"
#include "support/supervised.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

TEST_F(Lifecycle, RestartComesAfterTheDelayWithTheNewPidInPidfileAndTitle)
{
    start_ok({"-R", "2", "-t", "svc", "-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "echo $$ $(date +%s.%N) >> starts; [ -e once ] && exec sleep 30; touch once"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == 2; }, 15000));
    auto starts = lines_of(slurp(at("starts")));
    pid_t first = std::atoi(starts[0].c_str());
    pid_t second = std::atoi(starts[1].c_str());
    double first_at = std::atof(starts[0].substr(starts[0].find(' ')).c_str());
    double second_at = std::atof(starts[1].substr(starts[1].find(' ')).c_str());
    EXPECT_NE(first, second);
    EXPECT_GE(second_at - first_at, 2.0) << "the first child ended after writing its line";
    EXPECT_TRUE(wait_until([&] { return slurp(at("child.pid")) == pid_text(second); }));
    std::string title = "daemon: svc[" + std::to_string(second) + "]";
    EXPECT_TRUE(wait_until([&] { return proc(supervisor, "cmdline") == title + std::string(1, '\0'); }))
        << proc(supervisor, "cmdline");
}

TEST_F(Lifecycle, ABackgroundProcessHoldingTheOutputDelaysTheRestart)
{
    start_ok({"-R", "1", "-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "date +%s.%N >> starts; [ -e once ] && exec sleep 30; touch once;"
              " (sleep 2; date +%s.%N > bg_end; echo bg done) &"},
             {"sup.pid", "child.pid"});
    pid_in("sup.pid");
    ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == 2; }, 15000));
    auto starts = lines_of(slurp(at("starts")));
    double bg_end = std::atof(slurp(at("bg_end")).c_str());
    ASSERT_GT(bg_end, 0.0);
    EXPECT_GE(std::atof(starts[1].c_str()) - bg_end, 1.0);
    EXPECT_EQ(slurp(at("out")), "bg done\n");
}

TEST_F(Lifecycle, RestartsLeakNoDescriptors)
{
    ASSERT_EQ(mkfifo(at("go").c_str(), 0600), 0);
    start_ok({"-r", "-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "echo x >> starts; read line < go"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    // The supervisor's descriptors, pipes named without their inode numbers.
    auto listing = [&] {
        std::string text;
        for (int fd = 0; fd < 1024; fd++) {
            std::string target = proc_link(supervisor, "fd/" + std::to_string(fd));
            if (target.rfind("pipe:", 0) == 0)
                target = "pipe";
            if (!target.empty())
                text += std::to_string(fd) + " " + target + "\n";
        }
        return text;
    };
    // The ends of the current relay pipe that the supervisor holds: the
    // child's standard output is the write end and shares their name. Right
    // after a fork the write end is still open.
    auto relay_ends = [&] {
        std::string relay = proc_link(std::atoi(slurp(at("child.pid")).c_str()), "fd/1");
        int n = 0;
        for (int fd = 0; fd < 1024 && !relay.empty(); fd++)
            n += proc_link(supervisor, "fd/" + std::to_string(fd)) == relay ? 1 : 0;
        return n;
    };
    std::string first;
    for (size_t round = 1; round <= 6; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == round; }));
        ASSERT_TRUE(wait_until([&] { return relay_ends() == 1; }));
        if (round == 1)
            first = listing();
        else
            EXPECT_EQ(listing(), first);
        int fd = -1;
        ASSERT_TRUE(wait_until([&] { return (fd = open(at("go").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
        ASSERT_EQ(write(fd, "\n", 1), 1);
        close(fd);
    }
}

TEST_F(Lifecycle, RelayedStandardOutputIsNeverWrittenTwice)
{
    // Relayed text waits in the supervisor's stdout buffer. A child that
    // ends through exit() (here: the command cannot be run) would write its
    // copy of that buffer into the pipe again, unless the buffer was
    // flushed before the fork. Each start shows a new pid in the title.
    std::string line = std::string("exec ") + DAEMON_PROGRAM +
                       " -P sup.pid -R 1 ./no-such-command-c > stdout 2> stderr";
    pidfiles_to_kill.push_back(at("sup.pid"));
    RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
    ASSERT_EQ(r.status, 0);
    pid_t supervisor = pid_in("sup.pid");
    std::vector<std::string> titles;
    ASSERT_TRUE(wait_until([&] {
        std::string title = proc(supervisor, "cmdline");
        bool started = title.rfind("daemon: ./no-such-command-c[", 0) == 0;
        if (started && (titles.empty() || titles.back() != title))
            titles.push_back(title);
        return titles.size() == 3;
    }, 20000));
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
    // The stop may come before the last child's message has been read.
    size_t relayed = count_of(slurp(at("stdout")), "daemon: ./no-such-command-c: No such file or directory\n");
    EXPECT_LE(relayed, 3u) << slurp(at("stdout"));
    EXPECT_GE(relayed, 2u) << slurp(at("stdout"));
    EXPECT_EQ(slurp(at("stderr")), "");
}

// From the reap of a child to the start of the next the child pidfile names
// no process: a stop by the file would otherwise reach whatever is given
// that pid next. It stays there and locked, so no second supervisor takes
// it meanwhile. The first child leaves a process behind that holds the
// output until the test lets it go, so the wait between the reap and the
// restart lasts as long as the test needs.
TEST_F(Lifecycle, TheChildPidfileIsEmptyWhileNoChildRuns)
{
    start_ok({"-R", "1", "-P", "sup.pid", "-p", "child.pid", "sh", "-c",
              "echo $$ >> starts; [ -e once ] && exec sleep 30; touch once;"
              " (while [ ! -e go ]; do sleep 0.01; done) &"},
             {"sup.pid", "child.pid"});
    pid_in("sup.pid");
    ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == 1; }));
    pid_t first = std::atoi(slurp(at("starts")).c_str());
    ASSERT_TRUE(wait_until([&] { return !alive(first); }));
    EXPECT_TRUE(wait_until([&] { return slurp(at("child.pid")).empty(); })) << slurp(at("child.pid"));
    EXPECT_TRUE(exists(at("child.pid")));
    RunResult second_supervisor = start({"-p", "child.pid", "true"});
    EXPECT_EQ(second_supervisor.status, 3) << second_supervisor.err;
    EXPECT_EQ(lines_of(slurp(at("starts"))).size(), 1u) << "restarted before the output ended";
    write_file(at("go"), "");
    ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == 2; }, 15000));
    pid_t second = std::atoi(lines_of(slurp(at("starts")))[1].c_str());
    EXPECT_TRUE(wait_until([&] { return slurp(at("child.pid")) == pid_text(second); }));
    EXPECT_TRUE(alive(second));
}
