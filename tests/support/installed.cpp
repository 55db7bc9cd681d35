/*
 * Looks at what a run left on disk, either through direct system calls or by running chattr,
 * lsattr and sha256sum and cutting the wanted field from their output. No helper keeps state
 * between calls, so they may be used in any order.
 */
#include "support/installed.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>

struct stat status_of(const std::string &path)
{
    // Zeroed, so a failed lstat hands back mode and size 0, not stack garbage.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> leftovers(const std::string &folder)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, "INS@", 4) == 0 || strncmp(e->d_name, ".fuse_hidden", 12) == 0)
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

bool chattr(const std::string &change, const std::string &path)
{
    RunResult r = run_program({"/usr/bin/chattr", change, path});
    EXPECT_EQ(r.status, 0) << "chattr " << change << " " << path << ": " << r.err;
    return r.status == 0;
}

std::string attributes_of(const std::string &path)
{
    RunResult r = run_program({"/usr/bin/lsattr", "-d", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string letters;
    for (char c : r.out.substr(0, r.out.find(' ')))
        if (c != '-')
            letters += c;
    return letters;
}

std::string sha256_of(const std::string &path)
{
    RunResult r = run_program({"/usr/bin/sha256sum", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
}

std::string logged(const std::string &log, const std::string &key)
{
    std::string text = read_file(log);
    size_t at = text.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    // Skips the blank, the key and "=": for "mode" that is 6 characters. A value ending the text
    // is taken whole.
    at += key.size() + 2;
    return text.substr(at, text.find_first_of(" \n", at) - at);
}
