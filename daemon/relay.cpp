// The line cutting: one line buffer, filled by one read per step; the whole
// lines of each read leave it together, and for a regular output file those
// of consecutive full reads too.
#include "daemon/relay.h"

#include "daemon/output.h"
#include "daemon/signals.h"
#include "platform/err.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

void take_reopen(Relay *relay)
{
    if (reopen_pending) {
        reopen_pending = 0;
        reopen_output(relay);
    }
}

// After a read of n bytes: emits every whole line in one run and moves what
// follows the last newline to the front, once however many lines there were.
// Only the bytes just read can hold a newline, as none is left pending.
void emit_lines(size_t n, Relay *relay)
{
    char *line_buffer = relay->lineBuffer;
    size_t &bytes_read = relay->bytesRead;
    const char *fresh = line_buffer + bytes_read;
    bytes_read += n;
    assert(bytes_read <= LBUF_SIZE - 1);
    line_buffer[LBUF_SIZE - 1] = '\0';
    const char *last = static_cast<const char *>(memrchr(fresh, '\n', n));
    size_t run = last != nullptr ? static_cast<size_t>(last - line_buffer) + 1 : 0;
    // A full buffer without a newline goes out as it is: the line is
    // longer than anything the buffer can hold.
    if (run == 0 && bytes_read >= LBUF_SIZE - 1)
        run = bytes_read;
    assert(run <= bytes_read);
    do_output(line_buffer, run, relay);
    bytes_read -= run;
    memmove(line_buffer, line_buffer + run, bytes_read);
    assert(memchr(line_buffer, '\n', bytes_read) == nullptr);
}

void emit_pending(Relay *relay)
{
    do_output(relay->lineBuffer, relay->bytesRead, relay);
    relay->bytesRead = 0;
}

// One read into the free end of the buffer; what it gives is emitted, and
// at the end of the output the unfinished last line with it.
ssize_t read_step(int fd, Relay *relay)
{
    size_t room = LBUF_SIZE - 1 - relay->bytesRead;
    ssize_t n = read(fd, relay->lineBuffer + relay->bytesRead, room);
    relay->readWasFull = n == static_cast<ssize_t>(room);
    if (n > 0)
        emit_lines(static_cast<size_t>(n), relay);
    if (n == 0)
        emit_pending(relay);
    return n;
}

} // namespace

bool listen_child(int fd, Relay *relay)
{
    assert(relay != nullptr);
    assert(relay->bytesRead < LBUF_SIZE - 1);
    take_reopen(relay);
    ssize_t n = read_step(fd, relay);
    if (!relay->readWasFull)
        flush_output(relay);
    if (n != -1)
        return n > 0;
    // EAGAIN: the supervisor's end does not block, and nothing is waiting.
    if (errno == EINTR || errno == EAGAIN)
        return true;
    // The pending bytes stay: a restarted child's first line continues them.
    warn("read");
    return false;
}

void drain_child(int fd, Relay *relay)
{
    assert(relay != nullptr);
    assert(relay->bytesRead < LBUF_SIZE - 1);
    take_reopen(relay);
    // Only what is waiting now: a writer that goes on writing would
    // otherwise keep the caller here for as long as it likes.
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0)
        waiting = 0;
    while (waiting > 0) {
        ssize_t n = read_step(fd, relay);
        if (n <= 0)
            break;
        waiting -= static_cast<int>(n);
    }
    emit_pending(relay);
    flush_output(relay);
}

bool last_read_was_full(const Relay &relay)
{
    return relay.readWasFull;
}
