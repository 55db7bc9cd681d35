// Directory mode.
#pragma once

// Creates every missing component of path; the last gets owner, group, mode,
// and the flags with SetFileFlags in callFlags.
void create_directory_path(const char *path, unsigned long fileFlags, int callFlags);
