// SPDX-License-Identifier: Apache-2.0
// The keyset file: a PKCS#15 token in a CMS ContentInfo, holding one private
// RSA key object and one certificate object per chain certificate.
#ifndef KARNOVELT_LIBCL_PKCS15_FILE_H
#define KARNOVELT_LIBCL_PKCS15_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "bytes.h"
#include "certificates.h"
#include "label.h"
#include "password_envelope.h"

namespace libcl {

// append_private_key_object appends the PKCS15Object of the private key:
// |label|, the key's iD, the protected value |envelope| ([2] EnvelopedData)
// and the modulus length.
void append_private_key_object(const unsigned char *label, size_t label_len,
                               const unsigned char *key_id, const Bytes &envelope, int modulus_bits,
                               Bytes *out);

// The PKCS15Object of a certificate (|authority| is true for every
// certificate after the leaf) is the header that
// append_certificate_object_header appends, followed by the certificate's
// DER; certificate_object_len is its whole size.
void append_certificate_object_header(const StoredCertificate &certificate, bool authority,
                                      Bytes *out);
size_t certificate_object_len(const StoredCertificate &certificate, bool authority);

// keyset_file_frame writes the rest of the file around the encoded key
// object of |key_object_len| bytes and the concatenated encoded certificate
// objects of |certificate_objects_len| bytes: the file is |head|, the key
// object, |middle| and the certificate objects.
void keyset_file_frame(size_t key_object_len, size_t certificate_objects_len, Bytes *head,
                       Bytes *middle);

// ParsedKeyset is what a reader keeps of a keyset file.
struct ParsedKeyset {
  unsigned char label[kMaxLabelLen];
  size_t label_len = 0;
  unsigned char key_id[kIdLen];
  Envelope envelope;
  int modulus_bits = 0;
};

// parse_keyset_file reads |file| into |out|. It returns CRYPT_OK when the
// file is exactly the written layout in DER, with nothing after it, a valid
// label, a modulus length of 2048 to 4096 bits, and certificates whose iDs
// match their keys, the leaf's matching the key's; else kStatusBadData, or
// kStatusNoMemory or kStatusCrypto when an allocation or a digest failed.
// The certificates are checked where they lie in |file|, not copied.
int parse_keyset_file(const unsigned char *file, size_t file_len, ParsedKeyset *out);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_PKCS15_FILE_H
