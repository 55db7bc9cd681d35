// The metadata log: one line per installed object.
#pragma once

#include "install/install.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

// What a logged object is, as its line's type field names it: "file",
// "dir" or "link".
enum class MetalogKind : uint8_t { File, Dir, Link };

// One logged object, as its line describes it.
struct MetalogEntry {
    const char *path = nullptr;
    MetalogKind kind = MetalogKind::File;
    const struct timespec *times = nullptr; // null or {access, modification}
    const char *linkTarget = nullptr;
    const char *digest = nullptr;
    int64_t size = 0;
    uint16_t mode = 0;
    const char *ownerName = nullptr; // uname, gname and flags when not null
    const char *groupName = nullptr;
    const char *flagsText = nullptr;
};

// An entry with the owner, group, mode and flags the command line gives.
inline MetalogEntry metalog_entry_of_options(const char *path, MetalogKind kind)
{
    const InstallOptions &o = install_options;
    MetalogEntry entry;
    entry.path = path;
    entry.kind = kind;
    entry.mode = o.mode;
    entry.ownerName = o.ownerName;
    entry.groupName = o.groupName;
    entry.flagsText = o.flagsText;
    return entry;
}

// With -M, ends the program (status 64) when a text the log records as given
// (-o, -g, -T, and -f under -U) holds a blank, tab or newline, which would
// split the line into other fields or lines. Called before anything is
// installed.
void refuse_unloggable_texts();

// Opens the -M log for appending, creating it when missing: a regular file,
// never reached through a symbolic link. Null with errno on failure.
FILE *open_metalog_file(const char *path);

// Appends one locked line to the open metadata log.
void append_metalog_entry(const MetalogEntry &entry);

// Appends one locked line to the metadata log, when one is open. Without a
// log nothing of the line is looked at.
inline void write_metalog_entry(const MetalogEntry &entry)
{
    if (install_options.metalog != nullptr)
        append_metalog_entry(entry);
}
