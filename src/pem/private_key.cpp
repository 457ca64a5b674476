#include "pem/private_key.h"

// Not built yet: every run that reaches the key is refused.
int put_component(unsigned char *, int32_t *, const BIGNUM *) { return 0; }

int read_private_key(const char *, const unsigned char *, EVP_PKEY **, CRYPT_PKCINFO_RSA *,
                     FILE **) {
  return 0;
}
