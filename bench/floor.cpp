// SPDX-License-Identifier: Apache-2.0
// The benchmark's floor: the OpenSSL work that a conversion cannot avoid, and
// nothing else. It decodes the PEM key (with the passphrase from a file when
// one is given), exports the eight RSA values into a record of the toolkit's
// layout, reads the PEM chain, matches the first certificate against the key,
// checks every certificate's dates and every link's issuer and signature, and
// encodes the chain as one DER certificate or a certificates-only PKCS#7
// bundle, in two passes. It also draws the 16 random bytes that name the
// conversion's staging directory: the first draw instantiates OpenSSL's
// random generator, which a conversion pays for once, whoever draws first. It
// loads no toolkit and writes no file; it prints the length of the encoding.
//
//   floor KEY_PEM CHAIN_PEM [PASSPHRASE_FILE]
//
// Exit status 0 on success, 2 on any failure.

// The RSA accessors that fill the record are deprecated in OpenSSL 3 but are
// the calls the conversion makes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace {

constexpr long kMaxFileSize = 16777216;
constexpr int kMaxCertificates = 32;
constexpr int kSlotSize = 512;

// The toolkit's RSA key-component record, 4132 bytes.
struct ComponentRecord {
  int32_t is_public_key;
  struct {
    unsigned char magnitude[kSlotSize];
    int32_t bits;
  } pair[8];
};
static_assert(sizeof(ComponentRecord) == 4132);

char passphrase[257];

int pem_password(char *buf, int size, int, void *) {
  size_t len = strlen(passphrase);
  if (size < 0 || len > static_cast<size_t>(size)) {
    return -1;
  }
  // The decoder takes the length returned, not a terminator.
  memcpy(buf, passphrase, len);  // NOLINT(bugprone-not-null-terminated-result)
  return static_cast<int>(len);
}

bool read_passphrase(const char *path) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr) {
    return false;
  }
  size_t n = fread(passphrase, 1, sizeof(passphrase) - 1, file);
  fclose(file);
  while (n > 0 && (passphrase[n - 1] == '\n' || passphrase[n - 1] == '\r')) {
    --n;
  }
  passphrase[n] = '\0';
  return n > 0;
}

FILE *open_regular(const char *path) {
  FILE *file = fopen(path, "rb");
  struct stat status;
  if (file != nullptr && (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode) ||
                          status.st_size > kMaxFileSize)) {
    fclose(file);
    return nullptr;
  }
  return file;
}

bool put(ComponentRecord *record, int index, const BIGNUM *value) {
  if (value == nullptr || BN_is_negative(value) || BN_num_bits(value) < 1 ||
      BN_num_bits(value) > kSlotSize * 8) {
    return false;
  }
  record->pair[index].bits = BN_num_bits(value);
  return BN_bn2bin(value, record->pair[index].magnitude) > 0;
}

EVP_PKEY *read_key(const char *path, bool with_passphrase, ComponentRecord *record) {
  FILE *file = open_regular(path);
  if (file == nullptr) {
    return nullptr;
  }
  EVP_PKEY *key =
      PEM_read_PrivateKey(file, nullptr, with_passphrase ? pem_password : nullptr, nullptr);
  fclose(file);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  const RSA *rsa = EVP_PKEY_get0_RSA(key);
  const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
  if (rsa == nullptr || EVP_PKEY_get_bits(key) < 2048) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
  memset(record, 0, sizeof(*record));
  if (!put(record, 0, n) || !put(record, 1, e) || !put(record, 2, d) || !put(record, 3, p) ||
      !put(record, 4, q) || !put(record, 5, iqmp) || !put(record, 6, dmp1) ||
      !put(record, 7, dmq1)) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

bool check_chain(STACK_OF(X509) * list, EVP_PKEY *key) {
  if (X509_check_private_key(sk_X509_value(list, 0), key) != 1) {
    return false;
  }
  int count = sk_X509_num(list);
  for (int i = 0; i < count; ++i) {
    X509 *cert = sk_X509_value(list, i);
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0 ||
        X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
      return false;
    }
    if (i + 1 < count) {
      X509 *issuer = sk_X509_value(list, i + 1);
      if (X509_check_issued(issuer, cert) != X509_V_OK) {
        return false;
      }
      EVP_PKEY *issuer_key = X509_get_pubkey(issuer);
      int verified = issuer_key != nullptr ? X509_verify(cert, issuer_key) : 0;
      EVP_PKEY_free(issuer_key);
      if (verified != 1) {
        return false;
      }
    }
  }
  return true;
}

