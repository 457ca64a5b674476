// SPDX-License-Identifier: Apache-2.0
// The RSA key-component record: its consistency check and its conversions
// to and from the DER forms that the keyset file holds.
#ifndef KARNOVELT_LIBCL_RSA_KEY_H
#define KARNOVELT_LIBCL_RSA_KEY_H

#include <stddef.h>

#include "bytes.h"
#include "cryptlib_interface.h"

namespace libcl {

inline constexpr int kMinModulusBits = 2048;
inline constexpr int kMaxModulusBits = 4096;

// check_rsa_record returns CRYPT_OK when |record| is a private key of 2048 to
// 4096 bits in which every slot holds its value in minimal form with its bit
// length in the length field and zeros after it, n = p*q, d*e = 1 modulo
// p-1 and q-1, u*q = 1 mod p, e1 = d mod (p-1) and e2 = d mod (q-1);
// kStatusBadData when it is not; kStatusNoMemory when the check could not be
// made.
int check_rsa_record(const CRYPT_PKCINFO_RSA &record);

// rsa_public_key_der appends the DER RSAPublicKey {n, e} of |record| to |out|.
// Check out->ok() after it.
void rsa_public_key_der(const CRYPT_PKCINFO_RSA &record, Bytes *out);

// rsa_private_key_object_der appends the DER RSAPrivateKeyObject of |record|:
// its eight values as [0] to [7] IMPLICIT INTEGERs, in PKCS#1 order. Check
// out->ok() after it.
void rsa_private_key_object_der(const CRYPT_PKCINFO_RSA &record, Bytes *out);

// rsa_record_from_der fills |out_record| from the DER RSAPrivateKeyObject in
// |der|. It returns 1 when all eight values are present, positive and fit
// their slots, with nothing after them; the record is not checked otherwise.
// On failure |out_record| is wiped.
int rsa_record_from_der(const unsigned char *der, size_t der_len, CRYPT_PKCINFO_RSA *out_record);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_RSA_KEY_H
