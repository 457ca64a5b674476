// SPDX-License-Identifier: Apache-2.0
#include "certificates.h"

#include <string.h>

#include <openssl/sha.h>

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

const unsigned char kOidSignedData[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                        0xf7, 0x0d, 0x01, 0x07, 0x02};

// walk_certificate checks that |der| is one certificate as far as its layout
// goes, walking it only as far as its subject public key, and sets
// |out_key_bits| to the key's bits (after the unused-bits count) and
// |out_rsa_key| to whether it is an rsaEncryption key. The rest is left
// undecoded: the converter has verified the chain with OpenSSL before it
// imports it, and decoding every certificate again is most of the cost of an
// import.
bool walk_certificate(const unsigned char *der, size_t der_len, DerReader *out_key_bits,
                      bool *out_rsa_key) {
  static const unsigned char kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                 0x0d, 0x01, 0x01, 0x01};
  DerReader reader(der, der_len);
  DerReader certificate, tbs, field, public_key_info, algorithm, oid, key_bits;
  if (!reader.read(kTagSequence, &certificate) || !reader.empty() ||
      !certificate.read(kTagSequence, &tbs)) {
    return false;
  }
  if (tbs.peek(kTagContextConstructed) && !tbs.read(kTagContextConstructed, &field)) {
    return false;  // a damaged version
  }
  // serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo
  if (!tbs.read(kTagInteger, &field) || !tbs.read(kTagSequence, &field) ||
      !tbs.read(kTagSequence, &field) || !tbs.read(kTagSequence, &field) ||
      !tbs.read(kTagSequence, &field) || !tbs.read(kTagSequence, &public_key_info) ||
      !public_key_info.read(kTagSequence, &algorithm) || !algorithm.read(kTagOid, &oid) ||
      !public_key_info.read(kTagBitString, &key_bits) || !public_key_info.empty() ||
      key_bits.empty() || key_bits.data()[0] != 0) {
    return false;
  }
  // signatureAlgorithm and signatureValue close the certificate.
  if (!certificate.read(kTagSequence, &field) || !certificate.read(kTagBitString, &field) ||
      !certificate.empty()) {
    return false;
  }
  *out_key_bits = DerReader(key_bits.data() + 1, key_bits.size() - 1);
  *out_rsa_key = oid.size() == sizeof(kRsaEncryption) &&
                 memcmp(oid.data(), kRsaEncryption, sizeof(kRsaEncryption)) == 0;
  return true;
}

// store_certificate appends the certificate |der| to |out|. It returns
// CRYPT_OK, kStatusBadData, kStatusNoMemory or kStatusCrypto.
int store_certificate(const unsigned char *der, size_t der_len, List<StoredCertificate> *out) {
  DerReader key_bits;
  StoredCertificate stored;
  if (!walk_certificate(der, der_len, &key_bits, &stored.rsa_key)) {
    return kStatusBadData;
  }
  if (!stored.der.assign(der, der_len) ||
      !stored.key_bits.assign(key_bits.data(), key_bits.size())) {
    return kStatusNoMemory;
  }
  if (SHA1(key_bits.data(), key_bits.size(), stored.id) == nullptr) {
    return kStatusCrypto;
  }
  if (!out->push(std::move(stored))) {
    return kStatusNoMemory;
  }
  return CRYPT_OK;
}

// read_bundle takes the certificates of the PKCS#7 signedData |der| into
// |out|, in their order there. It returns CRYPT_OK, kStatusBadData when |der|
// is not a signedData with at least one certificate, or another failure
// status.
int read_bundle(const unsigned char *der, size_t der_len, List<StoredCertificate> *out) {
  DerReader reader(der, der_len);
  DerReader content_info, explicit_content, signed_data, field, certificates;
  // version, digestAlgorithms, contentInfo, [0] certificates, [1] crls if
  // any, signerInfos
  if (!reader.read(kTagSequence, &content_info) || !reader.empty() ||
      !content_info.expect(kOidSignedData, sizeof(kOidSignedData)) ||
      !content_info.read(kTagContextConstructed + 0, &explicit_content) || !content_info.empty() ||
      !explicit_content.read(kTagSequence, &signed_data) || !explicit_content.empty() ||
      !signed_data.read(kTagInteger, &field) || !signed_data.read(kTagSet, &field) ||
      !signed_data.read(kTagSequence, &field) ||
      !signed_data.read(kTagContextConstructed + 0, &certificates) || certificates.empty() ||
      (signed_data.peek(kTagContextConstructed + 1) &&
       !signed_data.read(kTagContextConstructed + 1, &field)) ||
      !signed_data.read(kTagSet, &field) || !signed_data.empty()) {
    return kStatusBadData;
  }
  while (!certificates.empty()) {
    DerReader contents, element;
    if (!certificates.read(kTagSequence, &contents, &element)) {
      return kStatusBadData;
    }
    int status = store_certificate(element.data(), element.size(), out);
    if (status != CRYPT_OK) {
      return status;
    }
  }
  return CRYPT_OK;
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
  DerReader key_bits;
  if (!walk_certificate(der, der_len, &key_bits, &out->rsa_key)) {
    return kStatusBadData;
  }
  if (SHA1(key_bits.data(), key_bits.size(), out->id) == nullptr) {
    return kStatusCrypto;
  }
  return CRYPT_OK;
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
  // One certificate, or else a bundle of them.
  List<StoredCertificate> *certificates = &object->chain->certificates;
  int status = store_certificate(der, der_len, certificates);
  if (status == kStatusBadData) {
    certificates->clear();
    status = read_bundle(der, der_len, certificates);
  }
  if (status != CRYPT_OK) {
    delete_object(object);
    return status;
  }
  return add_object(object, out_certificate);
}

}  // namespace libcl
