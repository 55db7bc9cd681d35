/*
 * Checks the message text, exit status, errno handling and output order of the err and warn
 * functions. The tests that look at output run each call in a forked child, because some of the
 * calls end the process, and reduce the outcome to one string: captured text, a bar, exit status.
 * Those strings are computed while the case tables are built; the loops afterwards only compare.
 */
#include "platform/err.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Captures what the err family writes to standard error in a forked child.
template <typename F> std::string stderr_of(F body)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        set_program_name("/usr/bin/tool");
        body();
        _exit(0);
    }
    // While the parent holds its own copy of the write end, the read loop below would not see end
    // of file, even after the child has exited.
    close(p[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    // Reading comes before waitpid, so a child that fills the pipe cannot block while the parent
    // waits for it.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text + "|" + std::to_string(WEXITSTATUS(status));
}

// What a child wrote to standard output and error when both are one regular
// file, which the C library buffers whole; what is still buffered when the
// body returns is written last.
template <typename F> std::string shared_file_of(F body)
{
    char path[] = "/tmp/err-order-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    unlink(path);
    // Empties the buffer before the fork; otherwise the child would inherit pending test output
    // and write it into the file.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Both descriptors share one file offset, so writes to either land one after the other
        // instead of overwriting.
        dup2(fd, 1);
        dup2(fd, 2);
        set_program_name("/usr/bin/tool");
        body();
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text;
    char buf[512];
    ssize_t n;
    // The child's writes moved the shared offset to the end, so a plain read would return nothing;
    // pread starts from 0 by explicit position.
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
        text.append(buf, n);
    close(fd);
    return text + "|" + std::to_string(WEXITSTATUS(status));
}

} // namespace

TEST(Diagnostics, FormsAndStatuses)
{
    struct Case {
        const char *name;
        std::string got;
        const char *want;
    } cases[] = {
        {"warnx", stderr_of([] { warnx("plain %d", 7); }), "tool: plain 7\n|0"},
        {"warn", stderr_of([] { errno = ENOENT; warn("open %s", "x"); }),
         "tool: open x: No such file or directory\n|0"},
        {"err", stderr_of([] { errno = EACCES; err(71, "%s", "f"); }),
         "tool: f: Permission denied\n|71"},
        {"errx", stderr_of([] { errx(64, "bad"); }), "tool: bad\n|64"},
        {"errc", stderr_of([] { errc(2, EFTYPE, "%s", "t"); }),
         "tool: t: Inappropriate file type or format\n|2"},
        {"eftype via errno", stderr_of([] { errno = EFTYPE; err(71, "dev"); }),
         "tool: dev: Inappropriate file type or format\n|71"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Diagnostics, WarnKeepsErrno)
{
    set_program_name("t");
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    errno = ENOSPC;
    warn("x");
    // Copied at once, since the calls that restore standard error may change errno themselves.
    int after = errno;
    dup2(saved, 2);
    close(null);
    close(saved);
    EXPECT_EQ(after, ENOSPC);
}

TEST(Diagnostics, EftypeOutsideKernelRange)
{
    EXPECT_NE(std::string(error_text(EFTYPE)), std::string(strerror(EFTYPE)));
}

TEST(Diagnostics, StandardOutputPrintedBeforeAMessageComesFirst)
{
    struct Case {
        const char *name;
        std::string got;
        const char *want;
    } cases[] = {
        {"warnx", shared_file_of([] { printf("one\n"); warnx("w"); printf("two\n"); }),
         "one\ntool: w\ntwo\n|0"},
        {"warn", shared_file_of([] { printf("one\n"); errno = ENOENT; warn("w"); }),
         "one\ntool: w: No such file or directory\n|0"},
        {"err", shared_file_of([] { printf("one\n"); errno = EACCES; err(71, "e"); }),
         "one\ntool: e: Permission denied\n|71"},
        {"errx", shared_file_of([] { printf("one\n"); errx(64, "e"); }), "one\ntool: e\n|64"},
        {"errc", shared_file_of([] { printf("one\n"); errc(2, EFTYPE, "e"); }),
         "one\ntool: e: Inappropriate file type or format\n|2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}
