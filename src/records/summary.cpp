// SPDX-License-Identifier: Apache-2.0
#include "records/summary.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "karnovelt.h"
#include "os/digest.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/openssl_holders.h"
#include "os/read_file.h"

namespace {

// sha256_der hashes the DER encoding that |encode| (an i2d function) makes of
// |object|.
template <typename Object>
int sha256_der(int (*encode)(const Object *, unsigned char **), const Object *object,
               std::string *out) {
  // With a null pointer to write through, the i2d function allocates the buffer itself, so a
  // length of zero or less means there is nothing to hash or to free.
  unsigned char *der = nullptr;
  int der_len = encode(object, &der);
  if (der_len <= 0) {
    return 0;
  }
  // Held from here, the buffer is released whether or not the hash succeeds.
  ossl::UniquePtr<char> held(reinterpret_cast<char *>(der));
  char text[kSha256HexSize];
  if (sha256_hex(der, static_cast<size_t>(der_len), text) != 1) {
    return 0;
  }
  *out = text;
  return 1;
}

int name_text(const X509_NAME *name, std::string *out) {
  // The name is printed into a memory BIO that still owns the bytes at data. They carry no
  // terminating NUL, so they are copied by length before the BIO goes.
  ossl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    return 0;
  }
  char *data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  out->assign(data, len > 0 ? static_cast<size_t>(len) : 0);
  return 1;
}

// The serial goes through a BIGNUM because it may be longer than any built-in integer. BN_bn2hex
// writes whole bytes in capitals, so a serial of 10 comes out as "0A" and is stored as "0a".
int serial_text(const X509 *leaf, std::string *out) {
  ossl::UniquePtr<BIGNUM> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr));
  if (number == nullptr) {
    return 0;
  }
  ossl::UniquePtr<char> hex(BN_bn2hex(number.get()));
  if (hex == nullptr) {
    return 0;
  }
  *out = hex.get();
  for (char &c : *out) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return 1;
}

int time_text(const ASN1_TIME *when, std::string *out) {
  // ASN1_TIME_to_tm gives the fields in UTC, so timegm turns them back into a time_t; mktime would
  // shift the result by the machine's time zone.
  struct tm fields;
  if (ASN1_TIME_to_tm(when, &fields) != 1) {
    return 0;
  }
  char text[kTimeTextSize];
  if (format_time(timegm(&fields), text) != 1) {
    return 0;
  }
  *out = text;
  return 1;
}

// The calls stop at the first that fails, which leaves the fields before it filled. That is
// harmless to summarise_chain's caller, as the summary passed here is a local one.
int summarise_leaf(X509 *leaf, CertificateSummary *out) {
  return sha256_der(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(leaf), &out->public_key_sha256) == 1 &&
                 name_text(X509_get_subject_name(leaf), &out->subject) == 1 &&
                 name_text(X509_get_issuer_name(leaf), &out->issuer) == 1 &&
                 serial_text(leaf, &out->serial) == 1 &&
                 time_text(X509_get0_notBefore(leaf), &out->not_before) == 1 &&
                 time_text(X509_get0_notAfter(leaf), &out->not_after) == 1
             ? 1
             : 0;
}

}  // namespace

