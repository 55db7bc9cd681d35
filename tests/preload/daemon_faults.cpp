// Preloaded into the supervisor by tests. DAEMON_FAULT=term-before-delay
// sends it SIGTERM just before the wait of its first restart delay begins
// (a nanosleep, or a ppoll that watches no descriptor): the moment at which
// a stop tested before the wait would be slept through.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <time.h>

namespace {

bool first_delay()
{
    static bool seen = false;
    const char *fault = getenv("DAEMON_FAULT");
    if (seen || fault == nullptr || strcmp(fault, "term-before-delay") != 0)
        return false;
    seen = true;
    return true;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int nanosleep(const struct timespec *wanted, struct timespec *left)
{
    if (first_delay())
        raise(SIGTERM);
    using Nanosleep = int (*)(const struct timespec *, struct timespec *);
    return next<Nanosleep>("nanosleep")(wanted, left);
}

extern "C" int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
                     const sigset_t *mask)
{
    if (count == 0 && first_delay())
        raise(SIGTERM);
    using Ppoll = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    return next<Ppoll>("ppoll")(fds, count, timeout, mask);
}
