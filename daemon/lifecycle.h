// Everything the supervisor does once its command line has been read:
// preparation, detaching, and either the direct start of the command or the
// supervision of it as a child.
#pragma once

#include "daemon/options.h"

// Never returns: the process becomes the command, or exits with the status
// of the step that ended it (1 for every end of the supervisor).
[[noreturn]] void run_lifecycle(const SupervisorOptions &options);