int summarise_chain(const char *pem, size_t len, CertificateSummary *out, char *err,
                    size_t err_len) {
  // This must come before the cast to int below: BIO_new_mem_buf takes a negative length to mean a
  // NUL-terminated string.
  if (len > static_cast<size_t>(kMaxInputFileSize)) {
    snprintf(err, err_len, "larger than %d bytes", kMaxInputFileSize);
    return 0;
  }
  ossl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
  CertificateSummary summary;
  ossl::UniquePtr<X509> leaf;
  while (bio != nullptr) {
    // PEM_read_bio_X509 passes over text and blocks of other types between certificates, so those
    // neither count nor end the loop.
    ossl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert == nullptr) {
      break;
    }
    // Tested once another certificate has decoded but before it is added, so a chain of 32 passes
    // and the 33rd certificate is refused.
    if (summary.chain_sha256.size() == kMaxChainCertificates) {
      snprintf(err, err_len, "more than %d certificates", kMaxChainCertificates);
      return 0;
    }
    std::string fingerprint;
    if (sha256_der(i2d_X509, cert.get(), &fingerprint) != 1) {
      snprintf(err, err_len, "a certificate cannot be encoded");
      return 0;
    }
    summary.chain_sha256.push_back(fingerprint);
    // The first certificate is the leaf. It is moved only after its fingerprint is taken, since
    // cert is null afterwards.
    if (leaf == nullptr) {
      leaf = std::move(cert);
    }
  }
  // The loop ends at the end of the text, or at a block that does not decode.
  unsigned long last_error = ERR_peek_last_error();
  // The reason was copied first, because clearing empties the queue; without clearing, the
  // expected end-of-text error would linger for later OpenSSL calls on this thread.
  ERR_clear_error();
  // Running out of text shows as PEM_R_NO_START_LINE, the one good ending. Two sound certificates
  // followed by a damaged third end with another reason and are refused, rather than summarised as
  // a chain of two. If the first is damaged, leaf is null and the message is "holds no
  // certificate".
  if (bio == nullptr || leaf == nullptr || ERR_GET_REASON(last_error) != PEM_R_NO_START_LINE) {
    snprintf(err, err_len, "%s",
             leaf == nullptr ? "holds no certificate" : "a certificate does not decode");
    return 0;
  }
  if (summarise_leaf(leaf.get(), &summary) != 1) {
    snprintf(err, err_len, "the leaf certificate cannot be described");
    return 0;
  }
  // The length counted is that of the printed text, escapes included, not of the encoded name.
  for (const auto &[what, name] :
       {std::pair{"subject", &summary.subject}, std::pair{"issuer", &summary.issuer}}) {
    if (name->size() > kMaxDnTextLen) {
      snprintf(err, err_len, "the leaf's %s is more than %zu bytes in its RFC 2253 form", what,
               kMaxDnTextLen);
      return 0;
    }
  }
  *out = std::move(summary);
  return 1;
}

int read_chain_file(const char *path, std::string *out_pem, bool *out_missing, char *err,
                    size_t err_len) {
  *out_missing = false;
  // A client's chain is often a link (certbot's live/ names point into
  // archive/): it is followed, and what it names must be a regular file.
  struct stat status;
  UniqueFd fd(open_regular_path(path, O_RDONLY, &status));
  // read_all runs only on a valid descriptor. Both calls report through errno, so nothing that
  // might change it may come between them and the tests below.
  if (!fd.valid() || read_all(fd.get(), static_cast<size_t>(kMaxInputFileSize), out_pem) != 1) {
    *out_missing = !fd.valid() && errno == ENOENT;
    snprintf(err, err_len, "%s",
             !fd.valid() && errno == EINVAL ? "not a regular file" : strerror(errno));
    return 0;
  }
  return 1;
}

int summarise_chain_file(const char *path, CertificateSummary *out, bool *out_missing, char *err,
                         size_t err_len) {
  std::string text;
  char why[256];
  // The reason is gathered in why without the path, which is added once below. A file that was
  // read but does not parse leaves out_missing false.
  if (read_chain_file(path, &text, out_missing, why, sizeof(why)) != 1 ||
      summarise_chain(text.data(), text.size(), out, why, sizeof(why)) != 1) {
    snprintf(err, err_len, "%s: %s", path, why);
    return 0;
  }
  return 1;
}

ossl::UniquePtr<EVP_PKEY> leaf_public_key(const char *pem, size_t len) {
  if (len > static_cast<size_t>(kMaxInputFileSize)) {
    return nullptr;
  }
  ossl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
  // Only the first certificate is decoded, so damage later in the chain goes unnoticed here,
  // unlike in summarise_chain.
  ossl::UniquePtr<X509> leaf(
      bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  // X509_get_pubkey returns a reference of its own, so the key outlives the leaf freed on return.
  return ossl::UniquePtr<EVP_PKEY>(leaf != nullptr ? X509_get_pubkey(leaf.get()) : nullptr);
}
