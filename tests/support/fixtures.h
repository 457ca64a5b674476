// SPDX-License-Identifier: Apache-2.0
// Keys and certificates made at test time. Keys are generated once per build
// tree and cached on disk, so that the test programs of one run share them;
// certificates are made fresh, with exact validity times.
#ifndef KARNOVELT_TESTS_SUPPORT_FIXTURES_H
#define KARNOVELT_TESTS_SUPPORT_FIXTURES_H

#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace test {

struct X509Deleter {
  void operator()(X509 *cert) const { X509_free(cert); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// rsa_key returns the |index|-th cached RSA key of |bits| bits (public
// exponent 65537). The cache owns it for the life of the process.
EVP_PKEY *rsa_key(int bits, int index = 0);
// ec_key returns a cached P-256 key; rsa_pss_key a cached 2048-bit RSA-PSS key.
EVP_PKEY *ec_key();
EVP_PKEY *rsa_pss_key();

enum class KeyEncoding {
  pkcs1,            // BEGIN RSA PRIVATE KEY
  pkcs1_encrypted,  // the same with Proc-Type and DEK-Info headers (AES-256-CBC)
  pkcs8,            // BEGIN PRIVATE KEY
  pkcs8_encrypted,  // BEGIN ENCRYPTED PRIVATE KEY (AES-256-CBC, PBKDF2)
  public_only,      // BEGIN PUBLIC KEY
};

// The eight numbers of a two-prime RSA private key, each as an unsigned
// big-endian magnitude without leading zero bytes.
struct RsaComponents {
  std::string n, e, d, p, q;
  std::string dp;    // d mod (p-1)
  std::string dq;    // d mod (q-1)
  std::string qinv;  // q^-1 mod p
  // in_keyset_order returns them in the order a keyset stores them: n, e, d,
  // p, q, dp, dq, qinv.
  std::vector<std::string> in_keyset_order() const;
};

// rsa_components takes |key| apart through its provider parameters; it
// throws when |key| has none of them.
RsaComponents rsa_components(EVP_PKEY *key);

// magnitude_bits returns the number of significant bits of |magnitude|.
int magnitude_bits(const std::string &magnitude);

// pem_key encodes |key| in |encoding|; |passphrase| serves the encrypted forms.
std::string pem_key(EVP_PKEY *key, KeyEncoding encoding, const std::string &passphrase = "");

// pem_body_lines returns the base64 lines of a PEM text, without its BEGIN,
// END and header lines.
std::vector<std::string> pem_body_lines(const std::string &pem);

struct CertRequest {
  std::string common_name;
  EVP_PKEY *key = nullptr;         // the certified key
  X509 *issuer = nullptr;          // null: self-signed
  EVP_PKEY *issuer_key = nullptr;  // null: self-signed with |key|
  time_t not_before = 0;
  time_t not_after = 0;
  bool ca = false;
  size_t filler_bytes = 0;  // a private extension of that many random bytes
};

X509Ptr make_certificate(const CertRequest &request);

std::string pem_certificate(X509 *cert);
std::string der_certificate(X509 *cert);

// A chain, leaf first, each certificate issued and signed by the next; the
// last is a self-signed root. Every certificate is valid from an hour ago to
// a day from now unless changed.
struct Chain {
  std::vector<X509Ptr> certs;
  std::string pem() const;
};

// make_chain builds a chain of |length| certificates for |leaf_key|; the
// issuers use cached 2048-bit keys other than |leaf_key|.
Chain make_chain(int length, EVP_PKEY *leaf_key);

// The directory where fixtures are cached for this build tree.
std::string fixture_cache_dir();

// rsa_key_exact returns the |index|-th cached two-prime RSA key whose modulus
// has exactly |bits| bits (public exponent 65537), built from its primes. Use
// it where the key generator rounds the size (it makes 4096-bit keys when
// asked for 4097 bits).
EVP_PKEY *rsa_key_exact(int bits, int index = 0);

}  // namespace test

#endif  // KARNOVELT_TESTS_SUPPORT_FIXTURES_H
