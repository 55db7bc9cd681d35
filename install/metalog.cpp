#include "install/metalog.h"
#include "install/end_status.h"
#include "platform/err.h"
#include "platform/open_regular.h"
#include "platform/exit_status.h"
#include "platform/vis.h"
#include "platform/write_all.h"
#include "platform/keep_errno.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes that would break a log line into words or lines, or start a comment.
constexpr VisSpecials LOG_SPECIALS = vis_specials(" \t\n\\#");

// What ends a field or a line; the texts written as given must hold none.
constexpr const char *FIELD_BREAKERS = " \t\n";

// The most one byte can grow to when encoded ("\ooo").
constexpr size_t VIS_GROWTH = 4;

// Room for every fixed part of a line: the keywords, the blanks, the mode,
// the numbers of the size and the time at their widest, the final newline,
// and a newline in front for a last line that must be ended first (about
// 150 bytes).
constexpr size_t LINE_FIXED_PARTS = 192;

// Most lines are formatted here; a longer one gets scratch space of its own.
constexpr size_t LINE_ON_STACK = 8192;

// One lock over the whole file, however far it grows: other installers
// appending to the same log wait until the line is complete. The requests
// are only read, and made once.
constexpr struct flock WHOLE_FILE_LOCK = {F_WRLCK, SEEK_SET, 0, 0, 0};
constexpr struct flock WHOLE_FILE_UNLOCK = {F_UNLCK, SEEK_SET, 0, 0, 0};

int lock_log(int fd, const struct flock &request) { return fcntl(fd, F_SETLKW, &request); }

// A leading "./", and the slashes after it, add nothing: "./usr" is "usr".
const char *without_current_directory(const char *path)
{
    while (path[0] == '.' && path[1] == '/') {
        path += 2;
        while (*path == '/')
            path++;
    }
    return path;
}

// The path as the log records it: the -D prefix taken off only where it
// ends at a component boundary, then relative to the staging root.
const char *logged_path(const char *path)
{
    if (const char *dest = install_options.destDir) {
        dest = without_current_directory(dest);
        size_t n = strlen(dest);
        while (n > 0 && dest[n - 1] == '/')
            n--;
        const char *inner = without_current_directory(path);
        if (strncmp(inner, dest, n) == 0 && (inner[n] == '/' || inner[n] == '\0'))
            path = inner + n;
    }
    while (*path == '/')
        path++;
    return path;
}

size_t length_of(const char *text) { return text != nullptr ? strlen(text) : 0; }

// What a line holds besides the settings, and the lengths of its texts.
struct Texts {
    const char *path;
    size_t pathLength;
    const char *linkTarget;
    size_t linkLength;
};

// The most a line can take, so that formatting needs no further checks.
// As a rule an entry has none of the optional texts.
size_t line_bound(const Texts &t, const MetalogEntry &e)
{
    const InstallOptions &o = install_options;
    size_t bound = LINE_FIXED_PARTS + VIS_GROWTH * (t.pathLength + t.linkLength);
    if (e.ownerName == nullptr && e.groupName == nullptr && e.digest == nullptr &&
        e.flagsText == nullptr && o.tags == nullptr)
        return bound;
    return bound + length_of(e.ownerName) + length_of(e.groupName) + length_of(o.digestName) +
           length_of(e.digest) + length_of(e.flagsText) + length_of(o.tags);
}

char *put(char *out, const char *text)
{
    size_t n = strlen(text);
    memcpy(out, text, n);
    return out + n;
}

// A keyword and its value: " name=value".
char *put_field(char *out, const char *name, const char *value)
{
    *out++ = ' ';
    out = put(out, name);
    *out++ = '=';
    return put(out, value);
}

