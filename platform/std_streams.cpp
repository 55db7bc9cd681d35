#include "platform/std_streams.h"

#include "platform/exit_status.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

void open_missing_std_streams()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open returns the lowest free number, which is fd itself: every
        // lower one is open by now.
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            // No message: standard error may be the very stream missing.
            _exit(EX_OSERR);
        }
    }
}
