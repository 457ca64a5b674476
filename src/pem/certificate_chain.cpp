// SPDX-License-Identifier: Apache-2.0
#include "pem/certificate_chain.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "input/input_file.h"
#include "os/openssl_holders.h"

namespace {

constexpr int kMaxCertificates = 32;
constexpr uint32_t kMaxEncodingLen = 16777216;

// open_chain_file opens the chain file at |cert_path| and returns a stream
// that reads it, or null when it cannot be opened or is not a regular file of
// at most 16 MiB. The tests apply to the open file, so the file tested is the
// file read. The caller closes the stream.
FILE *open_chain_file(const char *cert_path) {
  int fd = open_input(cert_path);
  if (fd < 0) {
    return nullptr;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxInputFileSize) {
    close(fd);
    return nullptr;
  }
  return input_stream(fd, nullptr, 0);
}

// read_certificates appends every certificate of |stream| to |list| in file
// order. It returns 1 when the file ended normally after at most 32
// certificates and 0 when it holds more, is damaged, or cannot be read.
int read_certificates(FILE *stream, STACK_OF(X509) * list) {
  X509 *cert;
  while ((cert = PEM_read_X509(stream, nullptr, nullptr, nullptr)) != nullptr) {
    // The 33rd certificate is refused only once it has been parsed.
    if (sk_X509_num(list) >= kMaxCertificates) {
      X509_free(cert);
      return 0;
    }
    if (sk_X509_push(list, cert) == 0) {
      X509_free(cert);
      return 0;
    }
  }
  if (ferror(stream) != 0) {
    return 0;
  }
  // The reader also stops with an error at the normal end of the file: it
  // found no further BEGIN line. Any other reason means a damaged block.
  unsigned long last_error = ERR_peek_last_error();
  if (last_error != 0 && ERR_GET_REASON(last_error) != PEM_R_NO_START_LINE) {
    return 0;
  }
  ERR_clear_error();
  return 1;
}

// within_validity returns 1 when |cert|'s notBefore is not later than now and
// its notAfter is later than now, and 0 otherwise or when either time cannot
// be read.
int within_validity(const X509 *cert) {
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) != -1) {
    return 0;
  }
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) != 1) {
    return 0;
  }
  return 1;
}

// check_link returns 1 when |cert| is issued by |issuer|, by name and key
// identifiers, and its signature verifies with |issuer|'s public key, and 0
// otherwise. The issuer's key is held in |issuer_key| while the link is
// tested and released as soon as the signature has verified; after a failure
// the caller releases it.
int check_link(X509 *cert, X509 *issuer, ossl::UniquePtr<EVP_PKEY> *issuer_key) {
  if (X509_check_issued(issuer, cert) != X509_V_OK) {
    return 0;
  }
  issuer_key->reset(X509_get_pubkey(issuer));
  if (*issuer_key == nullptr || X509_verify(cert, issuer_key->get()) != 1) {
    return 0;
  }
  issuer_key->reset();
  return 1;
}

// check_chain returns 1 when the first certificate of |list| (not empty)
// belongs to |key|, every certificate is within its validity window now and
// each is issued and signed by the next, and 0 otherwise. |issuer_key| holds
// the key of the link under test, as check_link says.
int check_chain(STACK_OF(X509) * list, const EVP_PKEY *key, ossl::UniquePtr<EVP_PKEY> *issuer_key) {
  if (X509_check_private_key(sk_X509_value(list, 0), key) != 1) {
    return 0;
  }
  int count = sk_X509_num(list);
  for (int i = 0; i < count; i++) {
    X509 *cert = sk_X509_value(list, i);
    if (within_validity(cert) != 1) {
      return 0;
    }
    // The last certificate's own signature is never checked.
    if (i + 1 < count && check_link(cert, sk_X509_value(list, i + 1), issuer_key) != 1) {
      return 0;
    }
  }
  return 1;
}

