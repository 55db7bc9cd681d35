// Installing a link instead of a copy.
#pragma once

#include "install/placement.h"

#include <cstddef>
#include <sys/stat.h>

// Puts a link to source at target instead of a copy (-l letters in
// install_options.linkFlags) and logs it. folder is the target's folder;
// targetStatus is the target as examined there, or null when there is none.
// Fatal failures end the process.
void install_link(const char *source, const char *target, const TargetDirectory &directory,
                  const struct stat *targetStatus);

// The text of a symbolic link at resolvedTarget that leads to
// resolvedSource, both absolute paths with every symbolic link resolved:
// "../" once for each folder to climb from the target's folder to the last
// whole component they share, then the rest of the source. Written into
// text of size bytes; false when it does not fit or a path is not absolute.
bool relative_link_text(const char *resolvedSource, const char *resolvedTarget, char *text,
                        size_t size);
