// A descriptor the supervisor can see is waited on with ppoll, as long as
// the stall bound allows; a log call is bound by the timer of stall_bound.
#include "daemon/bounded_write.h"

#include "daemon/signals.h"
#include "daemon/stall_bound.h"
#include "platform/err.h"
#include "platform/write_all.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Waits until fd takes data (or reports an error the write will show).
// SIGTERM is held while the flag is tested and let through only inside
// ppoll: a stop that came just before the wait would otherwise go unseen
// for as long as the reader likes. Past the bound a descriptor is still
// asked, without waiting: a reader that keeps reading is not stalled, and
// standard output is asked before every write. 0 when the write may go on,
// -1 with errno otherwise.
int wait_for_room(int fd)
{
    for (;;) {
        sigset_t before;
        if (hold_term(&before) != 0)
            return -1;
        timespec left, *timeout;
        if (!wait_allowed(&left, &timeout))
            left = {0, 0};
        pollfd end = {fd, POLLOUT, 0};
        int ready = ppoll(&end, 1, timeout, &before);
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

bool loss_reported = false;

bool line_lost()
{
    if (!loss_reported)
        warnc(ETIMEDOUT, "syslog");
    loss_reported = true;
    return false;
}

} // namespace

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

bool log_bounded(int priority, const char *text, int len)
{
    if (!begin_log_call())
        return line_lost();
    syslog(priority, "%.*s", len, text);
    if (!end_log_call())
        return line_lost();
    return true;
}
