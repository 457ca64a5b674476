// SPDX-License-Identifier: Apache-2.0
// keyset_seed DIR: writes a valid keyset (label "fuzz", password "fuzz") and a
// few damaged copies into DIR, as seeds for the keyset reader.
#include <stdio.h>
#include <string.h>

#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cryptlib_interface.h"
#include "fuzz_input.h"
#include "pem/private_key.h"

namespace {

bool write_seed(const std::string &path, const std::string &bytes) {
  FILE *out = fopen(path.c_str(), "wb");
  bool ok = out != nullptr && fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return out != nullptr && fclose(out) == 0 && ok;
}

// self_signed returns a certificate for |key|, signed by itself.
X509 *self_signed(EVP_PKEY *key) {
  X509 *cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

// export_key puts |key| through the converter's own export into |*record|;
// |*decoded| is the key read back, for the caller to free.
bool export_key(EVP_PKEY *key, EVP_PKEY **decoded, CRYPT_PKCINFO_RSA *record) {
  BIO *pem = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr);
  char *pem_data = nullptr;
  long pem_len = BIO_get_mem_data(pem, &pem_data);
  FuzzFile key_file(reinterpret_cast<const uint8_t *>(pem_data), static_cast<size_t>(pem_len));
  int unclosed = -1;
  bool ok = read_private_key(key_file.path(), nullptr, decoded, record, &unclosed) == 1;
  BIO_free(pem);
  return ok;
}

// write_keyset writes the keyset of |record| and the certificate |der| to |path|.
bool write_keyset(const std::string &path, const CRYPT_PKCINFO_RSA &record,
                  const unsigned char *der, int der_len) {
  CRYPT_CONTEXT context = CRYPT_UNUSED;
  CRYPT_CERTIFICATE certificate = CRYPT_UNUSED;
  CRYPT_KEYSET keyset = CRYPT_UNUSED;
  if (cryptInit() != CRYPT_OK ||
      cryptCreateContext(&context, CRYPT_UNUSED, CRYPT_ALGO_RSA) != CRYPT_OK ||
      cryptSetAttributeString(context, CRYPT_CTXINFO_LABEL, "fuzz", 4) != CRYPT_OK ||
      cryptSetAttributeString(context, CRYPT_CTXINFO_KEY_COMPONENTS, &record, sizeof(record)) !=
          CRYPT_OK ||
      cryptImportCert(der, der_len, CRYPT_UNUSED, &certificate) != CRYPT_OK ||
      cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(),
                      CRYPT_KEYOPT_CREATE) != CRYPT_OK ||
      cryptAddPrivateKey(keyset, context, "fuzz") != CRYPT_OK ||
      cryptAddPublicKey(keyset, certificate) != CRYPT_OK || cryptKeysetClose(keyset) != CRYPT_OK) {
    return false;
  }
  cryptDestroyCert(certificate);
  cryptDestroyContext(context);
  cryptEnd();
  return true;
}

std::string read_whole(const std::string &path) {
  FILE *in = fopen(path.c_str(), "rb");
  std::string bytes;
  char chunk[4096];
  for (size_t n; in != nullptr && (n = fread(chunk, 1, sizeof(chunk), in)) > 0;) {
    bytes.append(chunk, n);
  }
  if (in != nullptr) {
    fclose(in);
  }
  return bytes;
}

// write_damaged writes the damaged copies of |valid| into |dir|.
bool write_damaged(const std::string &dir, const std::string &valid) {
  if (valid.empty()) {
    return false;
  }
  std::string flipped = valid;
  flipped[flipped.size() / 2] ^= 0x01;
  return write_seed(dir + "/truncated", valid.substr(0, valid.size() / 2)) &&
         write_seed(dir + "/flipped", flipped) && write_seed(dir + "/trailing", valid + "x");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: keyset_seed DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  EVP_PKEY *key = EVP_RSA_gen(2048);
  X509 *cert = self_signed(key);
  unsigned char *der = nullptr;
  int der_len = i2d_X509(cert, &der);

  EVP_PKEY *decoded = nullptr;
  CRYPT_PKCINFO_RSA record;
  if (!export_key(key, &decoded, &record)) {
    return 1;
  }
  std::string path = dir + "/valid";
  if (!write_keyset(path, record, der, der_len)) {
    fprintf(stderr, "keyset_seed: cannot write %s\n", path.c_str());
    return 1;
  }
  bool ok = write_damaged(dir, read_whole(path));
  OPENSSL_cleanse(&record, sizeof(record));
  EVP_PKEY_free(decoded);
  EVP_PKEY_free(key);
  X509_free(cert);
  OPENSSL_free(der);
  return ok ? 0 : 1;
}
