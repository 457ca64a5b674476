// SPDX-License-Identifier: Apache-2.0
#include "pkcs15_file.h"

#include <string.h>

#include <openssl/crypto.h>

#include "der_reader.h"
#include "der_writer.h"
#include "rsa_key.h"
#include "status.h"

namespace libcl {

namespace {

const unsigned char kOidPkcs15Token[] = {0x06, 0x0a, 0x2a, 0x86, 0x48, 0x86,
                                         0xf7, 0x0d, 0x01, 0x0f, 0x03, 0x01};
const unsigned char kVersion0[] = {0x02, 0x01, 0x00};
const unsigned char kFlagsPrivate[] = {0x03, 0x02, 0x07, 0x80};
// decrypt, sign, signRecover, unwrap
const unsigned char kUsage[] = {0x03, 0x02, 0x02, 0x74};
// sensitive, extractable
const unsigned char kAccessFlags[] = {0x03, 0x02, 0x06, 0xc0};
const unsigned char kEmptyAttributes[] = {0x30, 0x00};
const unsigned char kTrue[] = {0x01, 0x01, 0xff};

constexpr unsigned char kTagPrivateKeys = kTagContextConstructed + 0;
constexpr unsigned char kTagCertificates = kTagContextConstructed + 4;
constexpr unsigned char kTagObjects = kTagContextConstructed + 0;
constexpr unsigned char kTagTypeAttributes = kTagContextConstructed + 1;
constexpr unsigned char kTagDirect = kTagContextConstructed + 0;

// read_private_key_object reads the private key's PKCS15Object into |out|.
// It returns CRYPT_OK, kStatusBadData, or kStatusNoMemory when there is no
// memory for the ciphertext.
int read_private_key_object(DerReader *reader, ParsedKeyset *out) {
  DerReader object;
  DerReader common;
  DerReader label;
  DerReader key_attributes;
  DerReader id;
  DerReader type_attributes;
  DerReader rsa_attributes;
  uint64_t modulus_bits = 0;
  if (!reader->read(kTagSequence, &object) || !object.read(kTagSequence, &common) ||
      !common.read(kTagUtf8String, &label) || !valid_label(label.data(), label.size()) ||
      !common.expect(kFlagsPrivate, sizeof(kFlagsPrivate)) || !common.empty() ||
      !object.read(kTagSequence, &key_attributes) || !key_attributes.read(kTagOctetString, &id) ||
      id.size() != kIdLen || !key_attributes.expect(kUsage, sizeof(kUsage)) ||
      !key_attributes.expect(kAccessFlags, sizeof(kAccessFlags)) || !key_attributes.empty() ||
      !object.read(kTagTypeAttributes, &type_attributes) || !object.empty() ||
      !type_attributes.read(kTagSequence, &rsa_attributes) || !type_attributes.empty()) {
    return kStatusBadData;
  }
  int status = parse_envelope(&rsa_attributes, &out->envelope);
  if (status != CRYPT_OK) {
    return status;
  }
  if (!rsa_attributes.read_small_integer(kMaxModulusBits, &modulus_bits) ||
      modulus_bits < kMinModulusBits || !rsa_attributes.empty()) {
    return kStatusBadData;
  }
  memcpy(out->label, label.data(), label.size());
  out->label_len = label.size();
  memcpy(out->key_id, id.data(), kIdLen);
  out->modulus_bits = static_cast<int>(modulus_bits);
  return CRYPT_OK;
}

// read_certificate_object reads one certificate's PKCS15Object and checks
// the stored iD against the certificate's key. It returns CRYPT_OK,
// kStatusBadData, or kStatusCrypto when the digest fails.
int read_certificate_object(DerReader *reader, bool leaf, CertificateKey *out) {
  DerReader object;
  DerReader attributes;
  DerReader id;
  DerReader type_attributes;
  DerReader x509_attributes;
  DerReader direct;
  DerReader contents;
  DerReader certificate;
  if (!reader->read(kTagSequence, &object) ||
      !object.expect(kEmptyAttributes, sizeof(kEmptyAttributes)) ||
      !object.read(kTagSequence, &attributes) || !attributes.read(kTagOctetString, &id) ||
      id.size() != kIdLen || (!leaf && !attributes.expect(kTrue, sizeof(kTrue))) ||
      !attributes.empty() || !object.read(kTagTypeAttributes, &type_attributes) ||
      !object.empty() || !type_attributes.read(kTagSequence, &x509_attributes) ||
      !type_attributes.empty() || !x509_attributes.read(kTagDirect, &direct) ||
      !x509_attributes.empty() || !direct.read(kTagSequence, &contents, &certificate) ||
      !direct.empty()) {
    return kStatusBadData;
  }
  int status = read_certificate_key(certificate.data(), certificate.size(), out);
  if (status != CRYPT_OK) {
    return status;
  }
  if (CRYPTO_memcmp(out->id, id.data(), kIdLen) != 0) {
    return kStatusBadData;
  }
  return CRYPT_OK;
}

}  // namespace

void append_private_key_object(const unsigned char *label, size_t label_len,
                               const unsigned char *key_id, const Bytes &envelope, int modulus_bits,
                               Bytes *out) {
  Bytes common;
  der_append_tlv(&common, kTagUtf8String, label, label_len);
  der_append(&common, kFlagsPrivate, sizeof(kFlagsPrivate));
  Bytes key_attributes;
  der_append_tlv(&key_attributes, kTagOctetString, key_id, kIdLen);
  der_append(&key_attributes, kUsage, sizeof(kUsage));
  der_append(&key_attributes, kAccessFlags, sizeof(kAccessFlags));
  Bytes rsa_attributes;
  der_append(&rsa_attributes, envelope.data(), envelope.size());
  der_append_small_integer(&rsa_attributes, static_cast<uint64_t>(modulus_bits));
  Bytes type_attributes;
  der_append_tlv(&type_attributes, kTagSequence, rsa_attributes);

  Bytes object;
  der_append_tlv(&object, kTagSequence, common);
  der_append_tlv(&object, kTagSequence, key_attributes);
  der_append_tlv(&object, kTagTypeAttributes, type_attributes);
  der_append_tlv(out, kTagSequence, object);
}

namespace {

// The sizes of the nested elements of one certificate object, from the
// certificate outwards.
struct CertificateObjectSizes {
  size_t attributes;       // the contents of CommonObjectAttributes' SEQUENCE
  size_t direct;           // [0] holding the certificate
  size_t x509_attributes;  // SEQUENCE holding |direct|
  size_t object;           // the contents of the object's SEQUENCE
};

CertificateObjectSizes certificate_object_sizes(const StoredCertificate &certificate,
                                                bool authority) {
  CertificateObjectSizes sizes;
  sizes.attributes = der_element_len(kIdLen) + (authority ? sizeof(kTrue) : 0);
  sizes.direct = der_element_len(certificate.der.size());
  sizes.x509_attributes = der_element_len(sizes.direct);
  sizes.object = sizeof(kEmptyAttributes) + der_element_len(sizes.attributes) +
                 der_element_len(sizes.x509_attributes);
  return sizes;
}

}  // namespace

size_t certificate_object_len(const StoredCertificate &certificate, bool authority) {
  return der_element_len(certificate_object_sizes(certificate, authority).object);
}

void append_certificate_object_header(const StoredCertificate &certificate, bool authority,
                                      Bytes *out) {
  CertificateObjectSizes sizes = certificate_object_sizes(certificate, authority);
  der_append_header(out, kTagSequence, sizes.object);
  der_append(out, kEmptyAttributes, sizeof(kEmptyAttributes));
  der_append_header(out, kTagSequence, sizes.attributes);
  der_append_tlv(out, kTagOctetString, certificate.id, kIdLen);
  if (authority) {
    der_append(out, kTrue, sizeof(kTrue));
  }
  der_append_header(out, kTagTypeAttributes, sizes.x509_attributes);
  der_append_header(out, kTagSequence, sizes.direct);
  der_append_header(out, kTagDirect, certificate.der.size());
}

void keyset_file_frame(size_t key_object_len, size_t certificate_objects_len, Bytes *head,
                       Bytes *middle) {
  size_t key_objects = der_element_len(key_object_len);
  size_t certificate_objects = der_element_len(certificate_objects_len);
  size_t objects = der_element_len(key_objects) + der_element_len(certificate_objects);
  size_t token = sizeof(kVersion0) + der_element_len(objects);
  size_t content = der_element_len(token);
  size_t content_info = sizeof(kOidPkcs15Token) + der_element_len(content);

  der_append_header(head, kTagSequence, content_info);
  der_append(head, kOidPkcs15Token, sizeof(kOidPkcs15Token));
  der_append_header(head, kTagContextConstructed + 0, content);
  der_append_header(head, kTagSequence, token);
  der_append(head, kVersion0, sizeof(kVersion0));
  der_append_header(head, kTagSequence, objects);
  der_append_header(head, kTagPrivateKeys, key_objects);
  der_append_header(head, kTagObjects, key_object_len);
  der_append_header(middle, kTagCertificates, certificate_objects);
  der_append_header(middle, kTagObjects, certificate_objects_len);
}

int parse_keyset_file(const unsigned char *file, size_t file_len, ParsedKeyset *out) {
  DerReader reader(file, file_len);
  DerReader content_info;
  DerReader content;
  DerReader token;
  DerReader objects;
  DerReader private_keys;
  DerReader key_objects;
  DerReader certificates;
  DerReader certificate_objects;
  if (!reader.read(kTagSequence, &content_info) || !reader.empty() ||
      !content_info.expect(kOidPkcs15Token, sizeof(kOidPkcs15Token)) ||
      !content_info.read(kTagContextConstructed + 0, &content) || !content_info.empty() ||
      !content.read(kTagSequence, &token) || !content.empty() ||
      !token.expect(kVersion0, sizeof(kVersion0)) || !token.read(kTagSequence, &objects) ||
      !token.empty() || !objects.read(kTagPrivateKeys, &private_keys) ||
      !private_keys.read(kTagObjects, &key_objects) || !private_keys.empty()) {
    return kStatusBadData;
  }
  int status = read_private_key_object(&key_objects, out);
  if (status != CRYPT_OK) {
    return status;
  }
  if (!key_objects.empty() || !objects.read(kTagCertificates, &certificates) || !objects.empty() ||
      !certificates.read(kTagObjects, &certificate_objects) || !certificates.empty() ||
      certificate_objects.empty()) {
    return kStatusBadData;
  }
  CertificateKey leaf;
  status = read_certificate_object(&certificate_objects, true, &leaf);
  if (status != CRYPT_OK) {
    return status;
  }
  if (!leaf.rsa_key || CRYPTO_memcmp(leaf.id, out->key_id, kIdLen) != 0) {
    return kStatusBadData;
  }
  while (!certificate_objects.empty()) {
    CertificateKey authority;
    status = read_certificate_object(&certificate_objects, false, &authority);
    if (status != CRYPT_OK) {
      return status;
    }
  }
  return CRYPT_OK;
}

}  // namespace libcl
