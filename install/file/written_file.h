// The file an install writes, made and taken back with the run's record.
#pragma once

#include "install/file/job.h"

// The file being written is no longer wanted; held, so that a signal never
// finds it tracked after it is gone.
void remove_written_now(const FileJob &job);
// Makes the file to write, tracked in the run's record: in the strip
// program's folder, as the temporary file, or at the target name.
void create_written_file(FileJob &job);
