// Feeds arbitrary bytes to the group-file scanner through a memory stream
// and checks every record it returns.
#include "fuzz/account_fuzz_input.h"

#include <cstdio>
#include <cstring>

namespace {

bool member_ok(const char *member, const char *line)
{
    // An empty member fails, and so does one that still holds a separator: a list "a,b" must come
    // back as "a" and "b", not as one text.
    return text_in_line(member, line) && *member != '\0' && strpbrk(member, ", \n") == nullptr;
}

bool record_ok(const AccountFuzzInput &input)
{
    const AccountDbState &s = account_db_state;
    const struct group &g = s.groupRecord;
    const char *line = s.groupLine;
    if (!text_in_line(g.gr_name, line) || !text_in_line(g.gr_passwd, line))
        return false;
    if (strpbrk(g.gr_name, ":\n") != nullptr || strpbrk(g.gr_passwd, ":\n") != nullptr)
        return false;
    // Only the key that was searched for is compared; a search by name leaves the gid unchecked.
    if (input.byName ? strcmp(g.gr_name, input.name.c_str()) != 0 : g.gr_gid != input.id)
        return false;
    if (g.gr_mem != s.memberList)
        return false;
    size_t count = 0;
    // A full list passes when its null stands at index MAX_GROUP_MEMBERS; a non-null entry there
    // takes count one higher, and the check after the loop refuses it.
    while (count <= MAX_GROUP_MEMBERS && g.gr_mem[count] != nullptr)
        if (!member_ok(g.gr_mem[count++], line))
            return false;
    if (count > MAX_GROUP_MEMBERS)
        return false;
    // Name "wheel" with password "*" gives "wheel:*:", which ties both fields to the same line of
    // the input.
    std::string prefix = std::string(g.gr_name) + ":" + g.gr_passwd + ":";
    return examined_line_begins_with(input.file, prefix);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    AccountFuzzInput input = split_account_fuzz_input(data, size);
    // fmemopen may refuse a size of zero.
    if (input.file.empty())
        return 0;
    FILE *file = fmemopen(input.file.data(), input.file.size(), "r");
    if (file == nullptr)
        return 0;
    const char *name = input.byName ? input.name.c_str() : nullptr;
    // Each call goes on where the last match left the stream.
    while (scan_group_file(file, input.id, name) == 1)
        if (!record_ok(input))
            abort();
    fclose(file);
    return 0;
}
