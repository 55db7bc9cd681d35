/*
 * Keeps one process-wide status, zero until a failure is recorded.
 */
#include "install/end_status.h"

namespace {

int status_at_end = 0;

} // namespace

void fail_at_end(int status)
{
    if (status_at_end == 0)
        status_at_end = status;
}

int end_status() { return status_at_end; }
