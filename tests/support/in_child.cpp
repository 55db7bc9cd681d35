/*
 * Forks without an exec and captures the child's output in two memory files that parent and child
 * share. The order matters: open the files before the fork, redirect in the child, wait for it,
 * and only then take the text, which also closes the files.
 */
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
    // The child's writes moved the file offset that both processes share, so reading has to begin
    // with a rewind.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

} // namespace

bool open_child_streams(ChildStreams &streams)
{
    streams.out = memfd_create("child-stdout", MFD_CLOEXEC);
    streams.err = memfd_create("child-stderr", MFD_CLOEXEC);
    if (streams.out >= 0 && streams.err >= 0)
        return true;
    ADD_FAILURE() << "memfd_create: " << strerror(errno);
    for (int *fd : {&streams.out, &streams.err}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    return false;
}

void redirect_to_child_streams(const ChildStreams &streams)
{
    dup2(streams.out, 1);
    dup2(streams.err, 2);
}

void take_child_streams(ChildStreams &streams, std::string &out, std::string &err)
{
    out = contents_of(streams.out);
    err = contents_of(streams.err);
    streams = ChildStreams{};
}

RunResult run_in_child(const std::function<void()> &body)
{
    RunResult result;
    ChildStreams streams;
    if (!open_child_streams(streams))
        return result;
    // Text still in stdio buffers would be copied by the fork and written a second time, by the
    // child into its capture.
    fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(parent);
        redirect_to_child_streams(streams);
        body();
        fflush(nullptr);
        // Skips the exit handlers and static destructors inherited from the test program.
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        ADD_FAILURE() << "fork or wait: " << strerror(errno);
    else
        result.status = exit_status_of(status);
    take_child_streams(streams, result.out, result.err);
    return result;
}
