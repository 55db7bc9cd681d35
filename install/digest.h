// Digests of installed contents, of InstallOptions.digestKind.
#pragma once

#include "install/install.h"

#include <cstddef>
#include <cstdint>

#include <nettle/md5.h>
#include <nettle/ripemd160.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

// The running state of one digest of InstallOptions.digestKind.
struct DigestContext {
    union {
        struct md5_ctx md5;
        struct ripemd160_ctx rmd160;
        struct sha1_ctx sha1;
        struct sha256_ctx sha256;
        struct sha512_ctx sha512;
    };
};

// The -h names, matched whole and case-sensitively; false for any other text.
bool digest_kind_from_name(const char *name, DigestKind *kind);

void digest_start(DigestContext *context);
void digest_feed(DigestContext *context, const void *bytes, size_t length);
// length zero bytes, as a hole in a file reads.
void digest_feed_zeros(DigestContext *context, uint64_t length);
// Lower-case hexadecimal text allocated with malloc (release with free), or
// null for DigestKind::None or when memory runs out.
char *digest_finish(DigestContext *context);
// The file at path, when it is a regular file (it is opened without
// blocking, so a FIFO at the name cannot hold the installer); null
// otherwise.
char *digest_of_file(const char *path);
// The whole file behind an open descriptor, read from its start.
char *digest_of_descriptor(int fd);
