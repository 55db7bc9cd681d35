// What the installer's modules share: the settings record, the link and call
// bits, the digest kinds, and the operations that cross module boundaries.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <nettle/md5.h>
#include <nettle/ripemd160.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

enum class DigestKind : int { None = 0, Md5 = 1, Rmd160 = 2, Sha1 = 3, Sha256 = 4, Sha512 = 5 };

// Filled by the command line before anything is installed, only read after
// (link installation overrides four fields for the duration of one log call).
struct InstallOptions {
    const char *backupSuffix = ".old";
    bool makeBackup = false;
    bool compareFirst = false;
    bool preserveTimes = false;
    bool safeCopy = false;
    bool stripFiles = false;
    bool directoryMode = false;
    const char *destDir = nullptr;
    const char *tags = nullptr;
    const char *metalogPath = nullptr;
    FILE *metalog = nullptr;
    const char *digestName = nullptr;
    DigestKind digestKind = DigestKind::None;
    bool flagsGiven = false;
    char *flagsText = nullptr; // strtofflags moves it to the word it refuses
    bool groupGiven = false;
    const char *groupName = nullptr;
    uint32_t gid = UINT32_MAX;
    bool ownerGiven = false;
    const char *ownerName = nullptr;
    uint32_t uid = UINT32_MAX;
    bool modeGiven = false;
    uint16_t mode = 0755;
    int linkFlags = 0;
    bool unprivileged = false;
    bool verbose = false;
};

// The one settings record of the process; constant-initialised, so it costs
// no constructor at start-up.
extern constinit InstallOptions install_options;

// Bits of InstallOptions.linkFlags.
constexpr int LinkAbsolute = 0x01;
constexpr int LinkRelative = 0x02;
constexpr int LinkHard = 0x04;
constexpr int LinkSymbolic = 0x08;
constexpr int LinkMixed = 0x10;

// Call flags of install_file.
constexpr int TargetIsDirectory = 0x01;
constexpr int SetFileFlags = 0x02;

// The flags that stop a file from being changed, renamed or removed; cleared
// before a target is replaced, renamed or re-owned.
constexpr unsigned long UnchangeableFlags = 0x60006;

// Every path the installer builds fits this buffer size.
constexpr size_t PATH_BUFFER_SIZE = 1024;