// Two passes of the same encoder: the length, then the bytes.
int encode(STACK_OF(X509) * list, PKCS7 **out_bundle, unsigned char **out_der) {
  int count = sk_X509_num(list);
  int length;
  if (count == 1) {
    length = i2d_X509(sk_X509_value(list, 0), nullptr);
  } else {
    PKCS7 *bundle = PKCS7_new();
    *out_bundle = bundle;
    if (bundle == nullptr || !PKCS7_set_type(bundle, NID_pkcs7_signed) ||
        !PKCS7_content_new(bundle, NID_pkcs7_data) || !PKCS7_set_detached(bundle, 1)) {
      return -1;
    }
    for (int i = 0; i < count; ++i) {
      if (!PKCS7_add_certificate(bundle, sk_X509_value(list, i))) {
        return -1;
      }
    }
    length = i2d_PKCS7(bundle, nullptr);
  }
  if (length < 1 || length > kMaxFileSize) {
    return -1;
  }
  unsigned char *der = static_cast<unsigned char *>(OPENSSL_malloc(length));
  if (der == nullptr) {
    return -1;
  }
  *out_der = der;
  unsigned char *cursor = der;
  int second =
      count == 1 ? i2d_X509(sk_X509_value(list, 0), &cursor) : i2d_PKCS7(*out_bundle, &cursor);
  return second == length ? length : -1;
}

int read_and_encode_chain(const char *path, EVP_PKEY *key) {
  STACK_OF(X509) *list = sk_X509_new_null();
  FILE *file = open_regular(path);
  PKCS7 *bundle = nullptr;
  unsigned char *der = nullptr;
  int length = -1;
  bool ok = list != nullptr && file != nullptr;
  while (ok) {
    X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      break;
    }
    if (sk_X509_num(list) == kMaxCertificates || !sk_X509_push(list, cert)) {
      X509_free(cert);
      ok = false;
    }
  }
  if (ok) {
    unsigned long last = ERR_peek_last_error();
    ok = !ferror(file) && (last == 0 || ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
    ERR_clear_error();
  }
  if (ok && sk_X509_num(list) > 0 && check_chain(list, key)) {
    length = encode(list, &bundle, &der);
  }
  if (file != nullptr) {
    fclose(file);
  }
  PKCS7_free(bundle);
  sk_X509_pop_free(list, X509_free);
  OPENSSL_free(der);
  return length;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fputs("usage: floor KEY_PEM CHAIN_PEM [PASSPHRASE_FILE]\n", stderr);
    return 2;
  }
  if (argc == 4 && !read_passphrase(argv[3])) {
    return 2;
  }
  ComponentRecord record;
  EVP_PKEY *key = read_key(argv[1], argc == 4, &record);
  int length = key != nullptr ? read_and_encode_chain(argv[2], key) : -1;
  unsigned char staging_name[16];
  if (length >= 0 && RAND_bytes(staging_name, sizeof(staging_name)) != 1) {
    length = -1;
  }
  OPENSSL_cleanse(&record, sizeof(record));
  OPENSSL_cleanse(passphrase, sizeof(passphrase));
  EVP_PKEY_free(key);
  if (length < 0) {
    fputs("floor: failed\n", stderr);
    return 2;
  }
  printf("%d DER bytes\n", length);
  return 0;
}
