// The relay of the child's output: one static line buffer, filled by one
// read per step; the whole lines of each read leave it together, and for a
// regular output file those of consecutive full reads too.
#include "daemon/relay.h"

#include "daemon/bounded_write.h"
#include "platform/err.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

volatile sig_atomic_t reopen_pending = 0;

namespace {

// Pending bytes sit at the front; the last byte never holds data, so at
// most LBUF_SIZE - 1 are pending and the buffer always ends in a zero.
char line_buffer[LBUF_SIZE];
size_t bytes_read = 0;
// The last read asked for as much as the buffer could take and got it all.
bool read_was_full = false;

// Whole lines for a regular output file, gathered while reads come back
// full and written once a read finds the pipe drained (or the batch is
// full): one write per 64 KiB instead of one per 4 KiB. Only a regular file,
// where the size of a write is not seen, and only once the supervisor has
// asked for it (its read end never blocks, so a drained pipe always shows).
constexpr size_t BATCH_SIZE = 64 * 1024;
char batch[BATCH_SIZE];
size_t batched = 0;
bool batching_wanted = false;
bool batching = false;

bool is_regular(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Standard output is the caller's and stays the same file for the whole
// run: whether its writes must wait for room is asked once, not per line.
int stdout_asks_first = -1;

bool stdout_must_ask()
{
    if (stdout_asks_first < 0)
        stdout_asks_first = must_ask_for_room(STDOUT_FILENO) ? 1 : 0;
    return stdout_asks_first == 1;
}

// Once per failed reopen, not once per line lost after it: the lines go
// where the table of destinations sends them without a file.
void report_failed_reopen(const RelayTargets *targets)
{
    int code = errno;
    warnc(code, "reopen %s", targets->outputPath);
    if (targets->useSyslog)
        syslog(LOG_ERR, "reopen %s: %s", targets->outputPath, error_text(code));
}

// A failed open leaves no file output at all: writing on into a file that
// has been moved away is what the reopen is there to stop.
void reopen_output(RelayTargets *targets)
{
    assert(targets->outputPath != nullptr);
    flush_output(targets);
    int fd = open_output_file(targets->outputPath);
    if (fd < 0)
        report_failed_reopen(targets);
    batching = batching_wanted && is_regular(fd);
    if (targets->outputFd >= 0)
        close(targets->outputFd);
    targets->outputFd = fd;
}

void take_reopen(RelayTargets *targets)
{
    if (reopen_pending) {
        reopen_pending = 0;
        reopen_output(targets);
    }
}

// After a read of n bytes: emits every whole line in one run and moves what
// follows the last newline to the front, once however many lines there were.
// Only the bytes just read can hold a newline, as none is left pending.
void emit_lines(size_t n, const RelayTargets *targets)
{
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
    do_output(line_buffer, run, targets);
    bytes_read -= run;
    memmove(line_buffer, line_buffer + run, bytes_read);
    assert(memchr(line_buffer, '\n', bytes_read) == nullptr);
}

void emit_pending(const RelayTargets *targets)
{
    do_output(line_buffer, bytes_read, targets);
    bytes_read = 0;
}

// One read into the free end of the buffer; what it gives is emitted, and
// at the end of the output the unfinished last line with it.
ssize_t read_step(int fd, const RelayTargets *targets)
{
    size_t room = LBUF_SIZE - 1 - bytes_read;
    ssize_t n = read(fd, line_buffer + bytes_read, room);
    read_was_full = n == static_cast<ssize_t>(room);
    if (n > 0)
        emit_lines(static_cast<size_t>(n), targets);
    if (n == 0)
        emit_pending(targets);
    return n;
}

// Each line of a run is one message, as if it had come alone.
void log_lines(const char *text, size_t len, int priority)
{
    const char *end = text + len;
    while (text < end) {
        const char *newline = static_cast<const char *>(memchr(text, '\n', end - text));
        const char *next = newline != nullptr ? newline + 1 : end;
        syslog(priority, "%.*s", static_cast<int>(next - text), text);
        text = next;
    }
}

// Standard output has always shown each line only up to its first zero
// byte; what is shown goes out in as few writes as that allows.
void print_lines(const char *text, size_t len)
{
    bool ask = stdout_must_ask();
    const char *end = text + len;
    while (text < end) {
        const char *zero = static_cast<const char *>(memchr(text, '\0', end - text));
        const char *stop = zero != nullptr ? zero : end;
        if (stop > text && write_relayed(STDOUT_FILENO, text, stop - text, ask) != 0) {
            warn("write");
            return;
        }
        if (zero == nullptr)
            return;
        // The rest of this line, up to its newline, is not shown.
        const char *newline = static_cast<const char *>(memchr(zero, '\n', end - zero));
        text = newline != nullptr ? newline + 1 : end;
    }
}

} // namespace

bool listen_child(int fd, RelayTargets *targets)
{
    assert(bytes_read < LBUF_SIZE - 1);
    assert(targets != nullptr);
    take_reopen(targets);
    ssize_t n = read_step(fd, targets);
    if (!read_was_full)
        flush_output(targets);
    if (n != -1)
        return n > 0;
    // EAGAIN: the supervisor's end does not block, and nothing is waiting.
    if (errno == EINTR || errno == EAGAIN)
        return true;
    // The pending bytes stay: a restarted child's first line continues them.
    warn("read");
    return false;
}

void drain_child(int fd, RelayTargets *targets)
{
    assert(bytes_read < LBUF_SIZE - 1);
    assert(targets != nullptr);
    take_reopen(targets);
    // Only what is waiting now: a writer that goes on writing would
    // otherwise keep the caller here for as long as it likes.
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0)
        waiting = 0;
    while (waiting > 0) {
        ssize_t n = read_step(fd, targets);
        if (n <= 0)
            break;
        waiting -= static_cast<int>(n);
    }
    emit_pending(targets);
    flush_output(targets);
}

void batch_file_output(const RelayTargets *targets)
{
    batching_wanted = true;
    batching = is_regular(targets->outputFd);
}

void flush_output(const RelayTargets *targets)
{
    if (batched > 0 && write_relayed(targets->outputFd, batch, batched, false) != 0)
        warn("write");
    batched = 0;
}

int open_output_file(const char *path)
{
    // Without O_NONBLOCK, a FIFO at the name would hold the open until a
    // reader came; with it, a FIFO nobody reads fails at once (ENXIO). It
    // stays: a reader that stops reading must not hold a write for good
    // (see write_relayed). Only the supervisor holds this descriptor.
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
}

void do_output(const char *text, size_t len, const RelayTargets *logpar)
{
    assert(len <= LBUF_SIZE);
    assert(logpar != nullptr);
    if (len == 0)
        return;
    if (logpar->useSyslog)
        log_lines(text, len, logpar->syslogPriority);
    if (logpar->outputFd != -1 && batching) {
        if (batched + len > BATCH_SIZE)
            flush_output(logpar);
        memcpy(batch + batched, text, len);
        batched += len;
    } else if (logpar->outputFd != -1 && write_relayed(logpar->outputFd, text, len, false) != 0) {
        warn("write");
    }
    if (logpar->keepStdStreams && !logpar->useSyslog && logpar->outputFd == -1)
        print_lines(text, len);
}

bool last_read_was_full()
{
    return read_was_full;
}

void reset_relay_for_tests()
{
    bytes_read = 0;
    read_was_full = false;
    batched = 0;
    batching_wanted = false;
    batching = false;
    stdout_asks_first = -1;
    reopen_pending = 0;
}
