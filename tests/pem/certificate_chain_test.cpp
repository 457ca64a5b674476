// SPDX-License-Identifier: Apache-2.0
// read_certificate_chain, called directly, over chains made here with exact
// validity times. An accepted blob is parsed back: a lone certificate must be
// its own DER, a longer chain a certificates-only PKCS#7 signedData.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include "fixtures.h"
#include "pem_test_support.h"
#include "run.h"

namespace {

using test::X509Ptr;

// expect_certificates_only checks that |signed_data| carries nothing but its
// certificates: no signer, no digest algorithm, no CRL, no inner content.
void expect_certificates_only(const PKCS7_SIGNED *signed_data) {
  // OpenSSL counts a null stack as -1, so 0 here demands a set that is present and empty.
  EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(signed_data->signer_info), 0) << "no signer";
  EXPECT_EQ(sk_X509_ALGOR_num(signed_data->md_algs), 0) << "no digest algorithm";
  // The CRL field is optional in the encoding and decodes to null when absent, so both null and an
  // empty stack pass.
  EXPECT_TRUE(signed_data->crl == nullptr || sk_X509_CRL_num(signed_data->crl) == 0);
  EXPECT_EQ(OBJ_obj2nid(signed_data->contents->type), NID_pkcs7_data);
  // d is a union, and data is its member for the content type compared on the line above.
  EXPECT_EQ(signed_data->contents->d.data, nullptr) << "detached: no inner content";
}

// expect_blob checks that |der| encodes exactly |certs|, in this order.
void expect_blob(const std::string &der, const std::vector<X509 *> &certs) {
  // One certificate is compared byte for byte and never reaches the PKCS#7 parser, which would
  // reject a bare certificate.
  if (certs.size() == 1) {
    EXPECT_EQ(der, test::der_certificate(certs[0])) << "a lone certificate is its own DER";
    return;
  }
  const auto *start = reinterpret_cast<const unsigned char *>(der.data());
  // d2i_PKCS7 moves cursor past what it parsed while start stays put, so the comparison below
  // catches trailing bytes.
  const unsigned char *cursor = start;
  PKCS7 *pkcs7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size()));
  ASSERT_NE(pkcs7, nullptr) << "a PKCS#7 object";
  EXPECT_EQ(cursor, start + der.size()) << "nothing after it";
  // Fatal, because d.sign is read next and is the right union member only for signedData.
  ASSERT_EQ(OBJ_obj2nid(pkcs7->type), NID_pkcs7_signed);
  const PKCS7_SIGNED *signed_data = pkcs7->d.sign;
  expect_certificates_only(signed_data);
  // Fatal as well: the loop indexes the parsed stack by the expected count, and sk_X509_value
  // gives null past the end.
  ASSERT_EQ(sk_X509_num(signed_data->cert), static_cast<int>(certs.size()));
  for (size_t i = 0; i < certs.size(); i++) {
    EXPECT_EQ(test::der_certificate(sk_X509_value(signed_data->cert, static_cast<int>(i))),
              test::der_certificate(certs[i]))
        << "certificate " << i << " in file order";
  }
  // Frees the parsed certificates too; sk_X509_value only lent them to the loop.
  PKCS7_free(pkcs7);
}

// Joins the blocks in the order given, which becomes the file order that the chain tests depend
// on. An empty vector gives an empty string.
std::string pem_of(const std::vector<X509 *> &certs) {
  std::string out;
  for (X509 *cert : certs) {
    out += test::pem_certificate(cert);
  }
  return out;
}

// damage replaces the character at |index| of the base64 body of |pem|.
std::string damage(std::string pem, size_t index, char with) {
  // The first newline ends the BEGIN line, so index 0 is the first base64 character. DER starts
  // with byte 0x30, which encodes as 'M'; putting 'A' there turns the byte into 0x00, still good
  // base64 but no longer a SEQUENCE. A '*' is outside the alphabet, so that damage already fails
  // in base64.
  size_t body = pem.find('\n') + 1;
  pem[body + index] = with;
  return pem;
}

