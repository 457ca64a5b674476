// SPDX-License-Identifier: Apache-2.0
// SHA-256 as this program writes it everywhere: 64 lowercase hexadecimal
// digits.
#ifndef KARNOVELT_OS_DIGEST_H
#define KARNOVELT_OS_DIGEST_H

#include <stddef.h>

// 64 hexadecimal digits and the NUL.
inline constexpr size_t kSha256HexSize = 65;

// sha256_hex writes the SHA-256 of the |len| bytes at |bytes| into |out|. It
// returns 1, or 0 when libcrypto fails; |out| is then the empty string.
int sha256_hex(const void *bytes, size_t len, char (&out)[kSha256HexSize]);

// sha256_fd_hex reads |fd| from its offset to its end, retrying reads that a
// signal interrupted, and writes the SHA-256 of what it read into |out|. It
// returns 1, or 0 with errno set by the read that failed (0 when libcrypto
// failed); |out| is then the empty string.
int sha256_fd_hex(int fd, char (&out)[kSha256HexSize]);

#endif  // KARNOVELT_OS_DIGEST_H
