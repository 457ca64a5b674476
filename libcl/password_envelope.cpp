// SPDX-License-Identifier: Apache-2.0
#include "password_envelope.h"

#include <stdint.h>
#include <string.h>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "cryptlib_interface.h"
#include "der_writer.h"
#include "pbkdf2.h"
#include "status.h"

namespace libcl {

namespace {

constexpr size_t kContentKeyLen = 32;
constexpr size_t kBlockLen = 16;

const unsigned char kOidPbkdf2[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                    0xf7, 0x0d, 0x01, 0x05, 0x0c};
const unsigned char kPrfHmacSha256[] = {0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                        0x86, 0xf7, 0x0d, 0x02, 0x09, 0x05, 0x00};
const unsigned char kOidPwriKek[] = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                     0x0d, 0x01, 0x09, 0x10, 0x03, 0x09};
const unsigned char kOidAes256Cbc[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x01, 0x2a};
const unsigned char kOidData[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
const unsigned char kVersion0[] = {0x02, 0x01, 0x00};
const unsigned char kVersion3[] = {0x02, 0x01, 0x03};

// Secrets of one seal or open, wiped together whatever the outcome.
struct Secrets {
  Secrets() = default;
  Secrets(const Secrets &) = delete;
  Secrets &operator=(const Secrets &) = delete;
  ~Secrets() { OPENSSL_cleanse(this, sizeof(*this)); }

  unsigned char kek[32];
  unsigned char content_key[kContentKeyLen];
  unsigned char block[kWrappedKeyLen];
  unsigned char scratch[kWrappedKeyLen];
};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One AES-256-CBC pass: its direction, key, IV and whether it pads.
struct CbcPass {
  bool encrypt;
  const unsigned char *key;
  const unsigned char *iv;
  bool padding;
};

// aes_cbc runs |pass| over |in| into |out|, which has room for |in_len| plus
// a block. It returns the output length, or -1 when the cipher fails (a bad
// padding included).
long aes_cbc(const CbcPass &pass, const unsigned char *in, size_t in_len, unsigned char *out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  int out_len = 0;
  int final_len = 0;
  if (ctx == nullptr || in_len > INT32_MAX - kBlockLen ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, pass.key, pass.iv,
                        pass.encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), pass.padding ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &out_len, in, static_cast<int>(in_len)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + out_len, &final_len) != 1) {
    return -1;
  }
  return static_cast<long>(out_len) + final_len;
}

int derive_kek(const char *password, size_t password_len, const unsigned char *salt,
               uint32_t iterations, unsigned char *out_kek) {
  if (password_len > INT32_MAX || iterations == 0 || iterations > kMaxIterations) {
    return 0;
  }
  return pbkdf2_hmac_sha256(reinterpret_cast<const unsigned char *>(password), password_len, salt,
                            kSaltLen, iterations, out_kek);
}

// wrap_content_key fills |out| with the RFC 3211 wrap of the content key:
// length, check bytes, key and random padding, encrypted twice in CBC mode,
// the second pass taking the last block of the first as its IV.
int wrap_content_key(Secrets *secrets, const unsigned char *wrap_iv, unsigned char *out) {
  unsigned char *block = secrets->block;
  block[0] = kContentKeyLen;
  for (size_t i = 0; i < 3; i++) {
    block[1 + i] = static_cast<unsigned char>(~secrets->content_key[i]);
  }
  memcpy(block + 4, secrets->content_key, kContentKeyLen);
  size_t used = 4 + kContentKeyLen;
  if (RAND_bytes(block + used, static_cast<int>(kWrappedKeyLen - used)) != 1) {
    return 0;
  }
  unsigned char *first_pass = secrets->scratch;
  if (aes_cbc({true, secrets->kek, wrap_iv, false}, block, kWrappedKeyLen, first_pass) !=
          static_cast<long>(kWrappedKeyLen) ||
      aes_cbc({true, secrets->kek, first_pass + kWrappedKeyLen - kBlockLen, false}, first_pass,
              kWrappedKeyLen, out) != static_cast<long>(kWrappedKeyLen)) {
    return 0;
  }
  return 1;
}

