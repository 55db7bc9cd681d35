// Installing one file.
#pragma once

// Installs one source at one target path (or into it, with TargetIsDirectory).
// Returns when done or skipped with a warning; fatal failures end the process.
void install_file(const char *source, const char *target, int callFlags);
