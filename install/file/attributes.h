// Giving the installed file its times, owner, group, mode and flags.
#pragma once

#include "install/file/job.h"

// Times, owner, group and mode go onto the new file before it is published;
// returns the file's flags as found. Flags come after publishing: an
// immutable file cannot be renamed.
unsigned long settle_new_file(FileJob &job);
void apply_file_flags(const FileJob &job, unsigned long flags);
