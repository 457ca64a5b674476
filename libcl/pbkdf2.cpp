// The SHA256_* calls are deprecated in OpenSSL 3 but still provided; unlike
// the EVP interface they let a hash state be copied as a plain struct, with
// no allocation for each of the hundreds of thousands of rounds.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "pbkdf2.h"

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace libcl {

namespace {

constexpr size_t kBlockLen = SHA256_CBLOCK;

struct Pbkdf2State {
  unsigned char key_block[kBlockLen];
  SHA256_CTX inner_start;  // after the key XOR ipad block
  SHA256_CTX outer_start;  // after the key XOR opad block
  SHA256_CTX work;
  unsigned char inner_digest[SHA256_DIGEST_LENGTH];
  unsigned char round[SHA256_DIGEST_LENGTH];
};

// hmac_finish completes HMAC(key, message) from |state->work|, which holds
// the inner hash with the message already added, into |out|.
void hmac_finish(Pbkdf2State *state, unsigned char *out) {
  SHA256_Final(state->inner_digest, &state->work);
  state->work = state->outer_start;
  SHA256_Update(&state->work, state->inner_digest, sizeof(state->inner_digest));
  SHA256_Final(out, &state->work);
}

}  // namespace

int pbkdf2_hmac_sha256(const unsigned char *password, size_t password_len,
                       const unsigned char *salt, size_t salt_len, uint32_t iterations,
                       unsigned char *out_key) {
  if (iterations == 0) {
    return 0;
  }
  Pbkdf2State state;
  memset(state.key_block, 0, sizeof(state.key_block));
  // A key longer than the block is replaced by its hash.
  if (password_len > kBlockLen) {
    SHA256(password, password_len, state.key_block);
  } else {
    memcpy(state.key_block, password, password_len);
  }
  unsigned char pad[kBlockLen];
  for (size_t i = 0; i < kBlockLen; i++) {
    pad[i] = state.key_block[i] ^ 0x36;
  }
  SHA256_Init(&state.inner_start);
  SHA256_Update(&state.inner_start, pad, sizeof(pad));
  for (size_t i = 0; i < kBlockLen; i++) {
    pad[i] = state.key_block[i] ^ 0x5c;
  }
  SHA256_Init(&state.outer_start);
  SHA256_Update(&state.outer_start, pad, sizeof(pad));

  // U1 = HMAC(password, salt || INT(1)); each later U is the HMAC of the one
  // before; the key is the XOR of them all.
  static const unsigned char kFirstBlockIndex[4] = {0, 0, 0, 1};
  state.work = state.inner_start;
  SHA256_Update(&state.work, salt, salt_len);
  SHA256_Update(&state.work, kFirstBlockIndex, sizeof(kFirstBlockIndex));
  hmac_finish(&state, state.round);
  memcpy(out_key, state.round, kDerivedKeyLen);
  for (uint32_t i = 1; i < iterations; i++) {
    state.work = state.inner_start;
    SHA256_Update(&state.work, state.round, sizeof(state.round));
    hmac_finish(&state, state.round);
    for (size_t j = 0; j < kDerivedKeyLen; j++) {
      out_key[j] ^= state.round[j];
    }
  }
  OPENSSL_cleanse(pad, sizeof(pad));
  OPENSSL_cleanse(&state, sizeof(state));
  return 1;
}

}  // namespace libcl
