#include "platform/protect.h"
#include "platform/write_all.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *SCORE_PATH = "/proc/self/oom_score_adj";

// The text read before protecting, as the kernel wrote it ("0\n"); empty
// while nothing was changed.
char saved_score[16] = "";

void write_score(const char *text)
{
    int fd = open(SCORE_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // A child runs this with the supervisor's hangup handler still in place,
    // which may interrupt the write: it is tried again then.
    (void)write_all(fd, text, strlen(text));
    close(fd);
}

} // namespace

void protect_process()
{
    int fd = open(SCORE_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t got = read(fd, saved_score, sizeof saved_score - 1);
    close(fd);
    saved_score[got > 0 ? got : 0] = '\0';
    if (got > 0)
        write_score("-1000\n");
}

void unprotect_process()
{
    if (saved_score[0] != '\0')
        write_score(saved_score);
}
