#include "certificates.h"

#include <string.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include "der_reader.h"
#include "der_writer.h"
#include "status.h"

namespace libcl {

namespace {

struct X509Deleter {
  void operator()(X509 *cert) const { X509_free(cert); }
};
struct Pkcs7Deleter {
  void operator()(PKCS7 *p7) const { PKCS7_free(p7); }
};

// whole_element returns true when |der| is one DER element with definite,
// minimal lengths at its outer level and nothing after it.
bool whole_element(const unsigned char *der, size_t der_len) {
  DerReader reader(der, der_len);
  DerReader contents;
  return reader.read(kTagSequence, &contents) && reader.empty();
}

int store_x509(X509 *cert, StoredCertificate *out) {
  unsigned char *der = nullptr;
  int der_len = i2d_X509(cert, &der);
  if (der_len <= 0) {
    return 0;
  }
  out->der.assign(der, der + der_len);
  OPENSSL_free(der);
  if (!whole_element(out->der.data(), out->der.size())) {
    return 0;
  }
  const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(cert);
  X509_PUBKEY *public_key = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT *algorithm = nullptr;
  if (bits == nullptr || public_key == nullptr ||
      X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, public_key) != 1) {
    return 0;
  }
  out->key_bits.assign(bits->data, bits->data + bits->length);
  out->rsa_key = OBJ_obj2nid(algorithm) == NID_rsaEncryption;
  SHA1(out->key_bits.data(), out->key_bits.size(), out->id);
  return 1;
}

int read_x509(const unsigned char *der, size_t der_len, StoredCertificate *out) {
  const unsigned char *cursor = der;
  std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der_len)));
  if (cert == nullptr || cursor != der + der_len) {
    return 0;
  }
  return store_x509(cert.get(), out);
}

int read_bundle(const unsigned char *der, size_t der_len, std::vector<StoredCertificate> *out) {
  const unsigned char *cursor = der;
  std::unique_ptr<PKCS7, Pkcs7Deleter> bundle(
      d2i_PKCS7(nullptr, &cursor, static_cast<long>(der_len)));
  if (bundle == nullptr || cursor != der + der_len || PKCS7_type_is_signed(bundle.get()) == 0 ||
      bundle->d.sign == nullptr || bundle->d.sign->cert == nullptr) {
    return 0;
  }
  STACK_OF(X509) *certs = bundle->d.sign->cert;
  int count = sk_X509_num(certs);
  if (count <= 0) {
    return 0;
  }
  out->resize(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    if (store_x509(sk_X509_value(certs, i), &(*out)[static_cast<size_t>(i)]) != 1) {
      return 0;
    }
  }
  return 1;
}

}  // namespace

int read_certificate(const unsigned char *der, size_t der_len, StoredCertificate *out) {
  // The certificates of a keyset were decoded in full when they were
  // imported; reading them back walks each only as far as its subject public
  // key, whose hash the stored iD must match, and checks the outer layout.
  static const unsigned char kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                 0x0d, 0x01, 0x01, 0x01};
  DerReader reader(der, der_len);
  DerReader certificate, tbs, field, public_key_info, algorithm, oid, key_bits;
  if (!reader.read(kTagSequence, &certificate) || !reader.empty() ||
      !certificate.read(kTagSequence, &tbs)) {
    return 0;
  }
  if (tbs.peek(kTagContextConstructed) && !tbs.read(kTagContextConstructed, &field)) {
    return 0;  // a damaged version
  }
  // serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo
  if (!tbs.read(kTagInteger, &field) || !tbs.read(kTagSequence, &field) ||
      !tbs.read(kTagSequence, &field) || !tbs.read(kTagSequence, &field) ||
      !tbs.read(kTagSequence, &field) || !tbs.read(kTagSequence, &public_key_info) ||
      !public_key_info.read(kTagSequence, &algorithm) || !algorithm.read(kTagOid, &oid) ||
      !public_key_info.read(kTagBitString, &key_bits) || !public_key_info.empty() ||
      key_bits.empty() || key_bits.data()[0] != 0) {
    return 0;
  }
  // signatureAlgorithm and signatureValue close the certificate.
  if (!certificate.read(kTagSequence, &field) || !certificate.read(kTagBitString, &field) ||
      !certificate.empty()) {
    return 0;
  }
  out->der.assign(der, der + der_len);
  out->key_bits.assign(key_bits.data() + 1, key_bits.data() + key_bits.size());
  out->rsa_key = oid.size() == sizeof(kRsaEncryption) &&
                 memcmp(oid.data(), kRsaEncryption, sizeof(kRsaEncryption)) == 0;
  SHA1(out->key_bits.data(), out->key_bits.size(), out->id);
  return 1;
}

int import_certificate(const void *encoded, int encoded_len, CRYPT_CERTIFICATE *out_certificate) {
  if (encoded == nullptr || encoded_len <= 0 || out_certificate == nullptr) {
    return kStatusBadArgument;
  }
  const auto *der = static_cast<const unsigned char *>(encoded);
  size_t der_len = static_cast<size_t>(encoded_len);
  if (!whole_element(der, der_len)) {
    return kStatusBadData;
  }
  auto *object = new (std::nothrow) CertificateObject;
  if (object == nullptr) {
    return kStatusFull;
  }
  // The trial decodings leave OpenSSL's error queue as they found it, since
  // it belongs to the program that loaded us.
  ERR_set_mark();
  StoredCertificate single;
  int ok = read_x509(der, der_len, &single);
  if (ok == 1) {
    object->chain.push_back(std::move(single));
  } else {
    ok = read_bundle(der, der_len, &object->chain);
  }
  ERR_pop_to_mark();
  if (ok != 1) {
    delete object;
    return kStatusBadData;
  }
  return add_object(object, out_certificate);
}

}  // namespace libcl
