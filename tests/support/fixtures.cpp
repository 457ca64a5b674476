// SPDX-License-Identifier: Apache-2.0
#include "fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "run.h"

namespace test {

namespace {

// Supplies the tests with RSA and EC keys and X.509 certificates, made through OpenSSL. A key
// request goes to cached_key, which looks in a map shared by the whole process, then for a PEM
// file on disk, and calls a generator only when both lack the key. The map keeps ownership, so
// callers get plain pointers that they must not free. make_chain takes its issuer keys from that
// cache and calls make_certificate from the root down, since each certificate needs its issuer
// first. Private keys encoded by pem_key are also registered with forbid_in_output.
struct BioDeleter {
  void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The memory BIO keeps ownership of the bytes that |data| points to, so they are copied out here,
// before the caller's BioPtr frees them.
std::string bio_contents(BIO *bio) {
  char *data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The BIO reads |pem| in place, without a copy. The caller owns the result, which is null when the
// text holds no readable private key.
EVP_PKEY *parse_key(const std::string &pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

// cached_key loads |name| from the cache directory or makes it with |generate|
// and stores it there. The first writer wins, so concurrent test programs
// agree on one key.
EVP_PKEY *cached_key(const std::string &name, EVP_PKEY *(*generate)(int), int arg) {
  // One lock covers lookup, generation and file access, so threads of this process make a key
  // once. Other processes are held off only by the link step below.
  static std::mutex mutex;
  static std::map<std::string, PkeyPtr> keys;
  std::lock_guard<std::mutex> lock(mutex);
  // The lookup goes by |name| alone; |arg| is not compared. Whatever tells two keys apart, such as
  // size and index, must therefore be part of the name.
  auto found = keys.find(name);
  if (found != keys.end()) {
    return found->second.get();
  }
  std::string dir = fixture_cache_dir();
  // The result is ignored because the directory normally exists already. If it is really missing,
  // writing the file below fails instead.
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/" + name + ".pem";
  if (access(path.c_str(), R_OK) != 0) {
    PkeyPtr fresh(generate(arg));
    if (fresh == nullptr) {
      throw std::runtime_error("cannot generate " + name);
    }
    // The process id keeps two programs from writing the same temporary file.
    std::string temp = path + "." + std::to_string(getpid()) + ".tmp";
    write_file(temp, pem_key(fresh.get(), KeyEncoding::pkcs8), 0600);
    // link gives the finished file its final name in one step and fails with EEXIST if another
    // process got there first, so no reader sees a half-written key. A rename would replace the
    // winner's file instead.
    if (link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot cache " + name);
    }
    unlink(temp.c_str());
  }
  // The key is read back from |path| even if it was just generated: when another process won the
  // race, |fresh| is not the key that the others use.
  EVP_PKEY *key = parse_key(read_file(path));
  if (key == nullptr) {
    throw std::runtime_error("cannot read cached " + name);
  }
  keys[name].reset(key);
  return key;
}

// generate_keygen makes a key of |bits| bits of the RSA family |algorithm|.
EVP_PKEY *generate_keygen(const char *algorithm, int bits) {
  EVP_PKEY *key = nullptr;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1) {
    EVP_PKEY_keygen(ctx, &key);
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

EVP_PKEY *generate_rsa(int bits) { return generate_keygen("RSA", bits); }

EVP_PKEY *generate_rsa_pss(int bits) { return generate_keygen("RSA-PSS", bits); }

// The unused parameter gives this function the signature that cached_key expects of a generator.
EVP_PKEY *generate_ec(int) { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// forbid_key_text registers every base64 line of a private key's PEM text,
// so that no run may print any piece of it.
void forbid_key_text(const std::string &pem) {
  for (const std::string &line : pem_body_lines(pem)) {
    // Short lines, such as the tail of the base64 text, are passed over: a few characters could
    // turn up by chance in harmless output.
    if (line.size() >= 16) {
      forbid_in_output(line);
    }
  }
}

void set_time(ASN1_TIME *field, time_t when) {
  if (ASN1_TIME_set(field, when) == nullptr) {
    throw std::runtime_error("cannot set certificate time");
  }
}

}  // namespace

std::string fixture_cache_dir() { return KARNOVELT_FIXTURE_CACHE; }

EVP_PKEY *rsa_key(int bits, int index) {
  return cached_key("rsa-" + std::to_string(bits) + "-" + std::to_string(index), generate_rsa,
                    bits);
}

EVP_PKEY *ec_key() { return cached_key("ec-p256", generate_ec, 0); }

EVP_PKEY *rsa_pss_key() { return cached_key("rsa-pss-2048", generate_rsa_pss, 2048); }

std::vector<std::string> RsaComponents::in_keyset_order() const {
  return {n, e, d, p, q, dp, dq, qinv};
}

RsaComponents rsa_components(EVP_PKEY *key) {
  auto magnitude = [key](const char *name) {
    // |value| must start out null, which makes EVP_PKEY_get_bn_param allocate the number; it is
    // then freed here, and wiped because it may be a secret component.
    BIGNUM *value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) {
      throw std::runtime_error(std::string("no RSA component ") + name);
    }
    // BN_num_bytes counts no leading zero bytes, so 65537 comes out as the three bytes 01 00 01.
    std::string out(static_cast<size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char *>(out.data()));
    BN_clear_free(value);
    return out;
  };
  return {magnitude(OSSL_PKEY_PARAM_RSA_N),         magnitude(OSSL_PKEY_PARAM_RSA_E),
          magnitude(OSSL_PKEY_PARAM_RSA_D),         magnitude(OSSL_PKEY_PARAM_RSA_FACTOR1),
          magnitude(OSSL_PKEY_PARAM_RSA_FACTOR2),   magnitude(OSSL_PKEY_PARAM_RSA_EXPONENT1),
          magnitude(OSSL_PKEY_PARAM_RSA_EXPONENT2), magnitude(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

// Counts eight bits for each byte after the first, plus the bits up to the highest one set in the
// first byte. For 01 00 01 that is 2 * 8 + 1 = 17. The first byte must not be zero, or the count
// comes out too high.
int magnitude_bits(const std::string &magnitude) {
  if (magnitude.empty()) {
    return 0;
  }
  int bits = static_cast<int>(magnitude.size() - 1) * 8;
  for (unsigned top = static_cast<unsigned char>(magnitude[0]); top != 0; top >>= 1) {
    bits++;
  }
  return bits;
}

std::vector<std::string> pem_body_lines(const std::string &pem) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text that ends in a newline counts as a line, so a last line without one is dropped.
  for (size_t end; (end = pem.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = pem.substr(start, end - start);
    // The base64 alphabet has neither '-' nor ':', so these tests drop the BEGIN and END lines and
    // headers such as Proc-Type without losing key text.
    if (!line.empty() && line.find("-----") == std::string::npos &&
        line.find(':') == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string pem_key(EVP_PKEY *key, KeyEncoding encoding, const std::string &passphrase) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  const EVP_CIPHER *cipher = EVP_aes_256_cbc();
  auto *pass = reinterpret_cast<unsigned char *>(const_cast<char *>(passphrase.c_str()));
  int pass_len = static_cast<int>(passphrase.size());
  int ok = 0;
  switch (encoding) {
    case KeyEncoding::pkcs1:
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                nullptr);
      break;
    case KeyEncoding::pkcs1_encrypted:
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, cipher, pass, pass_len, nullptr,
                                                nullptr);
      break;
    case KeyEncoding::pkcs8:
      ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyEncoding::pkcs8_encrypted:
      ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher,
                                         const_cast<char *>(passphrase.c_str()), pass_len, nullptr,
                                         nullptr);
      break;
    case KeyEncoding::public_only:
      ok = PEM_write_bio_PUBKEY(bio.get(), key);
      break;
  }
  if (ok != 1) {
    throw std::runtime_error("cannot encode key");
  }
  std::string pem = bio_contents(bio.get());
  // Everything but a public key is registered as forbidden output before the text is handed out,
  // so a test cannot hold an encoded private key that the check does not know of.
  if (encoding != KeyEncoding::public_only) {
    forbid_key_text(pem);
    forbid_in_output(passphrase);
  }
  return pem;
}

// |issuer| supplies the issuer name and |issuer_key| the signature, each with its own fallback to
// self-signing. Set both or neither, or the name and the signature will not belong together.
X509Ptr make_certificate(const CertRequest &request) {
  X509Ptr cert(X509_new());
  EVP_PKEY *signing_key = request.issuer_key != nullptr ? request.issuer_key : request.key;
  static long serial = 1;
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The counter is static, so certificates made one after another in a process get different
  // serial numbers.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  set_time(X509_getm_notBefore(cert.get()), request.not_before);
  set_time(X509_getm_notAfter(cert.get()), request.not_after);
  // |name| points into the certificate itself, so the entry added next changes its subject
  // directly. The entry has to be there before a self-signed certificate copies |name| as its
  // issuer.
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char *>(request.common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(),
                       request.issuer != nullptr ? X509_get_subject_name(request.issuer) : name);
  // The key must be set before the extensions are made, because the "hash" value of
  // subjectKeyIdentifier is computed from it.
  X509_set_pubkey(cert.get(), request.key);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, request.issuer != nullptr ? request.issuer : cert.get(), cert.get(), nullptr,
                 nullptr, 0);
  const char *constraints = request.ca ? "critical,CA:TRUE" : "CA:FALSE";
  for (auto [ext_name, value] :
       {std::pair{"basicConstraints", constraints}, std::pair{"subjectKeyIdentifier", "hash"}}) {
    X509_EXTENSION *ext = X509V3_EXT_conf(nullptr, &ctx, ext_name, value);
    if (ext == nullptr) {
      throw std::runtime_error("cannot make extension");
    }
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (request.ca) {
    X509_EXTENSION *ext =
        X509V3_EXT_conf(nullptr, &ctx, "keyUsage", "critical,keyCertSign,cRLSign");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (request.filler_bytes > 0) {
    std::string filler(request.filler_bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(filler.data()), static_cast<int>(filler.size()));
    ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
    ASN1_OBJECT *oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1);
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char *>(filler.data()),
                          static_cast<int>(filler.size()));
    // The extension copies both |oid| and |value|, which is why all three objects are freed below.
    X509_EXTENSION *ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    if (ext == nullptr || X509_add_ext(cert.get(), ext, -1) != 1) {
      throw std::runtime_error("cannot add the filler extension");
    }
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(value);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, so success is any positive number, not just 1.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) {
    throw std::runtime_error("cannot sign certificate");
  }
  return cert;
}

std::string pem_certificate(X509 *cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) {
    throw std::runtime_error("cannot encode certificate");
  }
  return bio_contents(bio.get());
}

std::string der_certificate(X509 *cert) {
  // With a null |der|, i2d_X509 allocates the buffer itself, and it has to be released with
  // OPENSSL_free.
  unsigned char *der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) {
    throw std::runtime_error("cannot encode certificate");
  }
  std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string Chain::pem() const {
  std::string out;
  for (const X509Ptr &cert : certs) {
    out += pem_certificate(cert.get());
  }
  return out;
}

Chain make_chain(int length, EVP_PKEY *leaf_key) {
  time_t now = time(nullptr);
  // Issuer keys: cached 2048-bit keys 10, 11, ...; never the leaf's own.
  std::vector<EVP_PKEY *> keys = {leaf_key};
  for (int i = 1; i < length; i++) {
    // The index wraps after four keys: a chain of six uses issuer keys 10, 11, 12, 13 and 10
    // again, so long chains need no more than four cached keys.
    keys.push_back(rsa_key(2048, 10 + (i - 1) % 4));
  }
  std::vector<X509Ptr> root_first;
  // Runs from the root to the leaf. With |length| 3 it makes "ca 2", "ca 1" and "leaf", with
  // keys[2], keys[1] and keys[0]; the first is self-signed because |root_first| is still empty. A
  // length of 1 gives a self-signed leaf that is not a CA.
  for (int i = length - 1; i >= 0; i--) {
    CertRequest request;
    request.common_name = i == 0 ? "leaf" : "ca " + std::to_string(i);
    request.key = keys[static_cast<size_t>(i)];
    if (!root_first.empty()) {
      // The plain pointer stays good while |root_first| grows, because the vector moves the owning
      // pointers and not the certificates.
      request.issuer = root_first.back().get();
      request.issuer_key = keys[static_cast<size_t>(i) + 1];
    }
    request.not_before = now - 3600;
    request.not_after = now + 86400;
    request.ca = i > 0;
    root_first.push_back(make_certificate(request));
  }
  Chain chain;
  for (auto it = root_first.rbegin(); it != root_first.rend(); ++it) {
    chain.certs.push_back(std::move(*it));
  }
  return chain;
}

namespace {

EVP_PKEY *generate_rsa_exact(int bits) {
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *e = BN_new(), *d = BN_new();
  BIGNUM *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *dp = BN_new(), *dq = BN_new();
  BIGNUM *qinv = nullptr;
  BN_set_word(e, 65537);
  EVP_PKEY *key = nullptr;
  // Primes with their top two bits set; retried until the modulus has the
  // size asked for and e is invertible.
  while (true) {
    // An odd size gives |p| the extra bit: 4097 bits means primes of 2049 and 2048 bits.
    if (BN_generate_prime_ex(p, (bits + 1) / 2, 0, nullptr, nullptr, nullptr) != 1 ||
        BN_generate_prime_ex(q, bits / 2, 0, nullptr, nullptr, nullptr) != 1) {
      break;
    }
    BN_mul(n, p, q, ctx);
    BN_sub(p1, p, BN_value_one());
    BN_sub(q1, q, BN_value_one());
    BN_mul(phi, p1, q1, ctx);
    if (BN_num_bits(n) == bits && BN_mod_inverse(d, e, phi, ctx) != nullptr) {
      break;
    }
  }
  BN_mod(dp, d, p1, ctx);
  BN_mod(dq, d, q1, ctx);
  qinv = BN_mod_inverse(nullptr, q, p, ctx);
  OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
  // BN_mod_inverse returns null when there is no inverse; the coefficient is then left out of the
  // parameters.
  if (qinv != nullptr) {
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
  }
  // The builder refers to the numbers pushed into it, so they must not be freed before this call
  // has copied them into |params|.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (params != nullptr && pctx != nullptr && EVP_PKEY_fromdata_init(pctx) == 1) {
    EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params);
  }
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM *bn : {p, q, n, e, d, p1, q1, phi, dp, dq, qinv}) {
    BN_clear_free(bn);
  }
  BN_CTX_free(ctx);
  return key;
}

}  // namespace

// The "rsa-exact-" prefix keeps these keys apart from those of rsa_key, which may have the same
// size and index.
EVP_PKEY *rsa_key_exact(int bits, int index) {
  return cached_key("rsa-exact-" + std::to_string(bits) + "-" + std::to_string(index),
                    generate_rsa_exact, bits);
}

}  // namespace test