// unwrap_content_key undoes wrap_content_key into secrets->content_key. It
// returns CRYPT_OK when the length byte and the check bytes are right,
// kStatusWrongKey when they are not, and kStatusCrypto when the cipher fails.
int unwrap_content_key(Secrets *secrets, const unsigned char *wrap_iv,
                       const unsigned char *wrapped) {
  unsigned char *inner = secrets->scratch;
  const unsigned char *last = wrapped + kWrappedKeyLen - kBlockLen;
  // The last block, decrypted with the one before it as IV, is the IV that
  // removes the second pass from the blocks before it.
  if (aes_cbc({false, secrets->kek, last - kBlockLen, false}, last, kBlockLen,
              inner + kWrappedKeyLen - kBlockLen) != static_cast<long>(kBlockLen) ||
      aes_cbc({false, secrets->kek, inner + kWrappedKeyLen - kBlockLen, false}, wrapped,
              kWrappedKeyLen - kBlockLen, inner) != static_cast<long>(kWrappedKeyLen - kBlockLen) ||
      aes_cbc({false, secrets->kek, wrap_iv, false}, inner, kWrappedKeyLen, secrets->block) !=
          static_cast<long>(kWrappedKeyLen)) {
    return kStatusCrypto;
  }
  const unsigned char *block = secrets->block;
  unsigned char check = static_cast<unsigned char>(block[0] ^ kContentKeyLen);
  for (size_t i = 0; i < 3; i++) {
    check |= static_cast<unsigned char>(block[1 + i] ^ static_cast<unsigned char>(~block[4 + i]));
  }
  if (check != 0) {
    return kStatusWrongKey;
  }
  memcpy(secrets->content_key, block + 4, kContentKeyLen);
  return CRYPT_OK;
}

// unpadded_len checks the padding at the end of the |len| decrypted bytes at
// |plaintext|, a whole number of blocks: 1 to 16 bytes that each hold their
// count. It returns the length without the padding, or -1 when the padding is
// not valid. The cipher runs without padding on decryption, so that a bad
// padding is told apart from a failing cipher.
long unpadded_len(const unsigned char *plaintext, size_t len) {
  unsigned char count = plaintext[len - 1];
  unsigned char bad = count == 0 || count > kBlockLen ? 1 : 0;
  for (size_t i = 0; i < kBlockLen; i++) {
    if (i < count && plaintext[len - 1 - i] != count) {
      bad = 1;
    }
  }
  return bad != 0 ? -1 : static_cast<long>(len - count);
}

void append_aes_identifier(Bytes *out, const unsigned char *iv) {
  Bytes contents;
  der_append(&contents, kOidAes256Cbc, sizeof(kOidAes256Cbc));
  der_append_tlv(&contents, kTagOctetString, iv, kIvLen);
  der_append_tlv(out, kTagSequence, contents);
}

bool read_aes_identifier(DerReader *reader, unsigned char *out_iv) {
  DerReader identifier;
  DerReader iv;
  if (!reader->read(kTagSequence, &identifier) ||
      !identifier.expect(kOidAes256Cbc, sizeof(kOidAes256Cbc)) ||
      !identifier.read(kTagOctetString, &iv) || iv.size() != kIvLen || !identifier.empty()) {
    return false;
  }
  memcpy(out_iv, iv.data(), kIvLen);
  return true;
}

void append_recipient(Bytes *out, const unsigned char *salt, uint32_t iterations,
                      const unsigned char *wrap_iv, const unsigned char *wrapped_key) {
  Bytes params;
  der_append_tlv(&params, kTagOctetString, salt, kSaltLen);
  der_append_small_integer(&params, iterations);
  der_append(&params, kPrfHmacSha256, sizeof(kPrfHmacSha256));
  Bytes kdf;
  der_append(&kdf, kOidPbkdf2, sizeof(kOidPbkdf2));
  der_append_tlv(&kdf, kTagSequence, params);
  Bytes kek_algorithm;
  der_append(&kek_algorithm, kOidPwriKek, sizeof(kOidPwriKek));
  append_aes_identifier(&kek_algorithm, wrap_iv);

  Bytes pwri;
  der_append(&pwri, kVersion0, sizeof(kVersion0));
  der_append_tlv(&pwri, kTagContextConstructed + 0, kdf);
  der_append_tlv(&pwri, kTagSequence, kek_algorithm);
  der_append_tlv(&pwri, kTagOctetString, wrapped_key, kWrappedKeyLen);
  Bytes recipient;
  der_append_tlv(&recipient, kTagContextConstructed + 3, pwri);
  der_append_tlv(out, kTagSet, recipient);
}

bool read_recipient(DerReader *reader, Envelope *out) {
  DerReader set;
  DerReader pwri;
  DerReader kdf;
  DerReader params;
  DerReader salt;
  DerReader kek_algorithm;
  DerReader wrapped;
  uint64_t iterations = 0;
  if (!reader->read(kTagSet, &set) || !set.read(kTagContextConstructed + 3, &pwri) ||
      !set.empty() || !pwri.expect(kVersion0, sizeof(kVersion0)) ||
      !pwri.read(kTagContextConstructed + 0, &kdf) || !kdf.expect(kOidPbkdf2, sizeof(kOidPbkdf2)) ||
      !kdf.read(kTagSequence, &params) || !kdf.empty() || !params.read(kTagOctetString, &salt) ||
      salt.size() != kSaltLen || !params.read_small_integer(kMaxIterations, &iterations) ||
      iterations == 0 || !params.expect(kPrfHmacSha256, sizeof(kPrfHmacSha256)) ||
      !params.empty() || !pwri.read(kTagSequence, &kek_algorithm) ||
      !kek_algorithm.expect(kOidPwriKek, sizeof(kOidPwriKek)) ||
      !read_aes_identifier(&kek_algorithm, out->wrap_iv) || !kek_algorithm.empty() ||
      !pwri.read(kTagOctetString, &wrapped) || wrapped.size() != kWrappedKeyLen || !pwri.empty()) {
    return false;
  }
  memcpy(out->salt, salt.data(), kSaltLen);
  out->iterations = static_cast<uint32_t>(iterations);
  memcpy(out->wrapped_key, wrapped.data(), kWrappedKeyLen);
  return true;
}

}  // namespace