// Supplies the keys and builders shared by both tests. Certificates are made with exact times
// relative to one clock reading, written to the scratch directory as PEM, and read back against
// leaf_key.
class CertificateChain : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  // Read once per test, so every validity window is measured from the same instant and the
  // reader's own clock is at or after it.
  time_t now = time(nullptr);
  EVP_PKEY *leaf_key = test::rsa_key(2048, 0);
  EVP_PKEY *other_key = test::rsa_key(2048, 1);
  EVP_PKEY *ca_key = test::rsa_key(2048, 10);
  EVP_PKEY *root_key = test::rsa_key(2048, 11);

  // A null issuer with a null issuer_key makes a self-signed certificate. The issuer and its key
  // are separate arguments so that a test can name one issuer and sign with a different key.
  X509Ptr cert(const char *name, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key,
               time_t not_before, time_t not_after) {
    return test::make_certificate(
        {name, key, issuer, issuer_key, not_before, not_after, issuer_key != key});
  }
  // The window runs from an hour ago to a day ahead, so a slow run does not reach either edge and
  // a refusal must have another cause.
  X509Ptr valid(const char *name, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key) {
    return cert(name, key, issuer, issuer_key, now - 3600, now + 86400);
  }

  // ChainFiles passes the same name for each case, so this relies on write_file replacing the old
  // content.
  std::string chain_file(const std::string &name, const std::string &content) {
    std::string path = dir.file(name);
    test::write_file(path, content, 0644);
    return path;
  }
};

