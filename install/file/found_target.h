// The target as this run found it: its flags, and keeping it when -C finds
// it identical.
#pragma once

#include "install/file/job.h"

// The found target's unchangeable flags, cleared before it is replaced,
// moved or removed; the run's record puts them back if it ends early.
void clear_target_flags(const FileJob &job);
// The flags of the found target, read through a descriptor on it.
unsigned long examined_flags(const FileJob &job);
// The found target stays: its descriptor, opened by the comparison, is the
// one the attributes go onto, and job.written.status must already hold its
// status as read on that descriptor. It never enters the run's record.
void adopt_kept_target(FileJob &job, int fd);
