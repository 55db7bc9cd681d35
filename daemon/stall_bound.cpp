#include "daemon/stall_bound.h"

#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/time_left.h"

#include <csignal>

namespace {

volatile sig_atomic_t bounded = 0;
// Set by the main flow at the first wait after the stop, or by the SIGTERM
// handler when the stop finds a log call waiting: never by both, as the
// handler sets it only at the first stop, before the main flow can have seen
// bounded set, and the main flow only once it has.
volatile sig_atomic_t deadline_set = 0;
timespec deadline;

timer_t log_timer;
bool log_timer_made = false;
volatile sig_atomic_t in_log_call = 0;
volatile sig_atomic_t timer_armed = 0;
volatile sig_atomic_t timer_rang = 0;
// A call was cut short after the stop: the logger has stalled, and no line
// is offered to it again.
bool logger_stalled = false;
// Past the bound, how long a call may take before it counts as stalled: a
// logger that keeps reading takes a line at once.
constexpr long PAST_BOUND_NS = 10 * 1000 * 1000;

void set_deadline()
{
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += STALL_LIMIT_SECONDS;
    deadline_set = 1;
}

// The first beat when the time left has run out, then every 10 ms until the
// call returns. timer_settime is async-signal-safe.
void arm_log_timer(const timespec &left)
{
    itimerspec beats = {};
    beats.it_value = left;
    if (beats.it_value.tv_sec == 0 && beats.it_value.tv_nsec == 0)
        beats.it_value.tv_nsec = 1;
    beats.it_interval.tv_nsec = 10 * 1000 * 1000;
    // Before the timer can ring: only a beat while armed counts.
    timer_armed = 1;
    if (timer_settime(log_timer, 0, &beats, nullptr) != 0)
        timer_armed = 0;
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
// The bound is for waits: past it a call is still made, but cut short at
// once should it have to wait.
bool begin_log_call()
{
    in_log_call = 1;
    timer_rang = 0;
    if (bounded == 0 || !log_timer_made)
        return true;
    if (logger_stalled) {
        in_log_call = 0;
        return false;
    }
    timespec left, *timeout;
    if (!wait_allowed(&left, &timeout))
        left = {0, PAST_BOUND_NS};
    arm_log_timer(left);
    return true;
}

bool end_log_call()
{
    in_log_call = 0;
    if (timer_armed != 0) {
        itimerspec off = {};
        timer_settime(log_timer, 0, &off, nullptr);
        timer_armed = 0;
    }
    if (timer_rang != 0)
        logger_stalled = true;
    return timer_rang == 0;
}

// A SIGALRM that someone else sends, or a beat still pending once the
// timer is off, cuts no call short.
void log_timer_rang(int)
{
    if (timer_armed != 0)
        timer_rang = 1;
}
