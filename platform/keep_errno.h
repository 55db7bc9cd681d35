// Clean-up before a message must not change the error the message reports.
#pragma once

// close(fd), leaving errno as it was.
void close_keep_errno(int fd);
