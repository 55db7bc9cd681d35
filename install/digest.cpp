/*
 * Computes digests through nettle's table of hash operations and returns them as hexadecimal text.
 * The algorithm is looked up afresh from install_options.digestKind at each step, so that option
 * must stay the same from digest_start to digest_finish on one context. Callers either stream
 * bytes themselves with start, feed and finish, or hand over a path or descriptor that is read to
 * its end here. When no digest is wanted, starting and feeding do nothing and the results are
 * null.
 */
#include "install/digest.h"
#include "platform/open_regular.h"
#include "platform/keep_errno.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <nettle/nettle-meta.h>

namespace {

struct DigestEntry {
    const char *name;
    DigestKind kind;
    const struct nettle_hash *hash; // null for DigestKind::None
};

// Searched in this order when the -h text is matched.
constexpr DigestEntry DIGEST_KINDS[] = {
    {"none", DigestKind::None, nullptr},
    {"md5", DigestKind::Md5, &nettle_md5},
    {"rmd160", DigestKind::Rmd160, &nettle_ripemd160},
    {"sha1", DigestKind::Sha1, &nettle_sha1},
    {"sha256", DigestKind::Sha256, &nettle_sha256},
    {"sha512", DigestKind::Sha512, &nettle_sha512},
};

constexpr size_t FILE_CHUNK = 64 * 1024;
// Sizes the stack buffer in finish_with: 64 bytes, the longest digest in the table. An entry with
// a longer one would overflow it.
constexpr size_t LARGEST_DIGEST = SHA512_DIGEST_SIZE;

// The hash operations take the context as an untyped pointer and write their own state into it, so
// the storage must hold the SHA-512 state.
static_assert(sizeof(DigestContext) >= sizeof(struct sha512_ctx));

// The operations of the kind in force; null when no digest is wanted (a
// kind outside the table counts as none).
const struct nettle_hash *current_hash()
{
    for (const DigestEntry &entry : DIGEST_KINDS)
        if (entry.kind == install_options.digestKind)
            return entry.hash;
    return nullptr;
}

// Two digits per byte, high half first: 0xA7 becomes "a7", and a 32-byte digest takes 65 bytes
// with its terminator.
char *hex_text(const uint8_t *bytes, size_t length)
{
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    char *text = static_cast<char *>(malloc(2 * length + 1));
    if (text == nullptr)
        return nullptr;
    for (size_t i = 0; i < length; i++) {
        text[2 * i] = HEX_DIGITS[bytes[i] >> 4];
        text[2 * i + 1] = HEX_DIGITS[bytes[i] & 0x0F];
    }
    text[2 * length] = '\0';
    return text;
}

char *finish_with(const struct nettle_hash *hash, DigestContext *context)
{
    uint8_t bytes[LARGEST_DIGEST];
    hash->digest(context, hash->digest_size, bytes);
    return hex_text(bytes, hash->digest_size);
}

// Feeds the whole descriptor; false when a read fails.
bool feed_descriptor(const struct nettle_hash *hash, DigestContext *context, int fd)
{
    // Static storage keeps 64 KiB off the stack, but means two calls must not run at once.
    static uint8_t chunk[FILE_CHUNK];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0)
            return true;
        if (n < 0) {
            // A signal arrived before any byte was read, so repeating the read loses nothing.
            if (errno == EINTR)
                continue;
            return false;
        }
        hash->update(context, static_cast<size_t>(n), chunk);
    }
}

} // namespace

bool digest_kind_from_name(const char *name, DigestKind *kind)
{
    for (const DigestEntry &entry : DIGEST_KINDS) {
        if (strcmp(entry.name, name) == 0) {
            *kind = entry.kind;
            return true;
        }
    }
    return false;
}

void digest_start(DigestContext *context)
{
    if (const struct nettle_hash *hash = current_hash())
        hash->init(context);
}

void digest_feed(DigestContext *context, const void *bytes, size_t length)
{
    if (const struct nettle_hash *hash = current_hash())
        hash->update(context, length, static_cast<const uint8_t *>(bytes));
}

void digest_feed_zeros(DigestContext *context, uint64_t length)
{
    // Never written: zero-filled storage rather than 64 KiB of the program.
    static uint8_t zeros[FILE_CHUNK];
    const struct nettle_hash *hash = current_hash();
    if (hash == nullptr)
        return;
    // The step subtracts the same minimum the body just fed: 150000 zeros go in as 65536, 65536
    // and 18928.
    for (; length > 0; length -= std::min<uint64_t>(length, sizeof zeros))
        hash->update(context, static_cast<size_t>(std::min<uint64_t>(length, sizeof zeros)), zeros);
}

char *digest_finish(DigestContext *context)
{
    const struct nettle_hash *hash = current_hash();
    return hash != nullptr ? finish_with(hash, context) : nullptr;
}

char *digest_of_descriptor(int fd)
{
    const struct nettle_hash *hash = current_hash();
    // The rewind makes the digest cover the whole file wherever the offset stood; a descriptor
    // that cannot seek, such as a pipe, gives null.
    if (hash == nullptr || lseek(fd, 0, SEEK_SET) < 0)
        return nullptr;
    DigestContext context;
    hash->init(&context);
    return feed_descriptor(hash, &context, fd) ? finish_with(hash, &context) : nullptr;
}

char *digest_of_file(const char *path)
{
    if (current_hash() == nullptr)
        return nullptr;
    // The name may lead elsewhere by now: only a regular file is read, and
    // a FIFO put there cannot hold the open.
    int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    char *text = digest_of_descriptor(fd);
    close_keep_errno(fd);
    return text;
}
