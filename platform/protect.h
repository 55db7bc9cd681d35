// Sparing the supervisor when memory runs out: the out-of-memory killer's
// score adjustment of the process, set to its minimum.
#pragma once

// Remembers the adjustment in force and sets the minimum. Needs
// CAP_SYS_RESOURCE; without it nothing changes. The result is ignored on
// purpose: the protection is a wish, not a requirement.
void protect_process();

// Puts back the adjustment protect_process found. Children inherit the
// setting, so each one calls this before it runs a command: the protection
// belongs to the supervisor, not to what it starts.
void unprotect_process();
