// The bound of a stalled destination. A descriptor the supervisor can see is
// waited on with ppoll and a timeout; the system log's socket belongs to the
// C library, so a log call is cut short by a timer whose signal interrupts
// the send it waits in (no handler restarts what it interrupts). The C
// library then tries once more on a fresh connection, which the timer's
// next beat cuts short too.
#include "daemon/bounded_write.h"

#include "daemon/signals.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/time_left.h"
#include "platform/write_all.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t bounded = 0;
// Set at the first wait after the stop (by the SIGTERM handler when the stop
// comes during a log call): the limit covers all later waits.
volatile sig_atomic_t deadline_set = 0;
timespec deadline;

void set_deadline()
{
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += STALL_LIMIT_SECONDS;
    deadline_set = 1;
}

// How long the next wait may last: null for as long as it takes, false
// when no wait is left.
bool wait_allowed(timespec *left, timespec **timeout)
{
    *timeout = nullptr;
    if (bounded == 0)
        return true;
    if (deadline_set == 0)
        set_deadline();
    *timeout = left;
    return time_left(deadline, left);
}

// Waits until fd takes data (or reports an error the write will show).
// SIGTERM is held while the flag is tested and let through only inside
// ppoll: a stop that came just before the wait would otherwise go unseen
// for as long as the reader likes. 0 when the write may go on, -1 with
// errno otherwise.
int wait_for_room(int fd)
{
    for (;;) {
        sigset_t before;
        if (hold_term(&before) != 0)
            return -1;
        timespec left, *timeout;
        int ready = 0;
        if (wait_allowed(&left, &timeout)) {
            pollfd end = {fd, POLLOUT, 0};
            ready = ppoll(&end, 1, timeout, &before);
        }
        restore_mask(before);
        if (ready > 0)
            return 0;
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
}

// The cut last line of a failed write: the bytes after the last newline of
// the written part. The file's offset is the end of what was written, so
// the file is cut back to where that line began, and the offset with it
// (standard output need not append). 0 when nothing was cut, -1 when the
// line could not be taken back.
ssize_t take_back_cut_line(int fd, const char *text, size_t written)
{
    const char *newline = static_cast<const char *>(memrchr(text, '\n', written));
    size_t whole = newline != nullptr ? static_cast<size_t>(newline - text) + 1 : 0;
    off_t cut = static_cast<off_t>(written - whole);
    if (cut == 0)
        return 0;
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < cut || ftruncate(fd, end - cut) != 0 || lseek(fd, end - cut, SEEK_SET) < 0)
        return -1;
    return cut;
}

// --- the system log -------------------------------------------------------

timer_t log_timer;
bool log_timer_made = false;
volatile sig_atomic_t in_log_call = 0;
volatile sig_atomic_t timer_armed = 0;
volatile sig_atomic_t timer_rang = 0;
bool loss_reported = false;

// The first beat at the deadline, then every 10 ms until the call returns.
void arm_log_timer(const timespec &left)
{
    itimerspec beats = {};
    beats.it_value = left;
    if (beats.it_value.tv_sec == 0 && beats.it_value.tv_nsec == 0)
        beats.it_value.tv_nsec = 1;
    beats.it_interval.tv_nsec = 10 * 1000 * 1000;
    if (timer_settime(log_timer, 0, &beats, nullptr) == 0)
        timer_armed = 1;
}

void disarm_log_timer()
{
    itimerspec off = {};
    timer_settime(log_timer, 0, &off, nullptr);
    timer_armed = 0;
}

bool line_lost()
{
    if (!loss_reported)
        warnc(ETIMEDOUT, "syslog");
    loss_reported = true;
    return false;
}

} // namespace

void bound_writes()
{
    bool first = bounded == 0;
    bounded = 1;
    // A log call that waits now knows nothing of the stop: the timer ends it.
    if (first && in_log_call != 0 && log_timer_made) {
        set_deadline();
        timespec left;
        if (time_left(deadline, &left))
            arm_log_timer(left);
    }
}

Room room_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return Room::Regular;
    return Room::Asked;
}

int write_relayed(int fd, const char *text, size_t len, Room room, size_t *taken_back)
{
    *taken_back = 0;
    if (room == Room::Asked && wait_for_room(fd) != 0)
        return -1;
    size_t written = 0;
    // A regular file never makes a write wait; the others wait for room
    // between writes, as long as the bound allows.
    WaitForRoom wait = room == Room::Regular ? nullptr : wait_for_room;
    if (write_all(fd, text, len, &written, wait) == 0)
        return 0;
    if (room == Room::Regular) {
        int code = errno;
        ssize_t cut = take_back_cut_line(fd, text, written);
        if (cut > 0)
            *taken_back = static_cast<size_t>(cut);
        errno = code;
    }
    return -1;
}

void prepare_log_bound()
{
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_MONOTONIC, &event, &log_timer) != 0)
        err(DAEMON_FAILED, "timer_create");
    log_timer_made = true;
}

// in_log_call is set before bounded is tested: a stop either comes first
// and is seen here, or finds the call in progress and arms the timer itself.
bool log_bounded(int priority, const char *text, int len)
{
    in_log_call = 1;
    timer_rang = 0;
    if (bounded != 0 && log_timer_made) {
        timespec left, *timeout;
        if (!wait_allowed(&left, &timeout)) {
            in_log_call = 0;
            return line_lost();
        }
        arm_log_timer(left);
    }
    syslog(priority, "%.*s", len, text);
    in_log_call = 0;
    if (timer_armed != 0)
        disarm_log_timer();
    if (timer_rang != 0)
        return line_lost();
    return true;
}

void syslog_timer_rang(int)
{
    timer_rang = 1;
}
