// Reading the account files: whole lines only, split in place with strsep,
// so every text of a record points into the line buffer.
#include "install/getid/account_db.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void skip_rest_of_line(FILE *file)
{
    int c;
    do
        c = getc(file);
    while (c != '\n' && c != EOF);
}

// Reads the next line worth examining into line (ACCOUNT_LINE_SIZE bytes),
// its newline included; false at end of file or on a read error. A line
// that does not fit, or that ends the file without a newline, is dropped
// whole: its tail is never taken for a line of its own.
bool next_line(FILE *file, char *line)
{
    for (;;) {
        // fgets stores no newline but the one that ends what it read, so in
        // a cleared buffer that newline is found even behind a NUL byte.
        memset(line, 0, ACCOUNT_LINE_SIZE);
        if (fgets(line, ACCOUNT_LINE_SIZE, file) == nullptr)
            return false;
        const char *newline = static_cast<const char *>(memchr(line, '\n', ACCOUNT_LINE_SIZE));
        if (newline == nullptr) {
            skip_rest_of_line(file);
            continue;
        }
        // A NUL byte would cut the line's text short; the line is dropped,
        // and only this line: its newline has already been read.
        if (strlen(line) != static_cast<size_t>(newline - line) + 1)
            continue;
        if (line[0] == '#')
            continue;
        return true;
    }
}

// An id field: decimal as strtoul reads it, the whole field, within 32 bits.
// strtoul turns "-1" into the largest unsigned long, so a negative id is
// refused with the too-large ones. An empty field is 0.
bool account_id(const char *field, uint32_t *id)
{
    char *end;
    errno = 0;
    unsigned long value = strtoul(field, &end, 10);
    if (*end != '\0' || errno == ERANGE || value > UINT32_MAX)
        return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

// Commas separate members (empty ones give nothing); the end of the text,
// a newline or a space ends the list.
void split_members(char *text, char **members)
{
    size_t count = 0;
    char *start = nullptr;
    for (char *p = text; count < MAX_GROUP_MEMBERS; p++) {
        char c = *p;
        bool endsList = c == '\0' || c == '\n' || c == ' ';
        if (c == ',' || endsList) {
            if (start != nullptr) {
                *p = '\0';
                members[count++] = start;
                start = nullptr;
            }
            if (endsList)
                break;
        } else if (start == nullptr) {
            start = p;
        }
    }
    members[count] = nullptr;
}

// name:password:gid[:members]. A ':' in the member field belongs to a name.
bool parse_group_line(char *line, gid_t gid, const char *name)
{
    AccountDbState &s = account_db_state;
    struct group &g = s.groupRecord;
    g = {};
    char *rest = line;
    g.gr_name = strsep(&rest, ":\n");
    if (name != nullptr && strcmp(g.gr_name, name) != 0)
        return false;
    g.gr_passwd = strsep(&rest, ":\n");
    const char *idField = strsep(&rest, ":\n");
    uint32_t id;
    if (idField == nullptr || !account_id(idField, &id))
        return false;
    g.gr_gid = id;
    if (name == nullptr && g.gr_gid != gid)
        return false;
    // strsep leaves rest null when the id field ended the text: there was
    // no third separator, so the line has only two fields.
    if (rest == nullptr)
        return false;
    g.gr_mem = s.memberList;
    split_members(rest, s.memberList);
    return true;
}

// name:password:uid:gid:class:change:expire:gecos:home:shell, and at most
// one more field, which is ignored.
bool parse_passwd_line(char *line, uid_t uid, const char *name)
{
    struct passwd &pw = account_db_state.passwdRecord;
    pw = {};
    char *rest = line;
    pw.pw_name = strsep(&rest, ":\n");
    if (name != nullptr && strcmp(pw.pw_name, name) != 0)
        return false;
    pw.pw_passwd = strsep(&rest, ":\n");
    uint32_t id;
    const char *field = strsep(&rest, ":\n");
    if (field == nullptr || !account_id(field, &id))
        return false;
    pw.pw_uid = id;
    if (name == nullptr && pw.pw_uid != uid)
        return false;
    field = strsep(&rest, ":\n");
    if (field == nullptr || !account_id(field, &id))
        return false;
    pw.pw_gid = id;
    // Class, change and expiry time are not kept, but must be there, each
    // ended by a ':'.
    for (int i = 0; i < 3; i++)
        if (strsep(&rest, ":") == nullptr)
            return false;
    pw.pw_gecos = strsep(&rest, ":\n");
    pw.pw_dir = strsep(&rest, ":\n");
    pw.pw_shell = strsep(&rest, ":\n");
    // Once strsep has left rest null every later field is null too, so a
    // shell means gecos and home are there. A null rest after it: the
    // shell ended the text unseparated, the line has too few fields.
    if (pw.pw_shell == nullptr || rest == nullptr)
        return false;
    return strchr(rest, ':') == nullptr;
}

} // namespace

int scan_group_file(FILE *file, gid_t gid, const char *name)
{
    char *line = account_db_state.groupLine;
    while (next_line(file, line))
        if (parse_group_line(line, gid, name))
            return 1;
    return 0;
}

int scan_passwd_file(FILE *file, uid_t uid, const char *name)
{
    char *line = account_db_state.passwdLine;
    while (next_line(file, line))
        if (parse_passwd_line(line, uid, name))
            return 1;
    return 0;
}
