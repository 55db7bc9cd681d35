#include "support/in_child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string contents_of(int fd)
{
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

} // namespace

RunResult run_in_child(const std::function<void()> &body)
{
    RunResult result;
    // Memory files need no reader while the child runs, so no output size
    // can make the child block.
    int out = memfd_create("child-stdout", MFD_CLOEXEC);
    int err = memfd_create("child-stderr", MFD_CLOEXEC);
    if (out < 0 || err < 0) {
        ADD_FAILURE() << "memfd_create: " << strerror(errno);
        if (out >= 0)
            close(out);
        if (err >= 0)
            close(err);
        return result;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        body();
        fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        ADD_FAILURE() << "fork or wait: " << strerror(errno);
    else if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    result.out = contents_of(out);
    result.err = contents_of(err);
    return result;
}
