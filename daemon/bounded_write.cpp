#include "daemon/bounded_write.h"
#include "platform/time_left.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t bounded = 0;
// Set at the first wait after the stop: the limit covers all later waits.
bool deadline_set = false;
timespec deadline;

// How long the next wait may last: null for as long as it takes, false
// when no wait is left.
bool wait_allowed(timespec *left, timespec **timeout)
{
    *timeout = nullptr;
    if (bounded == 0)
        return true;
    if (!deadline_set) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += STALL_LIMIT_SECONDS;
        deadline_set = true;
    }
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
    sigset_t term_set, old;
    sigemptyset(&term_set);
    sigaddset(&term_set, SIGTERM);
    for (;;) {
        if (sigprocmask(SIG_BLOCK, &term_set, &old) != 0)
            return -1;
        timespec left, *timeout;
        int ready = 0;
        if (wait_allowed(&left, &timeout)) {
            pollfd end = {fd, POLLOUT, 0};
            ready = ppoll(&end, 1, timeout, &old);
        }
        int saved = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = saved;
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

} // namespace

void bound_writes()
{
    bounded = 1;
}

int write_relayed(int fd, const char *text, size_t len, bool ask)
{
    while (len > 0) {
        if (ask && wait_for_room(fd) != 0)
            return -1;
        ssize_t n = write(fd, text, len);
        if (n > 0) {
            text += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        if (errno == EINTR || (errno == EAGAIN && ask))
            continue;
        if (errno != EAGAIN || wait_for_room(fd) != 0)
            return -1;
    }
    return 0;
}

bool must_ask_for_room(int fd)
{
    struct stat st;
    return fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
}