// "00" to "99": two digits at a time halve the divisions.
struct DigitPairs {
    char text[200];
};
constexpr DigitPairs DIGIT_PAIRS = [] {
    DigitPairs pairs{};
    for (int i = 0; i < 100; i++) {
        pairs.text[2 * i] = static_cast<char>('0' + i / 10);
        pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

constexpr uint64_t POWERS_OF_TEN[20] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
    100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL,
    10000000000000ULL, 100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
    100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL,
};

// The number of decimal digits of value: 1233 / 4096 is just above log10(2),
// so the guess from the bit width is the digit count or one less. The last
// bit changes no count (no power of ten above 1 is odd), and 0 counts as 1.
int decimal_digits(uint64_t value)
{
    uint64_t odd = value | 1;
    int guess = (std::bit_width(odd) * 1233) >> 12;
    return guess + (odd >= POWERS_OF_TEN[guess]);
}

// At least width digits, zeros in front; written from the last digit back.
// Inlined: a call would cost about as much as the digits of a size.
[[gnu::always_inline]] inline char *put_decimal(char *out, uint64_t value, int width = 1)
{
    int digits = std::max(decimal_digits(value), width);
    char *p = out + digits;
    for (; value >= 100; value /= 100) {
        p -= 2;
        memcpy(p, &DIGIT_PAIRS.text[2 * (value % 100)], 2);
    }
    if (value >= 10) {
        p -= 2;
        memcpy(p, &DIGIT_PAIRS.text[2 * value], 2);
    } else {
        *--p = static_cast<char>('0' + value);
    }
    while (p != out)
        *--p = '0';
    return out + digits;
}

[[gnu::always_inline]] inline char *put_signed(char *out, long long value)
{
    if (value >= 0)
        return put_decimal(out, static_cast<uint64_t>(value));
    *out++ = '-';
    return put_decimal(out, 0 - static_cast<uint64_t>(value));
}

// The type field of each kind, in the order of MetalogKind: written with a
// copy of the whole room, cheaper than one of the field's own length.
struct TypeField {
    char text[12];
    size_t length;
};
constexpr TypeField TYPE_FIELDS[] = {{" type=file", 10}, {" type=dir", 9}, {" type=link", 10}};

// "%#o" of the modes from 0100 to 0777, which are as good as every mode:
// a 0 and three digits each.
struct ModeTexts {
    char text[01000][4];
};
constexpr ModeTexts MODE_TEXTS = [] {
    ModeTexts texts{};
    for (unsigned mode = 0100; mode <= 0777; mode++) {
        char *t = texts.text[mode];
        t[0] = '0';
        t[1] = static_cast<char>('0' + (mode >> 6));
        t[2] = static_cast<char>('0' + ((mode >> 3) & 7));
        t[3] = static_cast<char>('0' + (mode & 7));
    }
    return texts;
}();

// "%#o": a 0 in front, except for 0 itself.
char *put_mode(char *out, unsigned mode)
{
    if (mode >= 0100 && mode <= 0777) {
        memcpy(out, MODE_TEXTS.text[mode], 4);
        return out + 4;
    }
    if (mode != 0)
        *out++ = '0';
    int digits = (std::bit_width(mode | 1u) + 2) / 3;
    for (char *p = out + digits; p != out; mode >>= 3)
        *--p = static_cast<char>('0' + (mode & 7));
    return out + digits;
}

// The fields of one line, as the format strings " mode=%#o", " size=%lld"
// and " time=%lld.%09ld" would write them; the path and the link target
// are encoded on the way. Returns the end of the line.
char *put_line(char *out, const Texts &t, const MetalogEntry &e)
{
    const InstallOptions &o = install_options;
    *out++ = '.';
    if (t.pathLength != 0) {
        *out++ = '/';
        out += strsvis_prepared(out, t.path, t.pathLength, VIS_OCTAL, LOG_SPECIALS);
    }
    const TypeField &type = TYPE_FIELDS[static_cast<int>(e.kind)];
    memcpy(out, type.text, sizeof type.text);
    out += type.length;
    if (e.ownerName != nullptr)
        out = put_field(out, "uname", e.ownerName);
    if (e.groupName != nullptr)
        out = put_field(out, "gname", e.groupName);
    out = put_mode(put(out, " mode="), e.mode);
    if (t.linkTarget != nullptr) {
        out = put(out, " link=");
        out += strsvis_prepared(out, t.linkTarget, t.linkLength, VIS_CSTYLE, LOG_SPECIALS);
    }
    if (e.kind == MetalogKind::File)
        out = put_signed(put(out, " size="), e.size);
    if (e.times != nullptr && o.preserveTimes) {
        out = put_signed(put(out, " time="), e.times[1].tv_sec);
        *out++ = '.';
        out = put_decimal(out, static_cast<uint64_t>(e.times[1].tv_nsec), 9);
    }
    if (e.digest != nullptr && o.digestName != nullptr)
        out = put_field(out, o.digestName, e.digest);
    if (e.flagsText != nullptr)
        out = put_field(out, "flags", e.flagsText);
    if (o.tags != nullptr)
        out = put_field(out, "tags", o.tags);
    *out++ = '\n';
    return out;
}

// The line goes out in one write call as a rule, so an installer killed
// while writing leaves at most a short tail. A line that did not reach the
// file whole is taken back out, so a full disk leaves the log one line short
// instead of holding half a line that the next one would run into. Called
// with the lock held.
bool write_whole_line(int fd, const char *line, size_t length, off_t lineStart)
{
    if (write_all(fd, line, length) == 0)
        return true;
    int saved = errno;
    if (lineStart >= 0)
        (void)!ftruncate(fd, lineStart);
    errno = saved;
    return false;
}

// Where the last line of a log of size bytes begins (0 for the first), or
// -1 when the log cannot be read.
off_t last_line_start(int fd, off_t size)
{
    char buffer[4096];
    off_t end = size;
    while (end > 0) {
        off_t chunk = static_cast<off_t>(sizeof buffer);
        off_t start = end > chunk ? end - chunk : 0;
        ssize_t n = pread(fd, buffer, static_cast<size_t>(end - start), start);
        if (n != end - start)
            return -1;
        if (const void *newline = memrchr(buffer, '\n', static_cast<size_t>(n)))
            return start + (static_cast<const char *>(newline) - buffer) + 1;
        end = start;
    }
    return 0;
}

// A line of a metadata log begins with its path: "./" as this program
// writes it, "/" from writers that log absolute paths.
bool begins_like_an_entry(int fd, off_t lineStart)
{
    char first[2];
    ssize_t n = pread(fd, first, sizeof first, lineStart);
    return (n >= 1 && first[0] == '/') || (n == 2 && first[0] == '.' && first[1] == '/');
}

// Where the last line this process wrote ended. As a rule the log still
// ends there, and one read proves it without asking for the size.
off_t expected_end = -1;

// True when the log is size bytes long and ends in a newline: a read of two
// bytes from the last one finds only that one.
bool ends_whole_at(int fd, off_t size)
{
    char tail[2];
    return size > 0 && pread(fd, tail, sizeof tail, size - 1) == 1 && tail[0] == '\n';
}

// An installer killed in the middle of its line leaves the log without a
// final newline, and the lock it held is gone with it: that unfinished
// line is taken out before a whole one follows it. Any other text without
// a newline at the end is kept, and *unended tells the caller to end it.
// Called with the lock held; returns where the next line starts, or -1
// when the size is unknown.
off_t settle_last_line(int fd, bool *unended)
{
    if (ends_whole_at(fd, expected_end))
        return expected_end;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    char last;
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || pread(fd, &last, 1, st.st_size - 1) != 1 ||
        last == '\n')
        return st.st_size;
    off_t start = last_line_start(fd, st.st_size);
    if (start >= 0 && begins_like_an_entry(fd, start) && ftruncate(fd, start) == 0) {
        warnx("%s: removed the unfinished last line of an interrupted install",
              install_options.metalogPath);
        return start;
    }
    *unended = true;
    return st.st_size;
}

