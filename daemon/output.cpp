// The destinations of relayed text. The output file's descriptor is opened,
// replaced and closed here only; what is gathered for it is written here
// only, before every reopen and at the last close.
#include "daemon/output.h"

#include "daemon/bounded_write.h"
#include "platform/err.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

bool is_regular(int fd)
{
    return fd >= 0 && room_of(fd) == Room::Regular;
}

// The file output's descriptor is non-blocking; regular or not, it is never
// asked for room before a write.
Room file_room(int fd)
{
    return is_regular(fd) ? Room::Regular : Room::Waited;
}

// "write", and when a cut line was taken back from a regular file, that too.
// Standard error may be the very file that was cut (a service started with
// >log 2>&1): the warning is then one more line of it, and is taken back in
// turn when the room the cut line gave back cannot hold it whole, else the
// next line would be glued to it.
void report_failed_write(size_t taken_back)
{
    int code = errno;
    if (room_of(STDERR_FILENO) != Room::Regular) {
        if (taken_back == 0)
            warnc(code, "write");
        else
            warnx("write: %s (the cut line's %zu bytes taken back)", error_text(code), taken_back);
        return;
    }
    char message[1024];
    int len = taken_back == 0
                  ? snprintf(message, sizeof message, "%s: write: %s\n", program_name(), error_text(code))
                  : snprintf(message, sizeof message, "%s: write: %s (the cut line's %zu bytes taken back)\n",
                             program_name(), error_text(code), taken_back);
    if (len <= 0)
        return;
    size_t used = static_cast<size_t>(len) < sizeof message ? static_cast<size_t>(len) : sizeof message - 1;
    message[used - 1] = '\n';
    size_t cut;
    (void)write_relayed(STDERR_FILENO, message, used, Room::Regular, &cut);
}

void write_or_report(int fd, const char *text, size_t len, Room room)
{
    size_t taken_back;
    if (write_relayed(fd, text, len, room, &taken_back) != 0)
        report_failed_write(taken_back);
}

Room stdout_room(Relay *relay)
{
    if (relay->stdoutRoom < 0)
        relay->stdoutRoom = static_cast<int>(room_of(STDOUT_FILENO));
    return static_cast<Room>(relay->stdoutRoom);
}

// Once per failed reopen, not once per line lost after it: the lines go
// where the table of destinations sends them without a file.
void report_failed_reopen(const RelayTargets &logpar)
{
    int code = errno;
    warnc(code, "reopen %s", logpar.outputPath);
    if (logpar.useSyslog) {
        char message[1024];
        int len = snprintf(message, sizeof message, "reopen %s: %s", logpar.outputPath, error_text(code));
        log_bounded(LOG_ERR, message, len);
    }
}

// Each line of a run is one message, as if it had come alone.
void log_lines(const char *text, size_t len, int priority)
{
    const char *end = text + len;
    while (text < end) {
        const char *newline = static_cast<const char *>(memchr(text, '\n', end - text));
        const char *next = newline != nullptr ? newline + 1 : end;
        log_bounded(priority, text, static_cast<int>(next - text));
        text = next;
    }
}

// Standard output has always shown each line only up to its first zero
// byte; what is shown goes out in as few writes as that allows.
void print_lines(const char *text, size_t len, Room room)
{
    const char *end = text + len;
    while (text < end) {
        const char *zero = static_cast<const char *>(memchr(text, '\0', end - text));
        const char *stop = zero != nullptr ? zero : end;
        size_t taken_back;
        if (stop > text && write_relayed(STDOUT_FILENO, text, stop - text, room, &taken_back) != 0) {
            report_failed_write(taken_back);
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

int open_output_file(const char *path)
{
    // Without O_NONBLOCK, a FIFO at the name would hold the open until a
    // reader came; with it, a FIFO nobody reads fails at once (ENXIO). It
    // stays: a reader that stops reading must not hold a write for good
    // (see write_relayed). Only the supervisor holds this descriptor.
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
}

int open_relay_output(Relay *relay, const char *path)
{
    relay->logpar.outputPath = path;
    relay->logpar.outputFd = open_output_file(path);
    return relay->logpar.outputFd < 0 ? -1 : 0;
}

void batch_file_output(Relay *relay)
{
    relay->batchingWanted = true;
    relay->batching = is_regular(relay->logpar.outputFd);
}

void reopen_output(Relay *relay)
{
    RelayTargets &logpar = relay->logpar;
    assert(logpar.outputPath != nullptr);
    flush_output(relay);
    int fd = open_output_file(logpar.outputPath);
    if (fd < 0)
        report_failed_reopen(logpar);
    relay->batching = relay->batchingWanted && is_regular(fd);
    if (logpar.outputFd >= 0)
        close(logpar.outputFd);
    logpar.outputFd = fd;
}

void do_output(const char *text, size_t len, Relay *relay)
{
    assert(len <= LBUF_SIZE);
    assert(relay != nullptr);
    const RelayTargets &logpar = relay->logpar;
    if (len == 0)
        return;
    if (logpar.useSyslog)
        log_lines(text, len, logpar.syslogPriority);
    if (logpar.outputFd != -1 && relay->batching) {
        if (relay->batched + len > BATCH_SIZE)
            flush_output(relay);
        memcpy(relay->batch + relay->batched, text, len);
        relay->batched += len;
    } else if (logpar.outputFd != -1) {
        write_or_report(logpar.outputFd, text, len, file_room(logpar.outputFd));
    }
    if (logpar.keepStdStreams && !logpar.useSyslog && logpar.outputFd == -1)
        print_lines(text, len, stdout_room(relay));
}

void flush_output(Relay *relay)
{
    if (relay->batched > 0)
        write_or_report(relay->logpar.outputFd, relay->batch, relay->batched, Room::Regular);
    relay->batched = 0;
}

void close_relay_output(Relay *relay)
{
    if (relay->logpar.outputFd < 0)
        return;
    flush_output(relay);
    close(relay->logpar.outputFd);
    relay->logpar.outputFd = -1;
}
