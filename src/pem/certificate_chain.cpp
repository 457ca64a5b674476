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
#include "pem/openssl_holders.h"

using pem_internal::ScopedEVP_PKEY;
using pem_internal::ScopedFILE;
using pem_internal::ScopedPKCS7;
using pem_internal::ScopedX509Stack;

namespace {

constexpr int kMaxCertificates = 32;
constexpr uint32_t kMaxEncodingLen = 16777216;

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

}  // namespace

int read_certificate_chain(const char *cert_path, const EVP_PKEY *key, CertificateBlob *out_blob) {
  // Released in reverse of declaration: the stream, the PKCS#7 object or the
  // issuer key of a failed link, then the list with its certificates.
  ScopedX509Stack list(sk_X509_new_null());
  ScopedEVP_PKEY issuer_key;
  ScopedPKCS7 pkcs7;
  int fd = open_input(cert_path);
  if (list == nullptr || fd < 0) {
    if (fd >= 0) {
      close(fd);
    }
    return 0;
  }

  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxInputFileSize) {
    close(fd);
    return 0;
  }
  ScopedFILE stream(input_stream(fd, nullptr, 0));
  if (stream == nullptr) {
    return 0;
  }

  if (read_certificates(stream.get(), list.get()) != 1) {
    return 0;
  }
  int count = sk_X509_num(list.get());
  if (count < 1) {
    return 0;
  }

  X509 *leaf = sk_X509_value(list.get(), 0);
  if (X509_check_private_key(leaf, key) != 1) {
    return 0;
  }

  for (int i = 0; i < count; i++) {
    X509 *cert = sk_X509_value(list.get(), i);
    if (within_validity(cert) != 1) {
      return 0;
    }
    // The last certificate's own signature is never checked.
    if (i + 1 == count) {
      break;
    }
    X509 *issuer = sk_X509_value(list.get(), i + 1);
    if (X509_check_issued(issuer, cert) != X509_V_OK) {
      return 0;
    }
    issuer_key.reset(X509_get_pubkey(issuer));
    if (issuer_key == nullptr) {
      return 0;
    }
    if (X509_verify(cert, issuer_key.get()) != 1) {
      return 0;
    }
    issuer_key.reset();
  }

  int der_len;
  if (count == 1) {
    der_len = i2d_X509(leaf, nullptr);
  } else {
    pkcs7.reset(PKCS7_new());
    if (pkcs7 == nullptr) {
      return 0;
    }
    if (fill_bundle(pkcs7.get(), list.get()) != 1) {
      return 0;
    }
    der_len = i2d_PKCS7(pkcs7.get(), nullptr);
  }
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
  int written = count == 1 ? i2d_X509(leaf, &cursor) : i2d_PKCS7(pkcs7.get(), &cursor);
  if (written != der_len) {
    OPENSSL_free(der);
    return 0;
  }

  out_blob->der = der;
  out_blob->der_len = der_len;
  return 1;
}
