// Directory mode.
#pragma once

// Creates every missing component of path; the last gets owner, group, mode.
void create_directory_path(const char *path);