// A line that did not reach the log leaves the package built from it
// without the object: the run goes on, and ends with EX_OSERR.
void warn_lost_line(const char *what)
{
    warn("can't %s %s", what, install_options.metalogPath);
    fail_at_end(EX_OSERR);
}

// line has one byte of room in front, for the newline that ends a last
// line that is kept.
void append_line(int fd, char *line, size_t length)
{
    bool unended = false;
    off_t lineStart = settle_last_line(fd, &unended);
    if (unended) {
        *--line = '\n';
        length++;
    }
    bool written = write_whole_line(fd, line, length, lineStart);
    expected_end = written && lineStart >= 0 ? lineStart + static_cast<off_t>(length) : -1;
    if (!written)
        warn_lost_line("write");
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

FILE *open_metalog_file(const char *path)
{
    // Read access lets a writer find the unfinished line of a killed one;
    // a log it may only append to is still written. Not blocking: a FIFO at
    // the name would hold the open until someone reads it. Close-on-exec: no
    // strip program can write into the log.
    constexpr int FLAGS = O_APPEND | O_CREAT | O_NOFOLLOW;
    bool readable = true;
    int fd = open_regular_file(path, O_RDWR | FLAGS, 0666);
    if (fd < 0 && errno == EACCES) {
        readable = false;
        fd = open_regular_file(path, O_WRONLY | FLAGS, 0666);
    }
    if (fd < 0)
        return nullptr;
    FILE *log = fdopen(fd, readable ? "a+" : "a");
    if (log == nullptr)
        close_keep_errno(fd);
    return log;
}

void append_metalog_entry(const MetalogEntry &entry)
{
    const char *path = logged_path(entry.path);
    Texts texts = {path, strlen(path), entry.linkTarget, length_of(entry.linkTarget)};
    size_t bound = line_bound(texts, entry);
    char onStack[LINE_ON_STACK];
    char *buffer = bound <= sizeof onStack ? onStack : static_cast<char *>(malloc(bound));
    if (buffer == nullptr) {
        warnx("%s", error_text(ENOMEM));
        fail_at_end(EX_OSERR);
        return;
    }
    // Formatted in memory first, outside the lock: the stream would send a
    // long line out in pieces of its buffer's size.
    char *line = buffer + 1;
    size_t length = static_cast<size_t>(put_line(line, texts, entry) - line);
    int fd = fileno(install_options.metalog);
    if (lock_log(fd, WHOLE_FILE_LOCK) < 0) {
        warn_lost_line("lock");
    } else {
        append_line(fd, line, length);
        if (lock_log(fd, WHOLE_FILE_UNLOCK) < 0)
            warn("can't unlock %s", install_options.metalogPath);
    }
    if (buffer != onStack)
        free(buffer);
}