// Each refused chain differs from an accepted one in a single respect, so a refusal points at one
// check. The X509Ptr locals own the certificates; the vectors hold bare pointers and must not
// outlive them.
TEST_F(CertificateChain, ChainFiles) {
  X509Ptr root = valid("root", root_key, nullptr, nullptr);
  // Same name and key as root, so the CA's issuer and signature still match it and only its dates
  // are wrong.
  X509Ptr expired_root = cert("root", root_key, nullptr, nullptr, now - 7200, now - 3600);
  X509Ptr other_root = valid("other root", test::rsa_key(2048, 12), nullptr, nullptr);
  X509Ptr ca = valid("ca", ca_key, root.get(), root_key);
  X509Ptr leaf = valid("leaf", leaf_key, ca.get(), ca_key);
  X509Ptr self_signed = valid("self-signed leaf", leaf_key, nullptr, nullptr);
  // Properly issued by the CA, but its key is not the leaf_key handed to read_chain.
  X509Ptr other_leaf = valid("leaf of another key", other_key, ca.get(), ca_key);
  // Named as issued by the CA, but signed by another key.
  X509Ptr forged = valid("leaf", leaf_key, ca.get(), other_key);
  // Holds the key that signed the leaf, under a name the leaf does not give
  // as its issuer: only the issuer test refuses this link.
  X509Ptr renamed_ca = valid("renamed ca", ca_key, root.get(), root_key);
  X509Ptr expired = cert("leaf", leaf_key, ca.get(), ca_key, now - 7200, now - 3600);
  X509Ptr not_yet = cert("leaf", leaf_key, ca.get(), ca_key, now + 3600, now + 7200);
  // The two edges of the window: a certificate is good from the very second of notBefore, but no
  // longer good at the second of notAfter.
  X509Ptr starts_now = cert("leaf", leaf_key, ca.get(), ca_key, now, now + 3600);
  X509Ptr ends_now = cert("leaf", leaf_key, ca.get(), ca_key, now - 3600, now);
  test::Chain long_chain = test::make_chain(33, leaf_key);
  std::vector<X509 *> chain32;
  chain32.reserve(32);
  for (int i = 0; i < 32; i++) {
    chain32.push_back(long_chain.certs[static_cast<size_t>(i)].get());
  }
  // make_chain's last certificate is a root; 32 of 33 end with an
  // intermediate, whose own signature is not checked.
  std::vector<X509 *> chain33 = chain32;
  // This adds the root that completes the chain, so its links are sound and only the count, one
  // above the limit of 32, refuses it.
  chain33.push_back(long_chain.certs[32].get());

  const std::vector<X509 *> full = {leaf.get(), ca.get(), root.get()};
  // The damaged cases append this as a third block after two good ones, so a reader that stopped
  // at the first bad block and kept the rest would wrongly accept.
  const std::string root_pem = test::pem_certificate(root.get());

  struct {
    const char *name;
    std::string content;
    std::vector<X509 *> accepted;  // the blob's certificates; empty: refused
  } cases[] = {
      {"lone self-signed certificate", pem_of({self_signed.get()}), {self_signed.get()}},
      {"lone certificate whose issuer is absent", pem_of({leaf.get()}), {leaf.get()}},
      {"leaf and CA", pem_of({leaf.get(), ca.get()}), {leaf.get(), ca.get()}},
      {"leaf, CA and root", pem_of(full), full},
      {"text before, between and after the blocks",
       "leading text\n" + pem_of({leaf.get()}) + "between\n" + pem_of({ca.get(), root.get()}) +
           "trailing text\n",
       full},
      {"32 certificates", pem_of(chain32), chain32},
      {"notBefore is now", pem_of({starts_now.get(), ca.get()}), {starts_now.get(), ca.get()}},
      {"33 certificates", pem_of(chain33), {}},
      {"empty", "", {}},
      {"text without a certificate", "no certificate here\n", {}},
      {"root first", pem_of({root.get(), ca.get(), leaf.get()}), {}},
      {"leaf of another key", pem_of({other_leaf.get(), ca.get()}), {}},
      {"followed by another root", pem_of({leaf.get(), ca.get(), other_root.get()}), {}},
      {"signature by another key", pem_of({forged.get(), ca.get()}), {}},
      {"signing key under another issuer name", pem_of({leaf.get(), renamed_ca.get()}), {}},
      {"expired leaf", pem_of({expired.get(), ca.get()}), {}},
      {"leaf not yet valid", pem_of({not_yet.get(), ca.get()}), {}},
      {"notAfter is now", pem_of({ends_now.get(), ca.get()}), {}},
      {"expired root", pem_of({leaf.get(), ca.get(), expired_root.get()}), {}},
      {"damaged base64 after good blocks",
       pem_of({leaf.get(), ca.get()}) + damage(root_pem, 40, '*'),
       {}},
      {"damaged DER after good blocks",
       pem_of({leaf.get(), ca.get()}) + damage(root_pem, 0, 'A'),
       {}},
      {"block without its END line",
       pem_of({leaf.get(), ca.get()}) + root_pem.substr(0, root_pem.size() / 2),
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Always checked against leaf_key, so the first certificate in the file must carry that key.
    pem_test::ChainRead read = pem_test::read_chain(chain_file("chain.pem", c.content), leaf_key);
    EXPECT_EQ(read.result, c.accepted.empty() ? 0 : 1);
    if (c.accepted.empty()) {
      // A refusal must hand back no blob at all, not a partly built one.
      EXPECT_TRUE(read.blob_null);
    } else {
      expect_blob(read.der, c.accepted);
    }
  }
}

// Holds the chain content fixed and varies what the path leads to: its type, a link, and its size.
TEST_F(CertificateChain, FileStatus) {
  X509Ptr root = valid("root", root_key, nullptr, nullptr);
  X509Ptr leaf = valid("leaf", leaf_key, root.get(), root_key);
  std::string pem = pem_of({leaf.get(), root.get()});
  std::string good = chain_file("good.pem", pem);
  ASSERT_EQ(symlink(good.c_str(), dir.file("link.pem").c_str()), 0);
  // A directory can be opened read-only, so a reader that checked only the result of open would
  // get past this case.
  ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);

  // The limit is 16 * 1024 * 1024 = 16777216 bytes. Padding fills what the chain leaves: with a
  // pem of 2000 bytes it is 16775216 long. It comes first, so the certificates sit at the very end
  // and a reader that stopped short would miss them.
  struct {
    const char *name;
    std::string path;
    bool accepted;
  } cases[] = {
      {"missing", dir.file("missing.pem"), false},
      {"directory", dir.file("directory"), false},
      {"link to a chain", dir.file("link.pem"), true},
      {"exactly 16,777,216 bytes",
       chain_file("max.pem", pem_test::padding(16777216 - pem.size()) + pem), true},
      {"16,777,217 bytes", chain_file("over.pem", pem_test::padding(16777217 - pem.size()) + pem),
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pem_test::ChainRead read = pem_test::read_chain(c.path, leaf_key);
    EXPECT_EQ(read.result, c.accepted ? 1 : 0);
    if (c.accepted) {
      // Both accepted files hold the same two certificates, so the link and the padding must leave
      // no mark on the blob.
      expect_blob(read.der, {leaf.get(), root.get()});
    } else {
      EXPECT_TRUE(read.blob_null);
    }
  }
}

}  // namespace
