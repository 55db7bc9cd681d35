// What every module of the installer shares: the settings record, the link
// and call bits, the digest kinds and the path buffer size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum class DigestKind : int { None = 0, Md5 = 1, Rmd160 = 2, Sha1 = 3, Sha256 = 4, Sha512 = 5 };

// Filled by the command line before anything is installed, only read after.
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
    bool fileFlagsSet = false; // -f parsed, and files get exactly fileFlags
    unsigned long fileFlags = 0;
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

// Call flags of install_file. (Whether -f flags are set is a setting:
// InstallOptions.fileFlagsSet.)
constexpr int TargetIsDirectory = 0x01;

// Every path the installer builds fits this buffer size.
constexpr size_t PATH_BUFFER_SIZE = 1024;
