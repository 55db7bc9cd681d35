// The diagnostic family: "name: message[: error text]\n" on standard error.
// err, errx and errc end the process with the given status; warn and warnx
// return. The name is the last path component the program was started under.
#pragma once

#include <cerrno>

// Linux has no error number for "wrong kind of file"; this one lies outside
// the kernel's range so it can never be confused with a real one.
constexpr int EFTYPE = 1079;

void set_program_name(const char *argv0);

// Run by err, errx and errc just before the process ends (after the
// message): what the program must take back before it goes. null for none.
void set_fatal_cleanup(void (*cleanup)());
const char *program_name();

// strerror that also knows EFTYPE.
const char *error_text(int code);

[[noreturn]] void err(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void errx(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void errc(int status, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warnc(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
