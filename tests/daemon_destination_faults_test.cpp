// Destinations that fail under the relay: a file system that fills up, and
// a system logger that no longer reads. The first must leave only whole
// lines behind; the second must not hold a stop.
#include "support/checked_child.h"
#include "support/detached.h"
#include "support/devlog.h"
#include "support/installed.h"
#include "support/mount_namespace.h"
#include "support/supervised.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Numbered 100-byte lines, 37 to a write, every 20 ms; after go appears,
// five writes more. A cut or merged line shows in the numbering and length.
constexpr const char *WRITER = R"(i=0
n=0
while [ $n -lt 5 ] && [ $i -lt 2000 ]; do
    awk -v s=$i 'BEGIN { d = sprintf("%92s", ""); gsub(/ /, ".", d);
                         for (k = 0; k < 37; k++) printf "L%06d%s\n", s * 37 + k, d }'
    i=$((i + 1))
    if [ -e go ]; then n=$((n + 1)); fi
    sleep 0.02
done
)";

// Inside a child: a private mount namespace with a 128 KiB tmpfs at fs.
void mount_small_file_system(const std::string &at)
{
    ASSERT_TRUE(enter_private_mount_namespace()) << strerror(errno);
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", at.c_str(), "tmpfs", 0, "size=128k,mode=0755"), 0) << strerror(errno);
}

// Inside the child of run_with_devlog: starts a supervisor that relays
// writer.sh of folder to the system log, its own messages going to err, and
// gives its pid once its pidfile is written and ready holds; exits 20 (not
// started) or 21 (never ready) otherwise.
pid_t start_logged_writer(const std::string &folder, const std::function<bool()> &ready)
{
    std::string line = std::string("exec ") + DAEMON_PROGRAM + " -S -P sup.pid sh writer.sh 2>err";
    RunResult started = run_detaching({"/bin/sh", "-c", line}, folder);
    if (started.status != 0)
        _exit(20);
    if (!wait_until([&] { return !slurp(folder + "/sup.pid").empty() && ready(); }))
        _exit(21);
    return std::atoi(slurp(folder + "/sup.pid").c_str());
}

} // namespace

// The file system fills up part-way through a write: the cut line is taken
// back, the lines that find no room are lost whole, and once there is room
// again the file goes on at the start of a line. The output file, and the
// supervisor's standard output when that is a regular file.
TEST_F(Lifecycle, AFullFileSystemLeavesOnlyWholeLines)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root: mounts a small tmpfs in a private mount namespace";
    struct Case {
        const char *what;
        const char *options;
        const char *redirect;
    };
    const Case cases[] = {
        {"the output file", "-o fs/out", ""},
        {"standard output, a regular file", "", ">fs/out"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        std::string here = at(std::to_string(i));
        ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
        write_file(here + "/writer.sh", WRITER);
        pidfiles_to_kill.push_back(here + "/sup.pid");
        std::string line = std::string("exec ") + DAEMON_PROGRAM + " -P sup.pid " + c.options +
                           " sh writer.sh " + c.redirect + " 2>err";
        EXPECT_EQ(checked_in_child([&] {
                      mount_small_file_system(here + "/fs");
                      write_file(here + "/fs/filler", std::string(100 * 1024, 'f'));
                      RunResult started = run_detaching({"/bin/sh", "-c", line}, here);
                      ASSERT_EQ(started.status, 0) << started.err;
                      EXPECT_TRUE(wait_until(
                          [&] { return slurp(here + "/err").find("No space left on device") != std::string::npos; }))
                          << "the file system never filled up";
                      unlink((here + "/fs/filler").c_str());
                      write_file(here + "/go", "");
                      EXPECT_TRUE(wait_until([&] { return !exists(here + "/sup.pid"); }, 30000));
                      write_file(here + "/out", slurp(here + "/fs/out"));
                  }),
                  0);
        std::string err = slurp(here + "/err");
        std::string out = slurp(here + "/out");
        EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
        EXPECT_EQ(out.size() % 100, 0u) << "a cut line is left";
        const std::regex whole("L[0-9]{6}\\.{92}");
        long last = -1;
        bool gap = false;
        for (const std::string &l : lines_of(out)) {
            ASSERT_TRUE(std::regex_match(l, whole)) << "not a whole line: " << l.substr(0, 120);
            long number = std::atol(l.c_str() + 1);
            EXPECT_GT(number, last);
            gap = gap || number != last + 1;
            last = number;
        }
        EXPECT_TRUE(gap) << "no line was lost: the file system never refused one";
        EXPECT_GT(last, 0) << "nothing was written after the room came back";
        std::cout << c.what << ": " << err;
    }
}

