// Loaded with LD_PRELOAD into a program under test: every sync of a file
// fails as a dying disk would make it fail.
#include <cerrno>

extern "C" int fsync(int)
{
    errno = EIO;
    return -1;
}

extern "C" int fdatasync(int)
{
    errno = EIO;
    return -1;
}
