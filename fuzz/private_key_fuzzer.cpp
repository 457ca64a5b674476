// SPDX-License-Identifier: Apache-2.0
// read_private_key on arbitrary key files: an accepted key is RSA of 2048 to
// 4096 bits whose record holds exactly its modulus; nothing leaks or crashes.
#include <string.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "fuzz_input.h"
#include "pem/private_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzFile file(data, size);
  SecretBuffer passphrase;
  memset(passphrase.bytes, 0, sizeof(passphrase.bytes));
  memcpy(passphrase.bytes, "fuzz", 4);
  EVP_PKEY *key = nullptr;
  CRYPT_PKCINFO_RSA record;
  int unclosed = -1;
  int accepted = read_private_key(file.path(), passphrase.bytes, &key, &record, &unclosed);
  if (accepted == 1) {
    BIGNUM *n = nullptr;
    if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
      abort();
    }
    unsigned char modulus[512];
    int len = BN_bn2bin(n, modulus);
    if (record.nLen != BN_num_bits(n) || record.nLen < 2048 || record.nLen > 4096 ||
        memcmp(record.n, modulus, static_cast<size_t>(len)) != 0 || record.isPublicKey != 0) {
      abort();
    }
    BN_free(n);
  }
  if (unclosed >= 0) {
    close(unclosed);
  }
  EVP_PKEY_free(key);
  return 0;
}