// A service started with its standard output and error in one log file
// (>log 2>&1): the supervisor's own warning about the cut line is one more
// line of that file. The room the cut line gave back must not take part of
// the warning, to which the next line would be glued.
TEST_F(Lifecycle, AWarningInTheFullFileIsNoCutLine)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root: mounts a small tmpfs in a private mount namespace";
    write_file(at("writer.sh"), WRITER);
    pidfiles_to_kill.push_back(at("sup.pid"));
    std::string path = dir.path();
    std::string line = std::string("exec ") + DAEMON_PROGRAM + " -P sup.pid sh writer.sh >fs/out 2>&1";
    EXPECT_EQ(checked_in_child([&] {
                  mount_small_file_system(path + "/fs");
                  write_file(path + "/fs/filler", std::string(100 * 1024, 'f'));
                  RunResult started = run_detaching({"/bin/sh", "-c", line}, path);
                  ASSERT_EQ(started.status, 0) << started.err;
                  // Full once the file stops growing with the writer still writing.
                  struct stat st = {};
                  off_t last = -1;
                  int still = 0;
                  EXPECT_TRUE(wait_until([&] {
                      if (stat((path + "/fs/out").c_str(), &st) != 0)
                          return false;
                      still = st.st_size == last && st.st_size > 0 ? still + 1 : 0;
                      last = st.st_size;
                      return still >= 20;
                  })) << "the file system never filled up";
                  unlink((path + "/fs/filler").c_str());
                  write_file(path + "/go", "");
                  EXPECT_TRUE(wait_until([&] { return !exists(path + "/sup.pid"); }, 30000));
                  write_file(path + "/out", slurp(path + "/fs/out"));
              }),
              0);
    std::string out = slurp(at("out"));
    const std::regex whole("L[0-9]{6}\\.{92}|daemon: write: No space left on device"
                           "( \\(the cut line's [0-9]+ bytes taken back\\))?");
    bool gap = false;
    long last = -1;
    for (const std::string &l : lines_of(out)) {
        ASSERT_TRUE(std::regex_match(l, whole)) << "not a whole line: " << l.substr(0, 120);
        if (l[0] != 'L')
            continue;
        long number = std::atol(l.c_str() + 1);
        gap = gap || number != last + 1;
        last = number;
    }
    EXPECT_TRUE(gap) << "no line was lost: the file system never refused one";
}

