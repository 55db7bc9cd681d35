// Directory mode.
#pragma once

// Creates every missing component of path; the last gets owner, group, mode,
// and the -f flags when they are set. A mode that a folder made here cannot
// get makes the run end with EX_OSERR.
void create_directory_path(const char *path);