int seal_envelope(const Bytes &plaintext, const char *password, size_t password_len,
                  uint32_t iterations, Bytes *out) {
  Secrets secrets;
  unsigned char salt[kSaltLen];
  unsigned char wrap_iv[kIvLen];
  unsigned char content_iv[kIvLen];
  unsigned char wrapped_key[kWrappedKeyLen];
  if (RAND_bytes(salt, sizeof(salt)) != 1 ||
      RAND_bytes(secrets.content_key, sizeof(secrets.content_key)) != 1 ||
      RAND_bytes(wrap_iv, sizeof(wrap_iv)) != 1 ||
      RAND_bytes(content_iv, sizeof(content_iv)) != 1 ||
      derive_kek(password, password_len, salt, iterations, secrets.kek) != 1 ||
      wrap_content_key(&secrets, wrap_iv, wrapped_key) != 1) {
    return kStatusCrypto;
  }
  Bytes ciphertext;
  if (!ciphertext.resize(plaintext.size() + kBlockLen)) {
    return kStatusNoMemory;
  }
  long ciphertext_len = aes_cbc({true, secrets.content_key, content_iv, true}, plaintext.data(),
                                plaintext.size(), ciphertext.data());
  if (ciphertext_len < 0) {
    return kStatusCrypto;
  }
  ciphertext.resize(static_cast<size_t>(ciphertext_len));

  Bytes content_info;
  der_append(&content_info, kOidData, sizeof(kOidData));
  append_aes_identifier(&content_info, content_iv);
  der_append_tlv(&content_info, kTagContextPrimitive + 0, ciphertext);
  Bytes enveloped;
  der_append(&enveloped, kVersion3, sizeof(kVersion3));
  append_recipient(&enveloped, salt, iterations, wrap_iv, wrapped_key);
  der_append_tlv(&enveloped, kTagSequence, content_info);
  der_append_tlv(out, kTagContextConstructed + 2, enveloped);
  if (!out->ok()) {
    return kStatusNoMemory;
  }
  return CRYPT_OK;
}

int parse_envelope(DerReader *reader, Envelope *out) {
  DerReader enveloped;
  DerReader content_info;
  DerReader ciphertext;
  if (!reader->read(kTagContextConstructed + 2, &enveloped) ||
      !enveloped.expect(kVersion3, sizeof(kVersion3)) || !read_recipient(&enveloped, out) ||
      !enveloped.read(kTagSequence, &content_info) || !enveloped.empty() ||
      !content_info.expect(kOidData, sizeof(kOidData)) ||
      !read_aes_identifier(&content_info, out->content_iv) ||
      !content_info.read(kTagContextPrimitive + 0, &ciphertext) || !content_info.empty() ||
      ciphertext.empty() || ciphertext.size() % kBlockLen != 0) {
    return kStatusBadData;
  }
  if (!out->encrypted_content.assign(ciphertext.data(), ciphertext.size())) {
    return kStatusNoMemory;
  }
  return CRYPT_OK;
}

int open_envelope(const Envelope &envelope, const char *password, size_t password_len,
                  Bytes *out_plaintext) {
  Secrets secrets;
  if (derive_kek(password, password_len, envelope.salt, envelope.iterations, secrets.kek) != 1) {
    return kStatusCrypto;
  }
  int status = unwrap_content_key(&secrets, envelope.wrap_iv, envelope.wrapped_key);
  if (status != CRYPT_OK) {
    return status;
  }
  out_plaintext->clear();
  size_t ciphertext_len = envelope.encrypted_content.size();
  if (!out_plaintext->resize(ciphertext_len + kBlockLen)) {
    return kStatusNoMemory;
  }
  long decrypted_len =
      aes_cbc({false, secrets.content_key, envelope.content_iv, false},
              envelope.encrypted_content.data(), ciphertext_len, out_plaintext->data());
  if (decrypted_len != static_cast<long>(ciphertext_len)) {
    wipe(out_plaintext);
    return kStatusCrypto;
  }
  long plaintext_len = unpadded_len(out_plaintext->data(), ciphertext_len);
  if (plaintext_len < 0) {
    wipe(out_plaintext);
    return kStatusBadData;
  }
  out_plaintext->resize(static_cast<size_t>(plaintext_len));
  return CRYPT_OK;
}

}  // namespace libcl
