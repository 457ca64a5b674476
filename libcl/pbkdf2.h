// SPDX-License-Identifier: Apache-2.0
// PBKDF2-HMAC-SHA-256 for the key-encryption key.
#ifndef KARNOVELT_LIBCL_PBKDF2_H
#define KARNOVELT_LIBCL_PBKDF2_H

#include <stddef.h>
#include <stdint.h>

namespace libcl {

inline constexpr size_t kDerivedKeyLen = 32;

// pbkdf2_hmac_sha256 derives the first 32-byte block of PBKDF2 with
// HMAC-SHA-256 (RFC 8018) from the |password_len| bytes of |password| and
// |salt| with |iterations| rounds (at least 1) into |out_key|. The two HMAC
// pad states are hashed once, and each round runs the compression function
// twice from copies of them on blocks whose padding is laid out once. It
// returns 1, or 0 for zero rounds or when a hash call fails, with |out_key|
// wiped. Every intermediate is wiped.
int pbkdf2_hmac_sha256(const unsigned char *password, size_t password_len,
                       const unsigned char *salt, size_t salt_len, uint32_t iterations,
                       unsigned char *out_key);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_PBKDF2_H
