// Filling the new file, or keeping an identical target instead.
#pragma once

#include "install/file/job.h"

// The contents: copied with the digest fed on the way, or stripped; with
// -C, an identical target kept before copying or after stripping.
void copy_contents(FileJob &job);
bool compares_before_copy(const FileJob &job);
bool keep_identical_target(FileJob &job);
void strip_contents(FileJob &job);
void compare_stripped(FileJob &job);
