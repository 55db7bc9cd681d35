// The one write that must reach its end, into a pipe whose reader empties it
// only when let: a timer interrupts the writer again and again, and every
// second interruption lets the reader take one pipe's worth. The writes so
// alternate between one cut short after the free space was filled and one
// that met a full pipe and was interrupted before any byte went (EINTR).
#include "platform/write_all.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t interruptions = 0;
int let_reader = -1;

void interrupt(int)
{
    int saved = errno;
    interruptions = interruptions + 1;
    if (interruptions % 2 == 0)
        (void)write(let_reader, "g", 1);
    errno = saved;
}

// A timer whose signal interrupts a blocked write instead of restarting it.
class Interrupting {
public:
    Interrupting()
    {
        struct sigaction action = {};
        action.sa_handler = interrupt;
        sigaction(SIGALRM, &action, &before_);
        itimerval every = {{0, 500}, {0, 500}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~Interrupting()
    {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &before_, nullptr);
    }

private:
    struct sigaction before_;
};

// Reads up to size bytes of fd into out; false at its end or on failure.
bool take(int fd, int out, size_t size)
{
    char buffer[4096];
    while (size > 0) {
        ssize_t got = read(fd, buffer, std::min(size, sizeof buffer));
        if (got <= 0 || write(out, buffer, static_cast<size_t>(got)) != got)
            return false;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// In a child: one pipe's worth for each byte from go, all of it once go has
// ended; what it read goes to the file into. The writing ends are the
// parent's alone, or neither pipe would ever end.
pid_t start_reader(const int data[2], const int go[2], size_t step, const std::string &into)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    end_with_parent(parent);
    close(data[1]);
    close(go[1]);
    int out = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char byte;
    while (read(go[0], &byte, 1) == 1)
        if (!take(data[0], out, step))
            _exit(1);
    while (take(data[0], out, step)) {
    }
    _exit(0);
}

} // namespace

TEST(WriteAll, InterruptedAndShortWritesStillWriteEverythingOnce)
{
    TempDir dir;
    std::string into = dir / "read";
    const std::string data = pattern(1 << 20, 5);
    int ends[2], go[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    int step = fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(step, 0);
    pid_t reader = start_reader(ends, go, static_cast<size_t>(step), into);
    ASSERT_GT(reader, 0);
    close(ends[0]);
    close(go[0]);
    let_reader = go[1];
    int result;
    int error;
    {
        Interrupting timer;
        interruptions = 0;
        result = write_all(ends[1], data.data(), data.size());
        error = errno;
    }
    close(ends[1]);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_EQ(result, 0) << strerror(error);
    EXPECT_GE(interruptions, static_cast<int>(data.size()) / step) << "the writes went uninterrupted";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(read_file(into) == data) << "read " << read_file(into).size() << " of " << data.size();
}

namespace {

// The read end of the pipe the waits below drain, and what they took.
int drained_end = -1;
std::string drained;
int waits = 0;

int drain_the_pipe(int)
{
    waits++;
    char buffer[65536];
    ssize_t got = read(drained_end, buffer, sizeof buffer);
    if (got > 0)
        drained.append(buffer, static_cast<size_t>(got));
    return 0;
}

int give_up(int)
{
    waits++;
    errno = ETIMEDOUT;
    return -1;
}

} // namespace

// A descriptor that does not block, into a pipe of one page: how far the
// record got is known on a failure, and a wait between writes either lets
// the record go on or ends it with its own errno.
TEST(WriteAll, ANonBlockingRecordReportsHowFarItGot)
{
    struct Case {
        const char *what;
        WaitForRoom wait;
        int result;
        int error;   // when result is -1
        bool whole;  // the record was written whole (else: one pipe's worth)
    };
    const Case cases[] = {
        {"no wait: EAGAIN once the pipe is full", nullptr, -1, EAGAIN, false},
        {"a wait that frees room", drain_the_pipe, 0, 0, true},
        {"a wait that gives up", give_up, -1, ETIMEDOUT, false},
    };
    const std::string data = pattern(64 * 1024, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        int room = fcntl(ends[1], F_SETPIPE_SZ, 4096);
        ASSERT_GT(room, 0);
        drained_end = ends[0];
        drained.clear();
        waits = 0;
        size_t written = 12345;
        errno = 0;
        int result = write_all(ends[1], data.data(), data.size(), &written, c.wait);
        int error = errno;
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(written, c.whole ? data.size() : static_cast<size_t>(room));
        EXPECT_EQ(waits > 0, c.wait != nullptr) << "the wait was not asked";
        char buffer[65536];
        ssize_t rest = read(ends[0], buffer, sizeof buffer);
        drained.append(buffer, rest > 0 ? static_cast<size_t>(rest) : 0);
        EXPECT_TRUE(drained == data.substr(0, written)) << "the pipe holds " << drained.size();
        close(ends[0]);
        close(ends[1]);
    }
}
