#include "platform/mode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr mode_t PERM_BITS = 07777;
constexpr mode_t READ_BITS = S_IRUSR | S_IRGRP | S_IROTH;
constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t EXEC_BITS = S_IXUSR | S_IXGRP | S_IXOTH;

// How a clause finds the bits it works with when it is applied.
enum class Source : char {
    Given,        // exactly the bits of the text
    GivenOrExec,  // as Given, plus execute when X finds a reason for it
    CopyUser,     // the bits the mode has at that moment in one class
    CopyGroup,
    CopyOther,
};

// One operator of the text. The compiled form is an array of these ended by
// a clause whose op is 0.
struct Clause {
    char op;        // '+', '-', '=' or 0 at the end
    Source source;
    bool whoGiven;  // without a who-part '=' replaces every permission bit
    mode_t affected;  // the bits the clause may touch (umask already applied)
    mode_t value;
};

struct WhoLetter {
    char letter;
    mode_t bits;
};
constexpr WhoLetter WHO_LETTERS[] = {
    {'u', S_ISUID | S_IRWXU},
    {'g', S_ISGID | S_IRWXG},
    {'o', S_ISVTX | S_IRWXO},
    {'a', PERM_BITS},
};

struct PermLetter {
    char letter;
    mode_t bits;
};
constexpr PermLetter PERM_LETTERS[] = {
    {'r', READ_BITS},
    {'w', WRITE_BITS},
    {'x', EXEC_BITS},
    {'s', S_ISUID | S_ISGID},
    {'t', S_ISVTX},
    {'X', 0},
};

struct CopyLetter {
    char letter;
    Source source;
};
constexpr CopyLetter COPY_LETTERS[] = {
    {'u', Source::CopyUser},
    {'g', Source::CopyGroup},
    {'o', Source::CopyOther},
};

template <typename T, size_t N> const T *find_letter(const T (&table)[N], char c)
{
    for (const T &entry : table)
        if (entry.letter == c)
            return &entry;
    return nullptr;
}

bool is_operator(char c) { return c == '+' || c == '-' || c == '='; }

mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void *fail_invalid(void *block)
{
    free(block);
    errno = EINVAL;
    return nullptr;
}

// Octal text: digits 0 to 7 only, value at most 07777, nothing after them.
bool parse_octal(const char *text, mode_t *mode)
{
    mode_t value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '7'; p++) {
        value = value * 8 + static_cast<mode_t>(*p - '0');
        if (value > PERM_BITS)
            return false;
    }
    *mode = value;
    return p != text && *p == '\0';
}

// Reads what follows one operator into clause; returns the first character
// it did not take. An operator with nothing after it ("u+", "a=r+") is a
// clause that changes nothing, as chmod takes it.
const char *parse_perms(const char *p, Clause *clause)
{
    if (const CopyLetter *copy = find_letter(COPY_LETTERS, *p)) {
        clause->source = copy->source;
        return p + 1;
    }
    for (; const PermLetter *perm = find_letter(PERM_LETTERS, *p); p++) {
        clause->value |= perm->bits;
        if (perm->letter == 'X')
            clause->source = Source::GivenOrExec;
    }
    return p;
}

// One comma-separated clause: a who-part, then one or more operators each
// with its permissions. Returns the character after it, or null.
const char *parse_clause(const char *p, Clause **out, mode_t umask_bits)
{
    mode_t who = 0;
    for (; const WhoLetter *w = find_letter(WHO_LETTERS, *p); p++)
        who |= w->bits;
    if (!is_operator(*p))
        return nullptr;
    while (is_operator(*p)) {
        Clause *clause = (*out)++;
        *clause = Clause{*p++, Source::Given, who != 0, who != 0 ? who : PERM_BITS & ~umask_bits, 0};
        p = parse_perms(p, clause);
        if (p == nullptr)
            return nullptr;
    }
    return p;
}

mode_t copied_bits(Source source, mode_t mode)
{
    mode_t bits = 0;
    switch (source) {
    case Source::CopyUser: bits = (mode & S_IRWXU) >> 6; break;
    case Source::CopyGroup: bits = (mode & S_IRWXG) >> 3; break;
    case Source::CopyOther: bits = mode & S_IRWXO; break;
    default: return 0;
    }
    // One class's rwx, spread over all three classes.
    return bits | bits << 3 | bits << 6;
}

// X grants execute when the file is a directory or some class can already
// execute it, judged on the mode as the clauses before it left it.
mode_t clause_value(const Clause &clause, mode_t mode)
{
    switch (clause.source) {
    case Source::Given: return clause.value;
    case Source::GivenOrExec:
        if (S_ISDIR(mode) || (mode & EXEC_BITS) != 0)
            return clause.value | EXEC_BITS;
        return clause.value;
    default: return copied_bits(clause.source, mode);
    }
}

mode_t apply_clause(const Clause &clause, mode_t mode)
{
    mode_t value = clause_value(clause, mode) & clause.affected;
    switch (clause.op) {
    case '+': return mode | value;
    case '-': return mode & ~value;
    default: {
        mode_t replaced = clause.whoGiven ? clause.affected : PERM_BITS;
        return (mode & ~replaced) | value;
    }
    }
}

} // namespace

void *setmode(const char *text)
{
    if (text == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Every operator takes at least one character of the text.
    size_t limit = strlen(text) + 2;
    Clause *clauses = static_cast<Clause *>(malloc(limit * sizeof(Clause)));
    if (clauses == nullptr)
        return nullptr;
    mode_t octal = 0;
    if (text[0] >= '0' && text[0] <= '9') {
        if (!parse_octal(text, &octal))
            return fail_invalid(clauses);
        clauses[0] = Clause{'=', Source::Given, true, PERM_BITS, octal};
        clauses[1] = Clause{};
        return clauses;
    }
    mode_t umask_bits = current_umask();
    Clause *next = clauses;
    const char *p = text;
    for (;;) {
        p = parse_clause(p, &next, umask_bits);
        if (p == nullptr)
            return fail_invalid(clauses);
        if (*p == '\0')
            break;
        if (*p++ != ',')
            return fail_invalid(clauses);
    }
    *next = Clause{};
    return clauses;
}

mode_t getmode(const void *compiled, mode_t mode)
{
    const Clause *clause = static_cast<const Clause *>(compiled);
    for (; clause->op != 0; clause++)
        mode = apply_clause(*clause, mode);
    return mode;
}
