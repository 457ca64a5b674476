#include "certificates.h"

#include <string.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "der_reader.h"
#include "der_writer.h"
#include "status.h"

namespace libcl {

namespace {

// whole_element returns true when |der| is one DER element with definite,
// minimal lengths at its outer level and nothing after it.
bool whole_element(const unsigned char *der, size_t der_len) {
  DerReader reader(der, der_len);
  DerReader contents;
  return reader.read(kTagSequence, &contents) && reader.empty();
}

// store_x509 encodes |cert| into |out| with its key's bits and iD. It returns
// CRYPT_OK, kStatusBadData, kStatusNoMemory or kStatusCrypto.
int store_x509(X509 *cert, StoredCertificate *out) {
  int der_len = i2d_X509(cert, nullptr);
  if (der_len <= 0) {
    return kStatusBadData;
  }
  if (!out->der.resize(static_cast<size_t>(der_len))) {
    return kStatusNoMemory;
  }
  unsigned char *cursor = out->der.data();
  if (i2d_X509(cert, &cursor) != der_len) {
    return kStatusBadData;
  }
  if (!whole_element(out->der.data(), out->der.size())) {
    return kStatusBadData;
  }
  const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(cert);
  X509_PUBKEY *public_key = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT *algorithm = nullptr;
  if (bits == nullptr || public_key == nullptr ||
      X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, public_key) != 1) {
    return kStatusBadData;
  }
  if (!out->key_bits.assign(bits->data, static_cast<size_t>(bits->length))) {
    return kStatusNoMemory;
  }
  out->rsa_key = OBJ_obj2nid(algorithm) == NID_rsaEncryption;
  if (SHA1(out->key_bits.data(), out->key_bits.size(), out->id) == nullptr) {
    return kStatusCrypto;
  }
  return CRYPT_OK;
}

// read_x509 takes |der| as one certificate into |out|. It returns CRYPT_OK,
// kStatusBadData when |der| is no certificate, or another failure status.
int read_x509(const unsigned char *der, size_t der_len, List<StoredCertificate> *out) {
  const unsigned char *cursor = der;
  X509 *cert = d2i_X509(nullptr, &cursor, static_cast<long>(der_len));
  if (cert == nullptr || cursor != der + der_len) {
    X509_free(cert);
    return kStatusBadData;
  }
  StoredCertificate single;
  int status = store_x509(cert, &single);
  X509_free(cert);
  if (status == CRYPT_OK && !out->push(std::move(single))) {
    status = kStatusNoMemory;
  }
  return status;
}

// read_bundle takes the certificates of the PKCS#7 bundle |der| into |out|.
// Each decoded certificate is freed as soon as it is stored, so that a large
// chain is not held twice over.
int read_bundle(const unsigned char *der, size_t der_len, List<StoredCertificate> *out) {
  const unsigned char *cursor = der;
  PKCS7 *bundle = d2i_PKCS7(nullptr, &cursor, static_cast<long>(der_len));
  if (bundle == nullptr || cursor != der + der_len || PKCS7_type_is_signed(bundle) == 0 ||
      bundle->d.sign == nullptr || bundle->d.sign->cert == nullptr ||
      sk_X509_num(bundle->d.sign->cert) <= 0) {
    PKCS7_free(bundle);
    return kStatusBadData;
  }
  STACK_OF(X509) *certs = bundle->d.sign->cert;
  int status = CRYPT_OK;
  for (int i = 0; i < sk_X509_num(certs) && status == CRYPT_OK; i++) {
    X509 *cert = sk_X509_value(certs, i);
    StoredCertificate stored;
    status = store_x509(cert, &stored);
    sk_X509_set(certs, i, nullptr);
    X509_free(cert);
    if (status == CRYPT_OK && !out->push(std::move(stored))) {
      status = kStatusNoMemory;
    }
  }
  PKCS7_free(bundle);
  return status;
}

}  // namespace

Chain *share_chain(Chain *chain) {
  chain->holders++;
  return chain;
}

void release_chain(Chain *chain) {
  if (chain != nullptr && --chain->holders == 0) {
    delete_object(chain);
  }
}

int read_certificate_key(const unsigned char *der, size_t der_len, CertificateKey *out) {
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
  out->rsa_key = oid.size() == sizeof(kRsaEncryption) &&
                 memcmp(oid.data(), kRsaEncryption, sizeof(kRsaEncryption)) == 0;
  // The bit string's first byte counts the unused bits; the iD covers the rest.
  return SHA1(key_bits.data() + 1, key_bits.size() - 1, out->id) != nullptr ? 1 : 0;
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
  auto *object = new_object<CertificateObject>();
  if (object == nullptr || (object->chain = new_object<Chain>()) == nullptr) {
    delete_object(object);
    return kStatusNoMemory;
  }
  List<StoredCertificate> *certificates = &object->chain->certificates;
  // The trial decodings leave OpenSSL's error queue as they found it, since
  // it belongs to the program that loaded us.
  ERR_set_mark();
  int status = read_x509(der, der_len, certificates);
  if (status == kStatusBadData) {
    certificates->clear();
    status = read_bundle(der, der_len, certificates);
  }
  ERR_pop_to_mark();
  if (status != CRYPT_OK) {
    delete_object(object);
    return status;
  }
  return add_object(object, out_certificate);
}

}  // namespace libcl
