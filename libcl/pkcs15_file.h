// The keyset file: a PKCS#15 token in a CMS ContentInfo, holding one private
// RSA key object and one certificate object per chain certificate.
#ifndef KARNOVELT_LIBCL_PKCS15_FILE_H
#define KARNOVELT_LIBCL_PKCS15_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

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

// append_certificate_object appends the PKCS15Object of |certificate|;
// |authority| is true for every certificate after the leaf.
void append_certificate_object(const StoredCertificate &certificate, bool authority, Bytes *out);

// build_keyset_file writes into |out| the whole file around the encoded key
// object and the concatenated encoded certificate objects.
void build_keyset_file(const Bytes &private_key_object, const Bytes &certificate_objects,
                       Bytes *out);

// ParsedKeyset is what a reader keeps of a keyset file.
struct ParsedKeyset {
  unsigned char label[kMaxLabelLen];
  size_t label_len;
  unsigned char key_id[kIdLen];
  Envelope envelope;
  int modulus_bits;
  std::vector<StoredCertificate> chain;
};

// parse_keyset_file reads |file| into |out|. It returns 1 when the file is
// exactly the written layout in DER, with nothing after it, a valid label,
// a modulus length of 2048 to 4096 bits, and certificates whose iDs match
// their keys, the leaf's matching the key's; else 0.
int parse_keyset_file(const unsigned char *file, size_t file_len, ParsedKeyset *out);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_PKCS15_FILE_H