// A system logger whose socket nobody drains: once its queue is full, every
// send waits. A stop must still end within the bound of a stalled output:
// the lines that cannot go are lost, with one warning. The child ignores the
// stop and writes on, so the relay keeps calling the logger after it.
TEST_F(Lifecycle, AStalledSystemLogHoldsNoStop)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root: a private /dev/log in its own mount namespace";
    write_file(at("writer.sh"),
               "trap '' TERM\n"
               "awk 'BEGIN { d = sprintf(\"%92s\", \"\"); gsub(/ /, \".\", d);"
               " for (i = 0; i < 100000; i++) printf \"%06d%s\\n\", i, d }'\n");
    pidfiles_to_kill.push_back(at("sup.pid"));
    std::string path = dir.path();
    DevLogOptions options;
    options.neverRead = true;
    options.timeoutMs = 60000;
    DevLogResult r = run_with_devlog(
        [&] {
            pid_t supervisor = start_logged_writer(path, [] { return true; });
            // The logger's queue is full once a send that may not wait is
            // refused; the supervisor has lines for it all the while.
            int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            strcpy(to.sun_path, "/dev/log");
            auto full = [&] {
                return sendto(probe, "probe", 5, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 &&
                       errno == EAGAIN;
            };
            if (!wait_until(full))
                _exit(22);
            auto begin = std::chrono::steady_clock::now();
            if (kill(supervisor, SIGTERM) != 0)
                _exit(23);
            if (!wait_until([&] { return !alive(supervisor); }, 30000))
                _exit(24);
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
            printf("the stop took %.3f s\n", took.count());
        },
        options);
    EXPECT_EQ(r.status, 0) << "20 start, 21 pidfile, 22 never full, 23 kill, 24 not ended\n" << r.err;
    std::cout << r.out;
    std::string err = slurp(at("err"));
    EXPECT_EQ(count_of(err, "daemon: syslog: Connection timed out\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "daemon: "), 1u) << err;
    EXPECT_FALSE(exists(at("sup.pid")));
}

// A system logger that keeps reading is no stalled one: the bound of a stop
// limits waits, not the stop itself, so a child that takes longer than the
// bound to shut down still has every line logged, and nothing is reported.
TEST_F(Lifecycle, AHealthySystemLogTakesEveryLineOfASlowStop)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root: a private /dev/log in its own mount namespace";
    write_file(at("writer.sh"), "trap '' TERM\n"
                                ": > trapped\n"
                                "while [ ! -e stopped ]; do sleep 0.05; done\n"
                                "i=0\n"
                                "while [ $i -lt 40 ]; do echo line $i; i=$((i + 1)); sleep 0.1; done\n");
    pidfiles_to_kill.push_back(at("sup.pid"));
    std::string path = dir.path();
    DevLogOptions options;
    options.timeoutMs = 60000;
    DevLogResult r = run_with_devlog(
        [&] {
            pid_t supervisor = start_logged_writer(path, [&] { return exists(path + "/trapped"); });
            if (kill(supervisor, SIGTERM) != 0)
                _exit(23);
            write_file(path + "/stopped", "");
            if (!wait_until([&] { return !alive(supervisor); }, 30000))
                _exit(24);
        },
        options);
    EXPECT_EQ(r.status, 0) << "20 start, 21 pidfile or trap, 23 kill, 24 not ended\n" << r.err;
    std::vector<std::string> logged;
    for (const std::string &m : r.messages)
        logged.push_back(devlog_message_text(m));
    for (int i = 0; i < 40; i++) {
        std::string text = "line " + std::to_string(i) + "\n";
        EXPECT_NE(std::find(logged.begin(), logged.end(), text), logged.end()) << "line " << i << " lost";
    }
    EXPECT_EQ(slurp(at("err")), "");
    EXPECT_FALSE(exists(at("sup.pid")));
}

// SIGALRM is caught only for the timer that bounds a log call after a stop.
// One that someone else sends while lines are being logged is not the
// timer: nothing is reported lost, and the logger does not count as stalled,
// so a stop afterwards still logs on. (A send that signals interrupt twice
// is given up by the C library, as with a hangup: not counted here.)
TEST_F(Lifecycle, AStrayAlarmSignalIsNotTheLogsTimer)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root: a private /dev/log in its own mount namespace";
    write_file(at("writer.sh"), "trap '' TERM\n"
                                "awk 'BEGIN { for (i = 0; i < 100000; i++) printf \"%06d\\n\", i }'\n"
                                ": > written\n"
                                "while [ ! -e stopped ]; do sleep 0.05; done\n"
                                "echo last\n");
    pidfiles_to_kill.push_back(at("sup.pid"));
    std::string path = dir.path();
    DevLogOptions options;
    options.timeoutMs = 60000;
    DevLogResult r = run_with_devlog(
        [&] {
            pid_t supervisor = start_logged_writer(path, [] { return true; });
            // Spread over the whole time the lines are logged.
            while (!exists(path + "/written")) {
                if (kill(supervisor, SIGALRM) != 0)
                    _exit(22);
                usleep(200);
            }
            if (kill(supervisor, SIGTERM) != 0)
                _exit(23);
            write_file(path + "/stopped", "");
            if (!wait_until([&] { return !alive(supervisor); }, 30000))
                _exit(24);
        },
        options);
    EXPECT_EQ(r.status, 0) << "20 start, 21 pidfile, 22 alarm, 23 kill, 24 not ended\n" << r.err;
    ASSERT_GT(r.messages.size(), 1000u);
    EXPECT_EQ(devlog_message_text(r.messages.back()), "last\n");
    EXPECT_EQ(slurp(at("err")), "");
}
