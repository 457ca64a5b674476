// SPDX-License-Identifier: Apache-2.0
// The protected key value: a CMS EnvelopedData with one password recipient
// (RFC 3211), PBKDF2-HMAC-SHA-256 for the key-encryption key, AES-256-CBC for
// the key wrap and for the content.
#ifndef KARNOVELT_LIBCL_PASSWORD_ENVELOPE_H
#define KARNOVELT_LIBCL_PASSWORD_ENVELOPE_H

#include <stddef.h>
#include <stdint.h>

#include "bytes.h"
#include "der_reader.h"

namespace libcl {

inline constexpr size_t kSaltLen = 16;
inline constexpr size_t kIvLen = 16;
inline constexpr size_t kWrappedKeyLen = 48;
// No stored iteration count above this is ever derived: a crafted file must
// not make the reader work for hours.
#ifdef LIBCL_FUZZ
inline constexpr uint64_t kMaxIterations = 4096;  // keeps each fuzz input quick
#else
inline constexpr uint64_t kMaxIterations = 10000000;
#endif

// seal_envelope appends to |out| the EnvelopedData that protects |plaintext|
// under the |password_len| bytes of |password| with |iterations| rounds of
// PBKDF2, under the tag [2] in place of its SEQUENCE tag. It returns
// CRYPT_OK; kStatusCrypto when the random generator, the key derivation or a
// cipher fails; kStatusNoMemory. Every secret it made is wiped.
int seal_envelope(const Bytes &plaintext, const char *password, size_t password_len,
                  uint32_t iterations, Bytes *out);

// Envelope holds the parameters and ciphertexts of a stored EnvelopedData.
struct Envelope {
  unsigned char salt[kSaltLen];
  uint32_t iterations = 0;
  unsigned char wrap_iv[kIvLen];
  unsigned char wrapped_key[kWrappedKeyLen];
  unsigned char content_iv[kIvLen];
  Bytes encrypted_content;
};

// parse_envelope consumes a [2] EnvelopedData of exactly the written layout
// from |reader| into |out|. It returns CRYPT_OK; kStatusBadData for any
// other algorithm, size or form, or for an iteration count of 0 or above
// kMaxIterations; kStatusNoMemory when there is no memory for the
// ciphertext.
int parse_envelope(DerReader *reader, Envelope *out);

// open_envelope decrypts |envelope| with the password into |out_plaintext|.
// It returns CRYPT_OK; kStatusWrongKey when the unwrapped content key fails
// its checks; kStatusBadData when the decrypted content's padding is not
// valid; kStatusCrypto when the key derivation or a cipher fails;
// kStatusNoMemory. Every intermediate buffer
// is wiped, and |out_plaintext| too on failure.
int open_envelope(const Envelope &envelope, const char *password, size_t password_len,
                  Bytes *out_plaintext);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_PASSWORD_ENVELOPE_H
