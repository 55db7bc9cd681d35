// The relay of the child's output: one static line buffer, filled by one
// read per step and emptied a complete line at a time.
#include "daemon/relay.h"

#include "platform/err.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

volatile sig_atomic_t reopen_pending = 0;

namespace {

// Pending bytes sit at the front; the last byte never holds data, so at
// most LBUF_SIZE - 1 are pending and the buffer always ends in a zero.
char line_buffer[LBUF_SIZE];
size_t bytes_read = 0;

// A failed open leaves no file output at all: writing on into a file that
// has been moved away is what the reopen is there to stop.
void reopen_output(RelayTargets *targets)
{
    assert(targets->outputPath != nullptr);
    int fd = open_output_file(targets->outputPath);
    if (targets->outputFd >= 0)
        close(targets->outputFd);
    targets->outputFd = fd;
}

// Emits every complete line, newline included, and moves what follows each
// one to the front, so no newline is left among the pending bytes.
void emit_lines(const RelayTargets *targets)
{
    const void *newline;
    while ((newline = memchr(line_buffer, '\n', bytes_read)) != nullptr) {
        size_t bytes_line = static_cast<const char *>(newline) - line_buffer + 1;
        assert(bytes_line <= bytes_read);
        do_output(line_buffer, bytes_line, targets);
        bytes_read -= bytes_line;
        memmove(line_buffer, line_buffer + bytes_line, bytes_read);
    }
}

} // namespace

bool listen_child(int fd, RelayTargets *targets)
{
    assert(bytes_read < LBUF_SIZE - 1);
    assert(targets != nullptr);
    if (reopen_pending) {
        reopen_pending = 0;
        reopen_output(targets);
    }
    ssize_t n = read(fd, line_buffer + bytes_read, LBUF_SIZE - 1 - bytes_read);
    if (n > 0) {
        bytes_read += static_cast<size_t>(n);
        assert(bytes_read <= LBUF_SIZE - 1);
        line_buffer[LBUF_SIZE - 1] = '\0';
        emit_lines(targets);
        assert(memchr(line_buffer, '\n', bytes_read) == nullptr);
        // A full buffer without a newline goes out as it is: the line is
        // longer than anything the buffer can hold.
        if (bytes_read >= LBUF_SIZE - 1) {
            do_output(line_buffer, bytes_read, targets);
            bytes_read = 0;
        }
        return true;
    }
    if (n == 0) {
        if (bytes_read > 0)
            do_output(line_buffer, bytes_read, targets);
        bytes_read = 0;
        return false;
    }
    // EAGAIN: the supervisor made the pipe non-blocking for a stop, and
    // nothing is waiting yet.
    if (errno == EINTR || errno == EAGAIN)
        return true;
    // The pending bytes stay: a restarted child's first line continues them.
    warn("read");
    return false;
}

void flush_pending(RelayTargets *targets)
{
    if (bytes_read > 0)
        do_output(line_buffer, bytes_read, targets);
    bytes_read = 0;
}

int open_output_file(const char *path)
{
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void do_output(const char *text, size_t len, const RelayTargets *logpar)
{
    assert(len <= LBUF_SIZE);
    assert(logpar != nullptr);
    if (len == 0)
        return;
    int precision = static_cast<int>(len);
    if (logpar->useSyslog)
        syslog(logpar->syslogPriority, "%.*s", precision, text);
    if (logpar->outputFd != -1 && write(logpar->outputFd, text, len) == -1)
        warn("write");
    if (logpar->keepStdStreams && !logpar->useSyslog && logpar->outputFd == -1)
        printf("%.*s", precision, text);
}

void reset_relay_for_tests()
{
    bytes_read = 0;
    reopen_pending = 0;
}
