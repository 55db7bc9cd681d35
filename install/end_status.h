// The exit status of a run that went on past a failure: a skipped operand,
// a lost log line or a mode a new folder did not get must not end as
// success, or a package build would carry on without noticing.
#pragma once

// Records status for the end of the run; the first one recorded stays.
void fail_at_end(int status);
// 0, or the first status recorded.
int end_status();