// fill_bundle sets up |pkcs7| as a detached, certificates-only signedData and
// adds the certificates of |list| to it in order, each with a reference of
// its own. It returns 1 on success and 0 on failure.
int fill_bundle(PKCS7 *pkcs7, STACK_OF(X509) * list) {
  if (PKCS7_set_type(pkcs7, NID_pkcs7_signed) == 0 ||
      PKCS7_content_new(pkcs7, NID_pkcs7_data) == 0 || PKCS7_set_detached(pkcs7, 1) == 0) {
    return 0;
  }
  for (int i = 0; i < sk_X509_num(list); i++) {
    if (PKCS7_add_certificate(pkcs7, sk_X509_value(list, i)) == 0) {
      return 0;
    }
  }
  return 1;
}

// der_encode encodes the chain as |leaf| alone when |pkcs7| is null, else as
// |pkcs7|, through |out| as i2d_X509 and i2d_PKCS7 do, and returns their result.
int der_encode(X509 *leaf, PKCS7 *pkcs7, unsigned char **out) {
  return pkcs7 == nullptr ? i2d_X509(leaf, out) : i2d_PKCS7(pkcs7, out);
}

// encode_chain encodes |list| (not empty) into |*out_blob|: one certificate
// as itself, more as a certificates-only PKCS#7 bundle in list order, built
// in |*pkcs7|, which the caller releases. It returns 1 on success, and the
// caller then owns |out_blob->der|; it returns 0 on failure and leaves
// |*out_blob| unchanged.
int encode_chain(STACK_OF(X509) * list, ossl::UniquePtr<PKCS7> *pkcs7, CertificateBlob *out_blob) {
  X509 *leaf = sk_X509_value(list, 0);
  if (sk_X509_num(list) > 1) {
    pkcs7->reset(PKCS7_new());
    if (*pkcs7 == nullptr || fill_bundle(pkcs7->get(), list) != 1) {
      return 0;
    }
  }
  int der_len = der_encode(leaf, pkcs7->get(), nullptr);
  // One unsigned test for both bounds: an encoder error (negative) and an
  // empty encoding wrap around to large values.
  if (static_cast<uint32_t>(der_len) - 1u > kMaxEncodingLen - 1u) {
    return 0;
  }
  auto *der = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(der_len)));
  if (der == nullptr) {
    return 0;
  }
  // The encoders advance the pointer they write through; |der| stays at the
  // start of the buffer.
  unsigned char *cursor = der;
  if (der_encode(leaf, pkcs7->get(), &cursor) != der_len) {
    OPENSSL_free(der);
    return 0;
  }
  out_blob->der = der;
  out_blob->der_len = der_len;
  return 1;
}

}  // namespace

int read_certificate_chain(const char *cert_path, const EVP_PKEY *key, CertificateBlob *out_blob) {
  // Released in reverse of declaration: the stream, the issuer key of a link
  // that failed, the bundle, then the list with its certificates; all after
  // the chain has been checked and encoded. The list and the file are both
  // attempted before either is tested.
  ossl::UniquePtr<STACK_OF(X509)> list(sk_X509_new_null());
  ossl::UniquePtr<PKCS7> pkcs7;
  ossl::UniquePtr<EVP_PKEY> issuer_key;
  ossl::UniquePtr<FILE> stream(open_chain_file(cert_path));
  if (list == nullptr || stream == nullptr || read_certificates(stream.get(), list.get()) != 1 ||
      sk_X509_num(list.get()) < 1) {
    return 0;
  }
  if (check_chain(list.get(), key, &issuer_key) != 1) {
    return 0;
  }
  return encode_chain(list.get(), &pkcs7, out_blob);
}

X509 *read_leaf_certificate(const char *cert_path) {
  ossl::UniquePtr<FILE> stream(open_chain_file(cert_path));
  if (stream == nullptr) {
    return nullptr;
  }
  return PEM_read_X509(stream.get(), nullptr, nullptr, nullptr);
}
