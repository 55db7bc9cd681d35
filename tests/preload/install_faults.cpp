// Preloaded into the installer by tests to make one system call misbehave,
// chosen by INSTALL_FAULT: "stop-at-fsync" stops the process (SIGSTOP) at
// its first fsync, so a test can act while a file is half-installed;
// "stop-at-rename" stops it likewise just before its first rename;
// "fail-rename" makes every rename fail with EIO; "fail-fsync" makes every
// fsync fail with EIO, as a dying disk would.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

bool fault_is(const char *name)
{
    const char *chosen = getenv("INSTALL_FAULT");
    return chosen != nullptr && strcmp(chosen, name) == 0;
}

template <typename Function>
Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd)
{
    if (fault_is("stop-at-fsync"))
        raise(SIGSTOP);
    if (fault_is("fail-fsync")) {
        errno = EIO;
        return -1;
    }
    static auto real = next_definition<int (*)(int)>("fsync");
    return real(fd);
}

extern "C" int rename(const char *from, const char *to)
{
    if (fault_is("stop-at-rename"))
        raise(SIGSTOP);
    if (fault_is("fail-rename")) {
        errno = EIO;
        return -1;
    }
    static auto real = next_definition<int (*)(const char *, const char *)>("rename");
    return real(from, to);
}
