/*
 * Copies a program into a scratch folder that others may enter, and switches the calling process
 * to another user. copy_for_other_users answers from a map of finished copies; otherwise it picks
 * a scratch folder on first use and copies the program into a numbered folder there. The map, the
 * scratch folder's name and the pid that made it are shared with an exit handler that deletes the
 * copies.
 */
#include "support/other_user.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies live in one folder per process: the copies' names and the folder are
// removed at exit, so no test has to own them.
std::string scratch_folder;
std::map<std::string, std::string> copies;
pid_t owner = 0;

void remove_copies()
{
    // A forked child that exits normally must leave the copies to its parent.
    if (getpid() != owner)
        return;
    // rmdir takes empty folders alone, so the order is the file, its numbered folder, then the
    // scratch folder.
    for (const auto &entry : copies) {
        unlink(entry.second.c_str());
        rmdir(entry.second.substr(0, entry.second.rfind('/')).c_str());
    }
    if (!scratch_folder.empty())
        rmdir(scratch_folder.c_str());
}

bool make_scratch_folder(std::string &why)
{
    if (!scratch_folder.empty())
        return true;
    const char *tmp = getenv("TMPDIR");
    for (std::string root : {std::string(tmp != nullptr ? tmp : ""), std::string("/tmp")}) {
        if (root.empty() || !reachable_by_others(root))
            continue;
        std::string templ = root + "/other-user.XXXXXX";
        // mkdtemp makes the folder with mode 0700, which would keep other users out, so chmod
        // opens it.
        if (mkdtemp(templ.data()) == nullptr || chmod(templ.c_str(), 0755) != 0) {
            why = "cannot make a scratch folder in " + root + ": " + strerror(errno);
            continue;
        }
        scratch_folder = templ;
        owner = getpid();
        atexit(remove_copies);
        return true;
    }
    if (why.empty())
        why = "no scratch folder that other users can enter ($TMPDIR and /tmp are closed to them)";
    return false;
}

bool copy_file(const std::string &from, const std::string &to, std::string &why)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool ok = in >= 0 && out >= 0;
    char buffer[65536];
    ssize_t n = 0;
    while (ok && (n = read(in, buffer, sizeof buffer)) > 0)
        ok = write(out, buffer, static_cast<size_t>(n)) == n;
    // n is 0 when reading reached the end of the file; fchmod then restores bits that the umask
    // took from the mode given to open.
    ok = ok && n == 0 && fchmod(out, 0755) == 0;
    if (!ok)
        why = "cannot copy " + from + " to " + to + ": " + strerror(errno);
    if (in >= 0)
        close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok;
}

} // namespace

bool reachable_by_others(const std::string &path)
{
    std::string prefix;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string::npos ? path.size() : slash;
        // For /a/b the prefixes tested are /, /a and /a/b; an end of 0 is the leading slash, kept
        // as the root.
        prefix = path.substr(0, end == 0 ? 1 : end);
        struct stat st;
        if (stat(prefix.c_str(), &st) != 0)
            return false;
        if (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0)
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

std::string copy_for_other_users(const std::string &program, std::string &why)
{
    auto known = copies.find(program);
    if (known != copies.end())
        return known->second;
    if (!make_scratch_folder(why))
        return "";
    // The copy keeps the program's name, which its messages begin with.
    std::string folder = scratch_folder + "/" + std::to_string(copies.size());
    std::string copy = folder + "/" + program.substr(program.rfind('/') + 1);
    if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0) {
        why = "cannot make " + folder + ": " + strerror(errno);
        return "";
    }
    // A failed copy is not entered in the map, so copies.size() stays the same and the next
    // attempt needs this folder name free again.
    if (!copy_file(program, copy, why)) {
        unlink(copy.c_str());
        rmdir(folder.c_str());
        return "";
    }
    copies[program] = copy;
    return copy;
}

bool become(uid_t user)
{
    // The user id goes last, because giving it up also gives up the privilege that setgroups and
    // setgid need.
    return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
}
