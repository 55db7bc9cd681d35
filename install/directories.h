// Directory mode.
#pragma once

// Creates every missing component of path; the last gets owner, group, mode,
// and the -f flags when they are set. The last is made closed (0700) and
// opened to its mode once owner and group are set, so it is never wider
// than asked. An owner, group or mode that a folder made here cannot get
// makes the run end with EX_OSERR.
void create_directory_path(const char *path);
