// SPDX-License-Identifier: Apache-2.0
// The SHA256_* calls are deprecated in OpenSSL 3 but still provided. Unlike
// the EVP interface they expose the compression function itself
// (SHA256_Transform) and a hash state that is a plain struct, so that each
// round of the derivation is two compressions of blocks whose padding was
// laid out once, from two copied 32-byte states, with no allocation and no
// per-round bookkeeping.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "pbkdf2.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace libcl {

namespace {

constexpr size_t kBlockLen = SHA256_CBLOCK;
constexpr size_t kDigestLen = SHA256_DIGEST_LENGTH;
constexpr size_t kStateWords = 8;

struct Pbkdf2State {
  unsigned char key_block[kBlockLen];
  SHA256_CTX inner_start;  // after the key XOR ipad block
  SHA256_CTX outer_start;  // after the key XOR opad block
  SHA256_CTX work;
  // The last block of the inner hash of a round: the previous U, then the
  // padding of a 96-byte message (the pad block and one digest).
  unsigned char inner_block[kBlockLen];
  // The last block of the outer hash: the inner digest, then the same padding.
  unsigned char outer_block[kBlockLen];
};

// pad_after_digest lays out the SHA-256 padding of a 96-byte message in
// |block| after its first 32 bytes: the 0x80 marker, zeros, and the length
// in bits (768) as a 64-bit big-endian number.
void pad_after_digest(unsigned char *block) {
  memset(block + kDigestLen, 0, kBlockLen - kDigestLen);
  block[kDigestLen] = 0x80;
  constexpr unsigned kMessageBits = (kBlockLen + kDigestLen) * 8;
  block[kBlockLen - 2] = static_cast<unsigned char>(kMessageBits >> 8);
  block[kBlockLen - 1] = static_cast<unsigned char>(kMessageBits & 0xff);
}

// store_digest writes the eight state words of |work| to |out| big-endian.
// The next compression reads |out| in 16-byte loads, which stall when they
// straddle narrower stores; so on x86-64 the words are swapped in SSE2
// registers and stored 16 bytes at a time.
inline void store_digest(const SHA256_CTX &work, unsigned char *out) {
#if defined(__SSE2__)
  static_assert(sizeof(work.h) == kStateWords * 4 && sizeof(SHA_LONG) == 4);
  for (size_t half = 0; half < 2; half++) {
    __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i *>(work.h) + half);
    // Swap the bytes of each 16-bit lane, then the 16-bit halves of each word.
    words = _mm_or_si128(_mm_slli_epi16(words, 8), _mm_srli_epi16(words, 8));
    words = _mm_shufflelo_epi16(words, _MM_SHUFFLE(2, 3, 0, 1));
    words = _mm_shufflehi_epi16(words, _MM_SHUFFLE(2, 3, 0, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out) + half, words);
  }
#else
  for (size_t i = 0; i < kStateWords; i++) {
    SHA_LONG word = work.h[i];
    out[4 * i] = static_cast<unsigned char>(word >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(word >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(word >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(word);
  }
#endif
}

// compress runs one compression of |block| from the state |start| and
// writes the resulting digest, big-endian, to |out|.
inline void compress(SHA256_CTX *work, const SHA256_CTX &start, const unsigned char *block,
                     unsigned char *out) {
  memcpy(work->h, start.h, sizeof(work->h));
  SHA256_Transform(work, block);
  store_digest(*work, out);
}

// start_pads hashes the key block XOR ipad and XOR opad into the two start
// states. It returns 1, or 0 when a hash call fails.
int start_pads(Pbkdf2State *state) {
  unsigned char pad[kBlockLen];
  for (size_t i = 0; i < kBlockLen; i++) {
    pad[i] = state->key_block[i] ^ 0x36;
  }
  int ok = SHA256_Init(&state->inner_start) == 1 &&
           SHA256_Update(&state->inner_start, pad, sizeof(pad)) == 1;
  for (size_t i = 0; i < kBlockLen; i++) {
    pad[i] = state->key_block[i] ^ 0x5c;
  }
  ok = ok && SHA256_Init(&state->outer_start) == 1 &&
       SHA256_Update(&state->outer_start, pad, sizeof(pad)) == 1;
  OPENSSL_cleanse(pad, sizeof(pad));
  return ok ? 1 : 0;
}

// first_round computes U1 = HMAC(password, salt || INT(1)) into the start of
// |state->inner_block| through the ordinary hash calls, since the salt has
// any length. It returns 1, or 0 when a hash call fails.
int first_round(Pbkdf2State *state, const unsigned char *salt, size_t salt_len) {
  static const unsigned char kFirstBlockIndex[4] = {0, 0, 0, 1};
  state->work = state->inner_start;
  if (SHA256_Update(&state->work, salt, salt_len) != 1 ||
      SHA256_Update(&state->work, kFirstBlockIndex, sizeof(kFirstBlockIndex)) != 1 ||
      SHA256_Final(state->outer_block, &state->work) != 1) {
    return 0;
  }
  state->work = state->outer_start;
  if (SHA256_Update(&state->work, state->outer_block, kDigestLen) != 1 ||
      SHA256_Final(state->inner_block, &state->work) != 1) {
    return 0;
  }
  return 1;
}

// load_key puts the HMAC key made from |password| into |state->key_block|,
// zero-padded to the block. It returns 1, or 0 when the digest fails.
int load_key(Pbkdf2State *state, const unsigned char *password, size_t password_len) {
  memset(state->key_block, 0, sizeof(state->key_block));
  // A key longer than the block is replaced by its hash.
  if (password_len > kBlockLen) {
    return SHA256_Init(&state->work) == 1 &&
                   SHA256_Update(&state->work, password, password_len) == 1 &&
                   SHA256_Final(state->key_block, &state->work) == 1
               ? 1
               : 0;
  }
  memcpy(state->key_block, password, password_len);
  return 1;
}

// derive writes the first block of PBKDF2 output for the key loaded in
// |state|, |salt| and |iterations| rounds into |out_key|. It returns 1, or 0
// when a digest fails.
int derive(Pbkdf2State *state, const unsigned char *salt, size_t salt_len, uint32_t iterations,
           unsigned char *out_key) {
  if (start_pads(state) != 1 || first_round(state, salt, salt_len) != 1) {
    return 0;
  }
  // Each later U is the HMAC of the one before; the key is the XOR of them
  // all. U stays at the start of the inner block, the inner digest at the
  // start of the outer block, each followed by its fixed padding.
  pad_after_digest(state->inner_block);
  pad_after_digest(state->outer_block);
  memcpy(out_key, state->inner_block, kDerivedKeyLen);
  for (uint32_t i = 1; i < iterations; i++) {
    compress(&state->work, state->inner_start, state->inner_block, state->outer_block);
    compress(&state->work, state->outer_start, state->outer_block, state->inner_block);
    for (size_t j = 0; j < kDerivedKeyLen; j++) {
      out_key[j] ^= state->inner_block[j];
    }
  }
  return 1;
}

}  // namespace

int pbkdf2_hmac_sha256(const unsigned char *password, size_t password_len,
                       const unsigned char *salt, size_t salt_len, uint32_t iterations,
                       unsigned char *out_key) {
  if (iterations == 0) {
    return 0;
  }
  Pbkdf2State state;
  int ok = load_key(&state, password, password_len) == 1
               ? derive(&state, salt, salt_len, iterations, out_key)
               : 0;
  OPENSSL_cleanse(&state, sizeof(state));
  if (ok != 1) {
    OPENSSL_cleanse(out_key, kDerivedKeyLen);
  }
  return ok;
}

}  // namespace libcl
