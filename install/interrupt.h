// A catchable signal that ends the program (HUP, INT, PIPE, TERM) first
// removes what is being written. Files are created, and renamed into place,
// while the signals are held, so no file exists untracked and none is
// removed under its final name.
#pragma once

void arm_interrupt_cleanup();
void hold_interrupts();
void release_interrupts();
// The file being written: name in the folder of folderFd (AT_FDCWD for a
// path), or null. The name must stay valid while tracked.
void track_written_file(int folderFd, const char *name);
// The private folder the strip program works in: name in the folder of
// parentFd, and a descriptor of it for reading its entries; fd -1 when there
// is none. A signal removes it with everything in it.
void track_private_folder(int parentFd, const char *name, int fd);
// Removes the tracked private folder with everything in it, and forgets it.
void remove_private_folder();
