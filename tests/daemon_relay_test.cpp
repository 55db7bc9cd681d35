#include "daemon/options.h"
#include "daemon/output.h"
#include "daemon/relay.h"
#include "daemon/signals.h"
#include "platform/err.h"
#include "support/devlog.h"
#include "support/fresh_relay.h"
#include "support/in_child.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;
using Pieces = std::vector<std::string>;

// The relay reads a real pipe. Its file output goes into a sequenced-packet
// socket, where each write stays one message, so the writes it made can be
// told apart: the file takes all whole lines of one read in one write.
class RelayStep : public ::testing::Test {
protected:
    int pipeEnds[2] = {-1, -1};
    int sink[2] = {-1, -1};
    std::unique_ptr<Relay> relay;

    void SetUp() override { start_afresh(); }
    void TearDown() override { close_ends(); }

    // Each case of a table gets its own pipe, sink and relay state.
    void start_afresh()
    {
        close_ends();
        ASSERT_EQ(pipe(pipeEnds), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sink), 0);
        int big = 1 << 20;
        setsockopt(sink[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        relay = fresh_relay({.syslogPriority = 5, .outputFd = sink[0]});
    }

    void close_ends()
    {
        for (int *fd : {&pipeEnds[0], &pipeEnds[1], &sink[0], &sink[1]}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }

    void feed(std::string_view bytes)
    {
        ASSERT_EQ(write(pipeEnds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    void end_output()
    {
        close(pipeEnds[1]);
        pipeEnds[1] = -1;
    }

    bool step() { return listen_child(pipeEnds[0], relay.get()); }

    // Every piece emitted since the last call.
    Pieces pieces()
    {
        Pieces got;
        char buf[LBUF_SIZE + 16];
        ssize_t n;
        while ((n = recv(sink[1], buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            got.emplace_back(buf, static_cast<size_t>(n));
        return got;
    }
};

struct Step {
    std::string written; // written to the pipe before the step; may be empty
    Pieces emitted;      // what that one step emits
};

struct Script {
    const char *name;
    std::vector<Step> steps;
    Pieces atEnd; // emitted by the step that meets the end of the output
};

const std::string A4094(4094, 'a');
const std::string A4095(4095, 'a');
const std::string B5000(5000, 'b');

const Script SCRIPTS[] = {
    {"two lines in one read, one write", {{"one\ntwo\n", {"one\ntwo\n"}}}, {}},
    {"a line over two reads", {{"hel", {}}, {"lo\n", {"hello\n"}}}, {}},
    {"pending start joins the next lines", {{"a", {}}, {"b\nc\nd", {"ab\nc\n"}}}, {"d"}},
    {"what follows the last line moves to the front",
     {{"1\n22\n333\n44", {"1\n22\n333\n"}}, {"4\n5", {"444\n"}}, {"\n", {"5\n"}}},
     {}},
    {"5000 bytes without a newline",
     {{B5000, {B5000.substr(0, 4095)}}, {"", {}}},
     {B5000.substr(0, 905)}},
    {"4094 bytes and a newline are one piece", {{A4094 + "\n", {A4094 + "\n"}}}, {}},
    {"4095 bytes and a newline are two pieces", {{A4095 + "\n", {A4095}}, {"", {"\n"}}}, {}},
    {"4094 pending bytes take one more", {{A4094, {}}, {"xy\n", {A4094 + "x"}}, {"", {"y\n"}}}, {}},
    {"output ending without a newline", {{"a\nb", {"a\n"}}}, {"b"}},
    {"zero bytes reach the file", {{"x\0y\n\0"s, {"x\0y\n"s}}},
     {"\0"s}},
    {"no output at all", {}, {}},
};

} // namespace

TEST_F(RelayStep, CutsLines)
{
    for (const auto &script : SCRIPTS) {
        SCOPED_TRACE(script.name);
        start_afresh();
        for (const auto &s : script.steps) {
            feed(s.written);
            EXPECT_TRUE(step());
            EXPECT_EQ(pieces(), s.emitted);
        }
        end_output();
        EXPECT_FALSE(step());
        EXPECT_EQ(pieces(), script.atEnd);
        // The end of the output leaves nothing pending.
        EXPECT_FALSE(step());
        EXPECT_EQ(pieces(), Pieces{});
    }
}

namespace {

void note_alarm(int) {}

} // namespace

TEST_F(RelayStep, InterruptedReadChangesNothing)
{
    struct sigaction action{};
    action.sa_handler = note_alarm; // no SA_RESTART: the read fails with EINTR
    struct sigaction saved;
    ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
    feed("par");
    EXPECT_TRUE(step());
    // Repeated, so the read is cut short even if one alarm comes before it.
    itimerval every{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    EXPECT_TRUE(step());
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(pieces(), Pieces{});
    feed("tial\n");
    EXPECT_TRUE(step());
    EXPECT_EQ(pieces(), Pieces{"partial\n"});
}

TEST_F(RelayStep, ReadErrorEndsOutputAndKeepsPendingBytes)
{
    RunResult r = run_in_child([&] {
        set_program_name("/sbin/daemon");
        feed("partial");
        if (!step())
            printf("first step ended\n");
        int directory = open("/", O_RDONLY | O_DIRECTORY);
        if (listen_child(directory, relay.get()))
            printf("a read error did not end the output\n");
        // A restarted child's first line continues the pending bytes.
        feed(" line\n");
        if (!step())
            printf("next step ended\n");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "daemon: read: Is a directory\n");
    EXPECT_EQ(pieces(), Pieces{"partial line\n"});
}

namespace {

// A write end whose reader has gone: writing to it fails with EPIPE, and
// with SIGPIPE, which the caller of the relay ignores, as the supervisor does.
int abandoned_pipe()
{
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    close(ends[0]);
    return ends[1];
}

} // namespace

TEST_F(RelayStep, WriteFailureIsReportedOncePerWriteAndRelayGoesOn)
{
    struct Case {
        const char *name;
        bool toFile; // else standard output, with no file and no syslog
        int fd;
        const char *error;
    };
    const Case cases[] = {
        {"file opened read-only", true, open("/dev/null", O_RDONLY), "Bad file descriptor"},
        {"file is a pipe nobody reads", true, abandoned_pipe(), "Broken pipe"},
        {"standard output nobody reads", false, abandoned_pipe(), "Broken pipe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        ASSERT_GE(c.fd, 0);
        RunResult r = run_in_child([&] {
            set_program_name("daemon");
            signal(SIGPIPE, SIG_IGN);
            relay->logpar.keepStdStreams = 1;
            relay->logpar.outputFd = c.toFile ? c.fd : -1;
            if (!c.toFile)
                dup2(c.fd, STDOUT_FILENO);
            feed("one\ntwo\n");
            if (!step())
                dprintf(2, "the output ended\n");
            feed("three\n");
            if (!step())
                dprintf(2, "the output ended\n");
        });
        close(c.fd);
        EXPECT_EQ(r.status, 0);
        std::string once = "daemon: write: "s + c.error + "\n";
        EXPECT_EQ(r.err, once + once);
    }
}

namespace {

struct Route {
    int useFile;
    int keepStdStreams;
    bool toFile;
    bool toStdout;
};

// Without syslog; the syslog rows are tested below against a real /dev/log.
constexpr Route ROUTES[] = {
    {1, 1, true, false},
    {1, 0, true, false},
    {0, 1, false, true},
    {0, 0, false, false},
};

} // namespace

TEST_F(RelayStep, DestinationTable)
{
    // A conversion in the child's output is text, never a format.
    const std::string text = "one\0two\nthree %s%d\nfour\n"s;
    for (const auto &route : ROUTES) {
        SCOPED_TRACE("file " + std::to_string(route.useFile) + " keep " +
                     std::to_string(route.keepStdStreams));
        start_afresh();
        relay->logpar.outputFd = route.useFile ? sink[0] : -1;
        relay->logpar.keepStdStreams = route.keepStdStreams;
        feed(text);
        end_output();
        RunResult r = run_in_child([&] {
            while (step()) {
            }
            // An empty piece reaches no destination, not even as an empty
            // record in the file.
            do_output(text.data(), 0, relay.get());
            // Without flushing anything: what the relay printed is out.
            _exit(0);
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Standard output stops at each line's first zero byte.
        EXPECT_EQ(r.out, route.toStdout ? "onethree %s%d\nfour\n" : "");
        const Pieces inFile{text};
        EXPECT_EQ(pieces(), route.toFile ? inFile : Pieces{});
    }
}

TEST(RelayReopen, FollowsTheFileMovedAway)
{
    TempDir dir;
    std::string path = dir / "out.log";
    int first = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(first, 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    auto relay = fresh_relay({.syslogPriority = 5, .outputFd = first, .outputPath = path.c_str()});

    ASSERT_EQ(write(ends[1], "first\n", 6), 6);
    EXPECT_TRUE(listen_child(ends[0], relay.get()));
    ASSERT_EQ(rename(path.c_str(), (dir / "out.log.0").c_str()), 0);
    mode_t oldMask = umask(0);
    reopen_pending = 1;
    ASSERT_EQ(write(ends[1], "second\n", 7), 7);
    EXPECT_TRUE(listen_child(ends[0], relay.get()));
    umask(oldMask);

    EXPECT_EQ(reopen_pending, 0);
    EXPECT_EQ(read_file(dir / "out.log.0"), "first\n");
    EXPECT_EQ(read_file(path), "second\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The descriptor of the moved file is closed, not leaked.
    EXPECT_EQ(fcntl(first, F_GETFD), -1);
    EXPECT_NE(fcntl(relay->logpar.outputFd, F_GETFD) & FD_CLOEXEC, 0);
    close(relay->logpar.outputFd);
    close(ends[0]);
    close(ends[1]);
}

TEST(RelayReopen, FailedReopenIsReportedOnceAndStopsFileOutput)
{
    enum Plant { NoFolder, FifoWithoutReader, Link };
    struct Case {
        Plant plant;
        const char *error;
    };
    const Case cases[] = {
        {NoFolder, "No such file or directory"},
        {FifoWithoutReader, "No such device or address"},
        {Link, "Too many levels of symbolic links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        std::string path = dir / "logs/out.log";
        if (c.plant != NoFolder) {
            ASSERT_EQ(mkdir((dir / "logs").c_str(), 0755), 0);
        }
        if (c.plant == FifoWithoutReader) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        if (c.plant == Link) {
            ASSERT_EQ(symlink("../first.log", path.c_str()), 0);
        }
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        int first = open((dir / "first.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(first, 0);
        RunResult r = run_in_child([&] {
            alarm(10); // an open that blocks ends the child
            set_program_name("daemon");
            auto relay = fresh_relay(
                {.syslogPriority = 5, .keepStdStreams = 1, .outputFd = first, .outputPath = path.c_str()});
            reopen_pending = 1;
            if (write(ends[1], "lost\n", 5) != 5 || !listen_child(ends[0], relay.get()))
                _exit(10);
            if (relay->logpar.outputFd != -1 || fcntl(first, F_GETFD) != -1)
                _exit(11);
            // Reported once: the lines after it go their way in silence.
            if (write(ends[1], "also lost\n", 10) != 10 || !listen_child(ends[0], relay.get()))
                _exit(12);
            // A later reopen that succeeds brings the file output back.
            unlink(path.c_str());
            mkdir((dir / "logs").c_str(), 0755);
            reopen_pending = 1;
            if (write(ends[1], "found\n", 6) != 6 || !listen_child(ends[0], relay.get()))
                _exit(13);
        });
        close(first);
        close(ends[0]);
        close(ends[1]);
        // Else the FIFO may still be there, and reading it would block.
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "daemon: reopen " + path + ": " + c.error + "\n");
        // Without a file and without syslog, standard output takes the lines.
        EXPECT_EQ(r.out, "lost\nalso lost\n");
        EXPECT_EQ(read_file(dir / "first.log"), "");
        EXPECT_EQ(read_file(path), "found\n");
    }
}

// Non-blocking for good: a reader that stops reading must not hold a write.
TEST(RelayOutputFile, AFifoIsTakenOnlyWithAReaderAndStaysNonBlocking)
{
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunResult r = run_in_child([&] {
        alarm(10); // an open that blocks ends the child
        errno = 0;
        if (open_output_file(fifo.c_str()) != -1 || errno != ENXIO)
            _exit(10);
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        int fd = open_output_file(fifo.c_str());
        if (reader < 0 || fd < 0)
            _exit(11);
        int flags = fcntl(fd, F_GETFL);
        if ((flags & O_NONBLOCK) == 0 || (flags & O_APPEND) == 0 || (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            _exit(12);
    });
    EXPECT_EQ(r.status, 0);
}

// A stop that does not wait for the end of the output: what is waiting is
// relayed, the unfinished line with it, and nothing blocks although the
// writer still holds the pipe.
TEST_F(RelayStep, DrainTakesWhatIsWaitingWithoutBlocking)
{
    std::string lines;
    for (int i = 0; i < 80; i++)
        lines += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
    const std::string cases[] = {"", "unfinished", lines, lines + "tail"};
    for (const auto &waiting : cases) {
        SCOPED_TRACE(waiting.size());
        start_afresh();
        feed("pen");
        EXPECT_TRUE(step());
        feed(waiting);
        RunResult r = run_in_child([&] {
            alarm(10); // a read that blocks ends the child
            drain_child(pipeEnds[0], relay.get());
        });
        EXPECT_EQ(r.status, 0);
        std::string got;
        for (const auto &piece : pieces())
            got += piece;
        EXPECT_EQ(got, "pen" + waiting);
    }
}

// The library is built with its assertions in every configuration, the
// release build that ships included, whatever this test file was built with.
TEST(RelayInvariants, GuardedByAssertions)
{
    static char text[LBUF_SIZE + 1];
    auto relay = fresh_relay({});
    EXPECT_DEATH(do_output(text, LBUF_SIZE + 1, relay.get()), "len <= LBUF_SIZE");
    EXPECT_DEATH(do_output(text, 1, nullptr), "relay != nullptr");
}

namespace {

// The relay in a child that logs through a real /dev/log: syslog opened the
// way the supervisor opens it, from the settings of a command line.
DevLogResult relay_to_syslog(std::vector<std::string> words, std::string_view output, int fileFd)
{
    return run_with_devlog([&] {
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        SupervisorOptions o = read_command_line(static_cast<int>(words.size()), argv.data());
        openlog(o.syslogTag, LOG_PID | LOG_NDELAY, o.syslogFacility);
        auto relay = fresh_relay({.useSyslog = o.syslogEnabled,
                                  .syslogPriority = o.syslogPriority,
                                  .keepStdStreams = 1,
                                  .outputFd = fileFd});
        int ends[2];
        if (pipe(ends) != 0 || write(ends[1], output.data(), output.size()) < 0)
            _exit(10);
        close(ends[1]);
        while (listen_child(ends[0], relay.get())) {
        }
        closelog();
    });
}

std::string pid_part(const std::string &tag, const std::string &datagram)
{
    size_t start = datagram.find(" " + tag + "[");
    size_t end = datagram.find("]: ");
    if (start == std::string::npos || end == std::string::npos)
        return "";
    return datagram.substr(start + tag.size() + 2, end - start - tag.size() - 2);
}

} // namespace

TEST(RelaySyslog, HarnessReceivesLogger)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    DevLogResult r = run_program_with_devlog(
        {"/usr/bin/logger", "-t", "proof", "-p", "local0.err", "harness works"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].substr(0, 5), "<131>");
    EXPECT_NE(r.messages[0].find("proof"), std::string::npos) << r.messages[0];
    EXPECT_EQ(devlog_message_text(r.messages[0]), "harness works");
}

// What a detaching program needs: a process the child leaves behind logs
// only after the child has ended.
TEST(RelaySyslog, HarnessWaitsForProcessesLeftBehind)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    DevLogOptions options;
    options.enough = [](const std::vector<std::string> &m) { return m.size() >= 2; };
    DevLogResult r = run_program_with_devlog(
        {"/bin/sh", "-c",
         "logger -t early first; "
         "( while kill -0 $$ 2>/dev/null; do sleep 0.05; done; logger -t late second ) &"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(devlog_message_text(r.messages[0]), "first");
    EXPECT_EQ(devlog_message_text(r.messages[1]), "second");
}

TEST(RelaySyslog, OneDatagramPerLineAtTheDefaults)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    DevLogResult r = relay_to_syslog({"daemon", "-S", "cmd"},
                                     "one\ntwo\0hidden\n%s%n\nlast"s, -1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ""); // syslog takes over from standard output
    ASSERT_EQ(r.messages.size(), 4u);
    const char *texts[] = {"one\n", "two", "%s%n\n", "last"};
    for (size_t i = 0; i < 4; i++) {
        // daemon.notice, and the tag with the pid of the logging process.
        EXPECT_EQ(r.messages[i].substr(0, 4), "<29>") << r.messages[i];
        EXPECT_NE(pid_part("daemon", r.messages[i]), "") << r.messages[i];
        EXPECT_EQ(devlog_message_text(r.messages[i]), texts[i]);
    }
}

TEST(RelaySyslog, EmptyPieceIsNeverLogged)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    DevLogResult r = run_with_devlog([] {
        openlog("daemon", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        auto relay = fresh_relay({.useSyslog = 1, .syslogPriority = LOG_NOTICE, .keepStdStreams = 1});
        do_output("unseen\n", 0, relay.get());
        do_output("seen\n", 5, relay.get());
        closelog();
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(devlog_message_text(r.messages[0]), "seen\n");
}

TEST(RelaySyslog, ChosenFacilityPriorityAndTagBesideTheFile)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    TempDir dir;
    int file = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(file, 0);
    DevLogResult r = relay_to_syslog({"daemon", "-l", "local0", "-s", "err", "-T", "web", "cmd"},
                                     "a\nb\n", file);
    close(file);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.messages.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(r.messages[i].substr(0, 5), "<131>") << r.messages[i];
        EXPECT_NE(pid_part("web", r.messages[i]), "") << r.messages[i];
        EXPECT_EQ(devlog_message_text(r.messages[i]), i == 0 ? "a\n" : "b\n");
    }
    EXPECT_EQ(read_file(dir / "out"), "a\nb\n");
}

TEST(RelaySyslog, ALineTooLongForTheBufferIsLoggedInPieces)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    const std::string b(5000, 'b');
    DevLogResult r = relay_to_syslog({"daemon", "-S", "cmd"}, "a\n" + b + "\n", -1);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(devlog_message_text(r.messages[0]), "a\n");
    EXPECT_EQ(devlog_message_text(r.messages[1]), b.substr(0, 4095));
    EXPECT_EQ(devlog_message_text(r.messages[2]), b.substr(0, 905) + "\n");
}

TEST(RelaySyslog, AFailedReopenIsLoggedOnceAsAnError)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string path = dir / "gone/out.log";
    DevLogResult r = run_with_devlog([&] {
        set_program_name("daemon");
        openlog("daemon", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        auto relay = fresh_relay(
            {.useSyslog = 1, .syslogPriority = LOG_NOTICE, .keepStdStreams = 1, .outputPath = path.c_str()});
        int ends[2];
        if (pipe(ends) != 0 || write(ends[1], "one\ntwo\n", 8) != 8)
            _exit(10);
        close(ends[1]);
        reopen_pending = 1;
        while (listen_child(ends[0], relay.get())) {
        }
        closelog();
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "daemon: reopen " + path + ": No such file or directory\n");
    ASSERT_EQ(r.messages.size(), 3u);
    // daemon.err, then the lines at their own priority.
    EXPECT_EQ(r.messages[0].substr(0, 4), "<27>") << r.messages[0];
    EXPECT_EQ(devlog_message_text(r.messages[0]), "reopen " + path + ": No such file or directory");
    EXPECT_EQ(devlog_message_text(r.messages[1]), "one\n");
    EXPECT_EQ(devlog_message_text(r.messages[2]), "two\n");
}
