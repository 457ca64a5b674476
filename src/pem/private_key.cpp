// SPDX-License-Identifier: Apache-2.0
// The RSA accessors that the export reads through (EVP_PKEY_get0_RSA and the
// RSA_get0_* family) are deprecated in OpenSSL 3 but still provided; they are
// the only calls that hand out the two primes and the CRT values as the
// decoder found them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "pem/private_key.h"

#include <string.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "input/input_file.h"
#include "input/secret_file.h"
#include "os/process.h"

namespace {

constexpr int kMaxComponentBits = 4096;
constexpr int kMinModulusBits = 2048;

// The dead frames wiped after decoding: deeper than OpenSSL's decoder goes,
// as far as the stack's limit lets the wipe reach.
constexpr size_t kScrubBytes = 65536;
// What the wipe leaves at the bottom of the limit, for the frames below it.
constexpr size_t kStackMargin = 2048;
// The least room below the key phase in which the rest of a run fits: the
// decoder, the wipe and everything after them need about 6 KiB there. A run
// with less fails before it decodes anything.
constexpr size_t kLeastStackRoom = 16384;

// scrub_stack wipes |bytes| of the stack below its caller. OpenSSL's decoder
// takes the passphrase into stack buffers of its own (1024 bytes, through its
// UI layer) and leaves copies there when it returns; this clears the dead
// frames it used. The frame is sized at run time so that the wipe stays
// within the stack's limit.
__attribute__((noinline)) void scrub_stack(size_t bytes) {
  void *dead_frames = __builtin_alloca(bytes);
  OPENSSL_cleanse(dead_frames, bytes);
}

// scrub_size returns how much of the stack below the caller scrub_stack may
// wipe, given |room| to the limit.
size_t scrub_size(size_t room) {
  size_t reach = room - kStackMargin;
  return reach < kScrubBytes ? reach : kScrubBytes;
}

}  // namespace

EVP_PKEY *decode_key_file(const char *key_path, const unsigned char *passphrase,
                          int *out_unclosed_fd) {
  // The decoder and the wipe after it must fit below this frame.
  size_t room = 0;
  if (stack_room(&room) != 1 || room < kLeastStackRoom) {
    return nullptr;
  }
  int fd = open_input(key_path);
  if (fd < 0) {
    return nullptr;
  }
  // The tests apply to the open file, so the file tested is the file decoded.
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxInputFileSize) {
    // Closed by the caller, after it has reported the failure.
    *out_unclosed_fd = fd;
    return nullptr;
  }
  // The stream reads through a buffer of ours, wiped after the close, so that
  // no copy of the key text stays behind in freed memory.
  unsigned char stream_buffer[4096];
  FILE *key_file = input_stream(fd, stream_buffer, sizeof(stream_buffer));
  if (key_file == nullptr) {
    return nullptr;
  }
  // The callback only reads the passphrase; OpenSSL's user pointer is not const.
  EVP_PKEY *key =
      PEM_read_PrivateKey(key_file, nullptr, pem_password, const_cast<unsigned char *>(passphrase));
  // The outcome of closing a stream that has been read is of no interest.
  (void)fclose(key_file);
  OPENSSL_cleanse(stream_buffer, sizeof(stream_buffer));
  scrub_stack(scrub_size(room));
  return key;
}

namespace {

// accepted_rsa returns the RSA key inside |key|, borrowed from it, when
// |key| is a plain RSA key of at least 2048 bits and two primes, and null
// otherwise.
const RSA *accepted_rsa(const EVP_PKEY *key) {
  // RSA-PSS keys have a base id of their own and are refused here too.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return nullptr;
  }
  const RSA *rsa = EVP_PKEY_get0_RSA(key);
  if (rsa == nullptr) {
    return nullptr;
  }
  // Only the floor is tested here: the ceiling is the component limit that
  // put_component applies to the modulus.
  if (EVP_PKEY_get_bits(key) < kMinModulusBits) {
    return nullptr;
  }
  // The record holds two primes. A key of more primes would be exported as
  // components that do not belong together (its modulus is not p times q),
  // so it is refused rather than written.
  if (RSA_get_multi_prime_extra_count(rsa) != 0) {
    return nullptr;
  }
  return rsa;
}

// export_components clears |*out_record| and writes the eight values of
// |rsa| into it. It returns 1 on success and 0 when put_component refuses a
// value; the record may then hold the values written before.
int export_components(const RSA *rsa, CRYPT_PKCINFO_RSA *out_record) {
  const BIGNUM *n = nullptr;
  const BIGNUM *e = nullptr;
  const BIGNUM *d = nullptr;
  const BIGNUM *p = nullptr;
  const BIGNUM *q = nullptr;
  const BIGNUM *d_mod_p1 = nullptr;
  const BIGNUM *d_mod_q1 = nullptr;
  const BIGNUM *q_inv_mod_p = nullptr;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &d_mod_p1, &d_mod_q1, &q_inv_mod_p);

  memset(out_record, 0, sizeof(*out_record));
  // Record order, which puts the coefficient before the two CRT exponents.
  if (put_component(out_record->n, &out_record->nLen, n) != 1 ||
      put_component(out_record->e, &out_record->eLen, e) != 1 ||
      put_component(out_record->d, &out_record->dLen, d) != 1 ||
      put_component(out_record->p, &out_record->pLen, p) != 1 ||
      put_component(out_record->q, &out_record->qLen, q) != 1 ||
      put_component(out_record->u, &out_record->uLen, q_inv_mod_p) != 1 ||
      put_component(out_record->e1, &out_record->e1Len, d_mod_p1) != 1 ||
      put_component(out_record->e2, &out_record->e2Len, d_mod_q1) != 1) {
    return 0;
  }
  return 1;
}

}  // namespace

int put_component(unsigned char *slot, int32_t *bit_length, const BIGNUM *value) {
  if (value == nullptr) {
    return 0;
  }
  if (BN_is_negative(value) != 0) {
    return 0;
  }
  int bits = BN_num_bits(value);
  if (bits > kMaxComponentBits) {
    return 0;
  }
  *bit_length = bits;
  // A zero value writes no byte and is refused here, with its length already
  // set to 0.
  if (BN_bn2bin(value, slot) < 1) {
    return 0;
  }
  return 1;
}

int read_private_key(const char *key_path, const unsigned char *passphrase, EVP_PKEY **out_key,
                     CRYPT_PKCINFO_RSA *out_record, int *out_unclosed_fd) {
  EVP_PKEY *key = decode_key_file(key_path, passphrase, out_unclosed_fd);
  if (key == nullptr) {
    return 0;
  }
  *out_key = key;
  const RSA *rsa = accepted_rsa(key);
  if (rsa == nullptr) {
    return 0;
  }
  return export_components(rsa, out_record);
}
