// Removing the file being written when a catchable signal ends the program:
// a killed build must not leave a full-size temporary file, or half a new
// target, behind.
#include "install/install.h"

#include <csignal>
#include <unistd.h>

namespace {

constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

// Read by the handler; set only while the ending signals are held, so the
// handler never sees a file that exists untracked or one already renamed.
const char *volatile tracked_path = nullptr;
// The mask before hold_interrupts: an inherited block stays in force.
sigset_t mask_before_hold;

sigset_t ending_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ENDING_SIGNALS)
        sigaddset(&set, sig);
    return set;
}

// Only async-signal-safe calls. The signal stays blocked while the handler
// runs, so the raise is delivered, with its default action, on return.
void remove_and_die(int sig)
{
    if (const char *path = tracked_path)
        unlink(path);
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

void arm_interrupt_cleanup()
{
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    sigemptyset(&action.sa_mask);
    for (int sig : ENDING_SIGNALS) {
        struct sigaction old;
        sigaction(sig, &action, &old);
        // A signal the caller ignores (nohup, a closed pipe it expects)
        // stays ignored.
        if (old.sa_handler == SIG_IGN)
            sigaction(sig, &old, nullptr);
    }
}

void hold_interrupts()
{
    sigset_t set = ending_set();
    sigprocmask(SIG_BLOCK, &set, &mask_before_hold);
}

void release_interrupts()
{
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

void track_written_file(const char *path)
{
    tracked_path = path;
}
