/*
 * Formats each diagnostic as one line on standard error and, for the fatal kinds, ends the
 * process. The variadic functions pass their arguments to report; the fatal ones then go through
 * end, while the warning ones put errno back. The program name and the cleanup hook are
 * process-wide, so both must be set before a message that relies on them.
 */
#include "platform/err.h"

#include "platform/write_all.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char *short_name = "";
void (*fatal_cleanup)() = nullptr;

[[noreturn]] void end(int status)
{
    if (fatal_cleanup != nullptr)
        fatal_cleanup();
    exit(status);
}

// One message is formatted whole and written with a single write(2), so the
// lines of processes sharing a terminal or a log never interleave.
void report(bool with_code, int code, const char *fmt, va_list ap)
{
    char line[2048];
    size_t used = 0;
    auto append = [&](int n) {
        if (n > 0)
            used += static_cast<size_t>(n);
        // snprintf returns the length it wanted, not what it stored, so a long message could push
        // used past the buffer. Capped at 2046 of 2048 bytes, a cut line still has room for its
        // newline.
        if (used > sizeof line - 2)
            used = sizeof line - 2;
    };
    append(snprintf(line, sizeof line, "%s: ", short_name));
    if (fmt != nullptr)
        append(vsnprintf(line + used, sizeof line - used, fmt, ap));
    if (with_code)
        append(snprintf(line + used, sizeof line - used, "%s%s",
                        fmt != nullptr ? ": " : "", error_text(code)));
    line[used++] = '\n';
    // stdout may hold lines printed before this message; keep their order.
    fflush(stdout);
    // Nowhere is left to report a message that cannot be written.
    (void)write_all(STDERR_FILENO, line, used);
}

} // namespace

void set_program_name(const char *argv0)
{
    if (argv0 == nullptr) {
        short_name = "";
        return;
    }
    const char *slash = strrchr(argv0, '/');
    // Points into argv0 without copying it, so that string must stay alive; "/usr/bin/install"
    // gives "install".
    short_name = slash != nullptr ? slash + 1 : argv0;
}

const char *program_name() { return short_name; }

void set_fatal_cleanup(void (*cleanup)()) { fatal_cleanup = cleanup; }

const char *error_text(int code)
{
    if (code == EFTYPE)
        return "Inappropriate file type or format";
    return strerror(code);
}

void err(int status, const char *fmt, ...)
{
    // Taken first, since the output calls in report may change errno.
    int code = errno;
    va_list ap;
    va_start(ap, fmt);
    report(true, code, fmt, ap);
    va_end(ap);
    end(status);
}

void errx(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(false, 0, fmt, ap);
    va_end(ap);
    end(status);
}

void errc(int status, int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(true, code, fmt, ap);
    va_end(ap);
    end(status);
}

void warn(const char *fmt, ...)
{
    int code = errno;
    va_list ap;
    va_start(ap, fmt);
    report(true, code, fmt, ap);
    va_end(ap);
    errno = code;
}

void warnx(const char *fmt, ...)
{
    // No error text is printed here, but flushing and writing may still disturb the caller's
    // errno.
    int code = errno;
    va_list ap;
    va_start(ap, fmt);
    report(false, 0, fmt, ap);
    va_end(ap);
    errno = code;
}

void warnc(int code, const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    report(true, code, fmt, ap);
    va_end(ap);
    errno = saved;
}
