#include "install/metalog.h"
#include "platform/err.h"
#include "platform/vis.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes that would break a log line into words or lines, or start a comment.
constexpr const char *LOG_SPECIALS = " \t\n\\#";

// What ends a field or a line; the texts written as given must hold none.
constexpr const char *FIELD_BREAKERS = " \t\n";

constexpr int EX_USAGE = 64;

// The most one byte can grow to when encoded ("\ooo", "\M^A").
constexpr size_t VIS_GROWTH = 4;

char *encode_buffer_for(const char *text)
{
    return static_cast<char *>(malloc(VIS_GROWTH * strlen(text) + 1));
}

// One lock over the whole file, however far it grows: other installers
// appending to the same log wait until the line is complete.
int lock_log(FILE *log, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fileno(log), F_SETLKW, &lock);
}

// The path as the log records it: the -D prefix taken off only where it
// ends at a component boundary, then relative to the staging root.
const char *logged_path(const char *path)
{
    const char *dest = install_options.destDir;
    if (dest != nullptr) {
        size_t n = strlen(dest);
        if (strncmp(path, dest, n) == 0 && (path[n] == '/' || path[n] == '\0'))
            path += n;
    }
    while (*path == '/')
        path++;
    return path;
}

// The path and the link target arrive encoded; the other fields are
// written as given.
void write_fields(FILE *log, const char *path, const MetalogEntry &e, const char *linkTarget)
{
    const InstallOptions &o = install_options;
    const char *kind = e.kind;
    fprintf(log, ".%s%s type=%s", *path != '\0' ? "/" : "", path, kind);
    if (e.ownerName != nullptr)
        fprintf(log, " uname=%s", e.ownerName);
    if (e.groupName != nullptr)
        fprintf(log, " gname=%s", e.groupName);
    fprintf(log, " mode=%#o", static_cast<unsigned>(e.mode));
    if (linkTarget != nullptr)
        fprintf(log, " link=%s", linkTarget);
    if (kind[0] == 'f')
        fprintf(log, " size=%lld", static_cast<long long>(e.size));
    if (e.times != nullptr && o.preserveTimes)
        fprintf(log, " time=%lld.%09ld", static_cast<long long>(e.times[1].tv_sec),
                e.times[1].tv_nsec);
    if (e.digest != nullptr && o.digestName != nullptr)
        fprintf(log, " %s=%s", o.digestName, e.digest);
    if (e.flagsText != nullptr)
        fprintf(log, " flags=%s", e.flagsText);
    if (o.tags != nullptr)
        fprintf(log, " tags=%s", o.tags);
    fputc('\n', log);
}

// The line goes out with as few write calls as the kernel allows (one, as a
// rule), so an installer killed while writing leaves at most a short tail.
// A line that did not reach the file whole is taken back out, so a full disk
// leaves the log one line short instead of holding half a line that the
// next one would run into. Called with the lock held.
bool write_whole_line(int fd, const char *line, size_t length, off_t lineStart)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, line + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int saved = n < 0 ? errno : EIO;
            if (lineStart >= 0)
                (void)!ftruncate(fd, lineStart);
            errno = saved;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// An installer killed in the middle of its line leaves the log without a
// final newline, and the lock it held is gone with it: the unfinished line
// is taken out before a whole one follows it. Called with the lock held;
// returns where the next line starts, or -1 when the size is unknown.
off_t drop_unfinished_line(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || st.st_size == 0)
        return st.st_size;
    char buffer[4096];
    off_t end = st.st_size;
    while (end > 0) {
        off_t chunk = static_cast<off_t>(sizeof buffer);
        off_t start = end > chunk ? end - chunk : 0;
        ssize_t n = pread(fd, buffer, static_cast<size_t>(end - start), start);
        if (n != end - start)
            return st.st_size;
        const void *newline = memrchr(buffer, '\n', static_cast<size_t>(n));
        if (newline != nullptr) {
            off_t whole = start + (static_cast<const char *>(newline) - buffer) + 1;
            if (whole != st.st_size && ftruncate(fd, whole) != 0)
                return st.st_size;
            return whole;
        }
        end = start;
    }
    return ftruncate(fd, 0) == 0 ? 0 : st.st_size;
}

} // namespace

void refuse_unloggable_texts()
{
    const InstallOptions &o = install_options;
    if (o.metalogPath == nullptr)
        return;
    struct LoggedText {
        const char *option;
        const char *text;
    };
    // A parsed -f text has been rewritten with commas between its words.
    const LoggedText texts[] = {
        {"-o owner", o.ownerName},
        {"-g group", o.groupName},
        {"-f flags", o.unprivileged ? o.flagsText : nullptr},
        {"-T tags", o.tags},
    };
    for (const LoggedText &logged : texts)
        if (logged.text != nullptr && strpbrk(logged.text, FIELD_BREAKERS) != nullptr)
            errx(EX_USAGE, "%s holds a blank, tab or newline, which the metadata log cannot record",
                 logged.option);
}

void write_metalog_entry(const MetalogEntry &entry)
{
    const char *path = entry.path;
    const char *linkTarget = entry.linkTarget;
    FILE *log = install_options.metalog;
    if (log == nullptr)
        return;
    char *pathBuffer = encode_buffer_for(path);
    char *linkBuffer = linkTarget != nullptr ? encode_buffer_for(linkTarget) : nullptr;
    if (pathBuffer == nullptr || (linkTarget != nullptr && linkBuffer == nullptr)) {
        warnx("%s", error_text(ENOMEM));
        free(pathBuffer);
        free(linkBuffer);
        return;
    }
    if (lock_log(log, F_WRLCK) < 0) {
        warn("can't lock %s", install_options.metalogPath);
    } else {
        strsvis(pathBuffer, logged_path(path), VIS_OCTAL, LOG_SPECIALS);
        if (linkTarget != nullptr)
            strsvis(linkBuffer, linkTarget, VIS_CSTYLE, LOG_SPECIALS);
        // Formatted in memory first: the stream would send a long line out
        // in pieces of its buffer's size.
        char *line = nullptr;
        size_t length = 0;
        FILE *memory = open_memstream(&line, &length);
        if (memory != nullptr) {
            write_fields(memory, pathBuffer, entry, linkBuffer);
            if (fclose(memory) != 0) {
                free(line);
                line = nullptr;
            }
        }
        if (line == nullptr) {
            warnx("%s", error_text(ENOMEM));
        } else {
            off_t lineStart = drop_unfinished_line(fileno(log));
            if (!write_whole_line(fileno(log), line, length, lineStart))
                warn("can't write %s", install_options.metalogPath);
        }
        free(line);
        if (lock_log(log, F_UNLCK) < 0)
            warn("can't unlock %s", install_options.metalogPath);
    }
    free(pathBuffer);
    free(linkBuffer);
}