// Files in this window are copied, and compared, through a mapping; smaller
// and larger ones in chunks of IO_CHUNK bytes.
constexpr uint64_t MAP_SMALLEST = 262145;
constexpr uint64_t MAP_LARGEST = 8388607;
constexpr size_t IO_CHUNK = 65536;
inline bool in_mapping_window(uint64_t size)
{
    return size >= MAP_SMALLEST && size <= MAP_LARGEST;
}
// A mapped file that shrinks kills its reader with SIGBUS: only a file that
// no one but the installing user can change is read through a mapping.
inline bool safe_to_map(const struct stat &st)
{
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Clean-up before a fatal message must not change the error it reports.
inline void unlink_keep_errno(const char *path)
{
    int saved = errno;
    unlink(path);
    errno = saved;
}

// Opens again, without following a link or blocking, the file that was
// examined at path (its device and inode): -1 when the name now leads to
// another file or cannot be opened. Flags are changed only through it, so a
// name swapped meanwhile cannot carry the change to someone else's file.
int reopen_examined(const char *path, dev_t device, ino_t inode);

[[noreturn]] void show_usage();

// The front end, in the order main calls it. read_options fills
// install_options and returns the index of the first operand; settle_options
// runs the checks that need the whole command line and returns what every
// install_file call gets; run_operands installs or creates them all and exits.
struct FileCallArgs {
    unsigned long fileFlags = 0;
    int callFlags = 0;
};
int read_options(int argc, char **argv);
FileCallArgs settle_options(int operandCount);
[[noreturn]] void run_operands(char **operands, int operandCount, FileCallArgs args);

// A decimal owner or group id as -o and -g take it when no name matches:
// strtoul's syntax, the whole text, cut to its low 32 bits. False when the
// text is empty, holds anything after the number, or overflows unsigned long.
bool id_from_text(const char *text, uint32_t *id);

// Installs one source at one target path (or into it, with TargetIsDirectory).
// Returns when done or skipped with a warning; fatal failures end the process.
void install_file(const char *source, const char *target, unsigned long fileFlags, int callFlags);

// A catchable signal that ends the program (HUP, INT, PIPE, TERM) first
// removes the tracked file. Files are created, and renamed into place, while
// the signals are held, so no file exists untracked and none is removed
// under its final name.
void arm_interrupt_cleanup();
void hold_interrupts();
void release_interrupts();
// The file being written, or null; the path must stay valid while tracked.
void track_written_file(const char *path);

// 0 when the two files hold the same bytes. Files of different sizes, or
// larger than 16 MiB, are different without a read. When digestOut is given
// and empty, an identical file comes back with the digest of its contents.
// Both descriptors are left at offset 0 when they were read.
int compare_file_contents(int fromFd, uint64_t fromSize, int toFd, uint64_t toSize,
                          char **digestOut);
// Opens the target that lstat found (found) and compares it with fromFd (-1
// for the null source, which matches an empty target): a read-only
// descriptor on it when the contents are the same, with its status in
// *opened, else -1. A target that cannot match by its size is not opened;
// one that no longer is the file found counts as different. Failing to open
// it is fatal, after removing removeOnFailure when that is not null.
int open_identical_target(const char *target, const struct stat &found, int fromFd,
                          uint64_t fromSize, char **digestOut, const char *removeOnFailure,
                          struct stat *opened);

// Runs STRIPBIN (or "strip"): with fromName it writes a stripped copy of
// fromName to toName, without it rewrites toName. False only when a copy
// could not be stripped; every other failure is fatal and removes toName.
// On success *toFd is replaced by a read-only descriptor on the file the
// program left at toName (synced under -S), and digestOut, when given,
// gets that file's digest in place of what it held.
bool run_strip(const char *toName, int *toFd, const char *fromName, char **digestOut);

// Puts a link to source at target instead of a copy (-l letters in
// install_options.linkFlags) and logs it. targetStatus is the lstat of the
// target, or null when there is none. Fatal failures end the process.
void install_link(const char *source, const char *target, const struct stat *targetStatus);

// The text of a symbolic link at resolvedTarget that leads to
// resolvedSource, both absolute paths with every symbolic link resolved:
// "../" once for each folder to climb from the target's folder to the last
// whole component they share, then the rest of the source. Written into
// text of size bytes; false when it does not fit or a path is not absolute.
bool relative_link_text(const char *resolvedSource, const char *resolvedTarget, char *text,
                        size_t size);

// Creates every missing component of path; the last gets owner, group, mode.
void create_directory_path(const char *path);

// The running state of one digest of InstallOptions.digestKind.
struct DigestContext {
    union {
        struct md5_ctx md5;
        struct ripemd160_ctx rmd160;
        struct sha1_ctx sha1;
        struct sha256_ctx sha256;
        struct sha512_ctx sha512;
    };
};

// The -h names, matched whole and case-sensitively; false for any other text.
bool digest_kind_from_name(const char *name, DigestKind *kind);

void digest_start(DigestContext *context);
void digest_feed(DigestContext *context, const void *bytes, size_t length);
// Lower-case hexadecimal text allocated with malloc (release with free), or
// null for DigestKind::None or when memory runs out.
char *digest_finish(DigestContext *context);
char *digest_of_file(const char *path);
// The whole file behind an open descriptor, read from its start.
char *digest_of_descriptor(int fd);

// With -M, ends the program (status 64) when a text the log records as given
// (-o, -g, -T, and -f under -U) holds a blank, tab or newline, which would
// split the line into other fields or lines. Called before anything is
// installed.
void refuse_unloggable_texts();

// Appends one locked line to the metadata log, when one is open. times is
// null or the pair {access, modification}.
void write_metalog_entry(const char *path, const char *kind, const struct timespec *times,
                         const char *linkTarget, const char *digest, int64_t size);
