// Looking at what the installer left in a folder: file status, temporary
// files, attributes, and the fields of a metadata log line.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

// lstat of path; a failure fails the current test.
struct stat status_of(const std::string &path);
bool exists(const std::string &path);
// Names in folder that look like the installer's temporary files (INS@...),
// and the hidden names FUSE gives a file removed while still open.
std::vector<std::string> leftovers(const std::string &folder);
// Runs chattr with change ("+i", "-ia", ...) on path; false, with a test
// failure saying why, when it fails.
bool chattr(const std::string &change, const std::string &path);
// The attribute letters lsattr shows for a file ("i", "d", ...; '-' dropped).
std::string attributes_of(const std::string &path);
// The SHA-256 of a file as coreutils' sha256sum gives it.
std::string sha256_of(const std::string &path);
// The value of " key=" in the metadata log at log, or "" when absent.
std::string logged(const std::string &log, const std::string &key);
