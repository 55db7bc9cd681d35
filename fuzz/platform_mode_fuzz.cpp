// Mode texts: setmode accepts exactly the texts of chmod's grammar, and
// getmode gives what a plain reading of the text gives, keeps the file type
// and touches nothing outside the permission bits.
//
// Input: two bytes of umask, two of starting permission bits, one whose low
// bit makes the file a directory, then the text.
#include "platform/mode.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

constexpr mode_t PERMS = 07777;

mode_t who_bits(char c)
{
    switch (c) {
    case 'u': return 04700;
    case 'g': return 02070;
    case 'o': return 01007;
    case 'a': return PERMS;
    default: return 0;
    }
}

mode_t perm_bits(char c)
{
    switch (c) {
    case 'r': return 0444;
    case 'w': return 0222;
    case 'x': return 0111;
    case 's': return 06000;
    case 't': return 01000;
    default: return 0;
    }
}

// One class's rwx at this moment, copied to all three.
mode_t class_copy(char c, mode_t mode)
{
    int shift = c == 'u' ? 6 : c == 'g' ? 3 : 0;
    mode_t bits = (mode >> shift) & 7;
    return bits * 0111;
}

bool is_op(char c) { return c == '+' || c == '-' || c == '='; }

// Reads and applies the text as chmod does, in one pass: false when the text
// is not a mode text.
bool reference(const std::string &text, mode_t umask_bits, mode_t *mode)
{
    if (text.empty())
        return false;
    if (text[0] >= '0' && text[0] <= '9') {
        unsigned long value = 0;
        for (char c : text) {
            if (c < '0' || c > '7')
                return false;
            value = value * 8 + static_cast<unsigned long>(c - '0');
            if (value > PERMS)
                return false;
        }
        *mode = (*mode & ~PERMS) | static_cast<mode_t>(value);
        return true;
    }
    size_t i = 0;
    for (;;) {
        mode_t who = 0;
        while (i < text.size() && who_bits(text[i]) != 0)
            who |= who_bits(text[i++]);
        if (i == text.size() || !is_op(text[i]))
            return false;
        mode_t affected = who != 0 ? who : PERMS & ~umask_bits;
        while (i < text.size() && is_op(text[i])) {
            char op = text[i++];
            mode_t value = 0;
            if (i < text.size() && (text[i] == 'u' || text[i] == 'g' || text[i] == 'o')) {
                value = class_copy(text[i++], *mode);
            } else {
                bool conditional = false;
                for (; i < text.size(); i++) {
                    if (text[i] == 'X')
                        conditional = true;
                    else if (perm_bits(text[i]) != 0)
                        value |= perm_bits(text[i]);
                    else
                        break;
                }
                if (conditional && (S_ISDIR(*mode) || (*mode & 0111) != 0))
                    value |= 0111;
            }
            value &= affected;
            if (op == '+')
                *mode |= value;
            else if (op == '-')
                *mode &= ~value;
            else
                *mode = (*mode & ~(who != 0 ? who : PERMS)) | value;
        }
        if (i == text.size())
            return true;
        if (text[i++] != ',')
            return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    mode_t umask_bits = static_cast<mode_t>((data[0] << 8 | data[1]) & 0777);
    mode_t start = static_cast<mode_t>((data[2] << 8 | data[3]) & PERMS);
    start |= (data[4] & 1) ? S_IFDIR : S_IFREG;
    std::string text;
    for (size_t i = 5; i < size; i++)
        if (data[i] != 0)
            text += static_cast<char>(data[i]);

    mode_t saved = umask(umask_bits);
    errno = 0;
    void *compiled = setmode(text.c_str());
    int setmode_error = errno;
    umask(saved);

    mode_t expected = start;
    bool valid = reference(text, umask_bits, &expected);
    if (compiled == nullptr) {
        if (valid || setmode_error != EINVAL)
            abort();
        return 0;
    }
    if (!valid)
        abort();
    mode_t got = getmode(compiled, start);
    if (got != expected)
        abort();
    if ((got & S_IFMT) != (start & S_IFMT) || (got & ~(S_IFMT | PERMS)) != 0)
        abort();
    // The compiled form does not change with use, nor with the umask after
    // it was made.
    umask(0777 & ~umask_bits);
    mode_t again = getmode(compiled, start);
    umask(saved);
    if (again != got)
        abort();
    // As install uses it: the bits applied to 0.
    mode_t from_zero = 0;
    if (!reference(text, umask_bits, &from_zero) || getmode(compiled, 0) != from_zero)
        abort();
    free(compiled);
    return 0;
}
