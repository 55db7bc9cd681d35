// Feeds arbitrary bytes to the password-file scanner through a memory
// stream and checks every record it returns.
#include "fuzz/account_fuzz_input.h"

#include <cstdio>
#include <cstring>

namespace {

bool record_ok(const AccountFuzzInput &input)
{
    const struct passwd &pw = account_db_state.passwdRecord;
    const char *line = account_db_state.passwdLine;
    for (const char *text : {pw.pw_name, pw.pw_passwd, pw.pw_gecos, pw.pw_dir, pw.pw_shell})
        if (!text_in_line(text, line) || strpbrk(text, ":\n") != nullptr)
            return false;
    if (input.byName ? strcmp(pw.pw_name, input.name.c_str()) != 0 : pw.pw_uid != input.id)
        return false;
    std::string prefix = std::string(pw.pw_name) + ":" + pw.pw_passwd + ":";
    return examined_line_begins_with(input.file, prefix);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    AccountFuzzInput input = split_account_fuzz_input(data, size);
    if (input.file.empty())
        return 0;
    FILE *file = fmemopen(input.file.data(), input.file.size(), "r");
    if (file == nullptr)
        return 0;
    const char *name = input.byName ? input.name.c_str() : nullptr;
    // Each call goes on where the last match left the stream.
    while (scan_passwd_file(file, input.id, name) == 1)
        if (!record_ok(input))
            abort();
    fclose(file);
    return 0;
}
