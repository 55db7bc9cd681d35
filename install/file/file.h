// Installing one file: naming and examining the target, creating the new
// file beside it (or, with -s, in the strip program's private folder), and
// publishing the result with its times, owner, group, mode and flags. Every
// name operation goes through one descriptor of the target's folder.
//
// The road of one file, and where each step lives in this folder:
//   open_source, name and examine the target (file.cpp) -> a link instead
//   of a copy (install/link.cpp) -> with -C an identical target kept
//   (contents.cpp) -> the new file made and tracked in the run's record
//   (written_file.cpp) -> filled by copy or strip (contents.cpp) -> times,
//   owner, group and mode (attributes.cpp) -> published by rename
//   (file.cpp), when the record lets go of it -> flags (attributes.cpp) ->
//   the log line. What one call knows on the way is a FileJob (job.h); the
//   target as found, its flags and a kept target are found_target.cpp's.
// Every fatal error on that road ends through the err family, whose
// clean-up hook takes back what the record holds (install/interrupt.cpp).
#pragma once

// Installs one source at one target path (or into it, with TargetIsDirectory).
// Returns when done or skipped with a warning; fatal failures end the process.
void install_file(const char *source, const char *target, int callFlags);
