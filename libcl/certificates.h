// SPDX-License-Identifier: Apache-2.0
// Certificate objects: a chain of X.509 certificates imported from one DER
// certificate or one DER PKCS#7 certificate bundle, in the order given.
#ifndef KARNOVELT_LIBCL_CERTIFICATES_H
#define KARNOVELT_LIBCL_CERTIFICATES_H

#include <stddef.h>

#include "bytes.h"
#include "cryptlib_interface.h"
#include "objects.h"

namespace libcl {

inline constexpr size_t kIdLen = 20;

// StoredCertificate is one certificate of a chain: its DER, the bits of its
// subjectPublicKey, and the SHA-1 of those bits that serves as its iD in the
// keyset file.
struct StoredCertificate {
  Bytes der;
  Bytes key_bits;
  bool rsa_key = false;  // the key is an rsaEncryption key
  unsigned char id[kIdLen] = {};
};

// Chain is the certificates of one import. A keyset that the chain is added
// to shares it with the certificate object instead of copying it, since a
// chain can be many megabytes; the last holder to release it frees it.
struct Chain {
  size_t holders = 1;
  List<StoredCertificate> certificates;
};

// share_chain adds a holder to |chain| and returns it; release_chain drops
// one, freeing the chain with the last.
Chain *share_chain(Chain *chain);
void release_chain(Chain *chain);

struct CertificateObject : Object {
  CertificateObject() : Object(ObjectKind::certificate, destroy_as<CertificateObject>) {}
  ~CertificateObject() { release_chain(chain); }

  Chain *chain = nullptr;  // never null once imported
};

// CertificateKey is what a keyset reader keeps of a stored certificate.
struct CertificateKey {
  bool rsa_key;
  unsigned char id[kIdLen];
};

// read_certificate_key checks |der|, one certificate as a keyset stores it:
// its outer layout, and its subject public key, whose kind and iD it writes
// to |out|, without decoding the rest. It returns CRYPT_OK, kStatusBadData
// when |der| does not have that layout, or kStatusCrypto when the digest
// fails.
int read_certificate_key(const unsigned char *der, size_t der_len, CertificateKey *out);

// import_certificate makes a certificate object from |encoded|, one DER
// certificate or a DER PKCS#7 signedData that holds at least one, and writes
// its handle to |out_certificate|. Each certificate is checked as
// read_certificate_key checks it and kept as it was given. It returns
// CRYPT_OK or a failure status.
int import_certificate(const void *encoded, int encoded_len, CRYPT_CERTIFICATE *out_certificate);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_CERTIFICATES_H
