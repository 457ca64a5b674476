// SPDX-License-Identifier: Apache-2.0
// read_certificate_chain on arbitrary chain files. The key to match comes
// from the same input (a PRIVATE KEY block, which the certificate reader
// passes over). An accepted chain is encoded as one certificate that belongs
// to the key, or a PKCS#7 bundle whose first certificate does.
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "fuzz_input.h"
#include "pem/certificate_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  BIO *bio = BIO_new_mem_buf(data, static_cast<int>(size));
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    return 0;
  }
  FuzzFile file(data, size);
  CertificateBlob blob = {nullptr, 0};
  if (read_certificate_chain(file.path(), key, &blob) == 1) {
    const unsigned char *cursor = blob.der;
    X509 *leaf = d2i_X509(nullptr, &cursor, blob.der_len);
    PKCS7 *bundle = nullptr;
    if (leaf == nullptr) {
      cursor = blob.der;
      bundle = d2i_PKCS7(nullptr, &cursor, blob.der_len);
      if (bundle == nullptr || PKCS7_type_is_signed(bundle) == 0 ||
          sk_X509_num(bundle->d.sign->cert) < 2) {
        abort();
      }
      leaf = X509_dup(sk_X509_value(bundle->d.sign->cert, 0));
    }
    if (cursor != blob.der + blob.der_len || X509_check_private_key(leaf, key) != 1) {
      abort();
    }
    X509_free(leaf);
    PKCS7_free(bundle);
    OPENSSL_free(blob.der);
  } else if (blob.der != nullptr) {
    abort();
  }
  EVP_PKEY_free(key);
  return 0;
}
