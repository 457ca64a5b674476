// Certificate objects: a chain of X.509 certificates imported from one DER
// certificate or one DER PKCS#7 certificate bundle, in the order given.
#ifndef KARNOVELT_LIBCL_CERTIFICATES_H
#define KARNOVELT_LIBCL_CERTIFICATES_H

#include <stddef.h>

#include <vector>

#include "bytes.h"
#include "cryptlib_interface.h"
#include "objects.h"

namespace libcl {

inline constexpr size_t kIdLen = 20;

// StoredCertificate is one certificate of a chain: its DER, unchanged, the
// bits of its subjectPublicKey, and the SHA-1 of those bits that serves as
// its iD in the keyset file.
struct StoredCertificate {
  Bytes der;
  Bytes key_bits;
  bool rsa_key;  // the key is an rsaEncryption key
  unsigned char id[kIdLen];
};

struct CertificateObject : Object {
  CertificateObject() : Object(ObjectKind::certificate) {}

  std::vector<StoredCertificate> chain;
};

// read_certificate takes |der|, one certificate as a keyset stores it, into
// |out|: it checks the certificate's outer layout and finds its subject
// public key, without decoding the rest. It returns 1, or 0 when |der| does
// not have that layout.
int read_certificate(const unsigned char *der, size_t der_len, StoredCertificate *out);

// import_certificate makes a certificate object from |encoded| and writes its
// handle to |out_certificate|. It returns CRYPT_OK or a failure status.
int import_certificate(const void *encoded, int encoded_len, CRYPT_CERTIFICATE *out_certificate);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_CERTIFICATES_H
