// SPDX-License-Identifier: Apache-2.0
// Private key intake: decodes the PEM key and exports its eight RSA values
// into the key-component record.
#ifndef KARNOVELT_PEM_PRIVATE_KEY_H
#define KARNOVELT_PEM_PRIVATE_KEY_H

#include <stdint.h>
#include <stdio.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "karnovelt.h"

// put_component writes |value| into one pair of the key-component record: its
// big-endian magnitude from the first byte of |slot| (512 bytes) and its bit
// count into |*bit_length|. It returns 1 on success and 0 when |value| is
// null, negative, zero or longer than 4096 bits.
int put_component(unsigned char *slot, int32_t *bit_length, const BIGNUM *value);

// decode_key_file opens the key file at |key_path| and decodes the PEM
// private key in it, of any type, offering |passphrase| (the bytes of a
// filled SecretBuffer, or null) through pem_password. It returns the key,
// which the caller owns, or null on failure. A file refused by its status (not
// a regular file of at most 16 MiB) is left open and its descriptor put in
// |*out_unclosed_fd|, for the caller to close after reporting the failure.
// Nothing is opened when the stack's limit leaves too little room below. The
// file is closed before the result is looked at, and the buffers that held
// the key text or the passphrase are wiped on every path.
EVP_PKEY *decode_key_file(const char *key_path, const unsigned char *passphrase,
                          int *out_unclosed_fd);

// read_private_key decodes the PEM private key at |key_path|, with
// |passphrase| (the bytes of a filled SecretBuffer, or null) offered through
// pem_password, and fills |*out_record| with its components. It returns 1 on
// success and 0 on failure. |*out_key| receives the decoded key as soon as
// there is one, success or not; the caller owns and frees it. When the open
// key file is refused by its status, its descriptor is handed back in
// |*out_unclosed_fd| so that the caller closes it after reporting the
// failure; otherwise that is left unchanged.
int read_private_key(const char *key_path, const unsigned char *passphrase, EVP_PKEY **out_key,
                     CRYPT_PKCINFO_RSA *out_record, int *out_unclosed_fd);

#endif  // KARNOVELT_PEM_PRIVATE_KEY_H
