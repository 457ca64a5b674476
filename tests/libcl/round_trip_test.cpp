// SPDX-License-Identifier: Apache-2.0
// Keysets written and read back through the C interface, and what the file
// holds of the chain, as `openssl asn1parse` sees it.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "libcl_fixture.h"
#include "status.h"

namespace test {
namespace {

// Stores keysets through the C interface, reads them back and checks the file itself against the
// input. stored_certificates turns the parsed ASN.1 tree into StoredCertificate records, which the
// tests compare with the DER, key hash and position of each certificate in the chain. Other tests
// cover the order a keyset demands: open, private key, certificates, close, with the contents
// written at the close. All but the last test use the fixture's test-profile library with its low
// iteration count; the last loads the default one.
struct StoredCertificate {
  std::string der;
  // Raw bytes, compared with the 20 bytes of key_bits_sha1.
  std::string id;
  // Stays false when the object holds no BOOLEAN, as DER leaves out a value equal to its default.
  bool authority = false;
};

// stored_certificates lists the certificate objects of the keyset file at
// |path|, in file order.
std::vector<StoredCertificate> stored_certificates(const std::string &path) {
  std::string file = read_file(path);
  std::vector<Asn1Node> tree = asn1parse(path);
  std::vector<StoredCertificate> out;
  bool in_certificates = false;
  for (size_t i = 0; i < tree.size(); i++) {
    const Asn1Node &node = tree[i];
    // The tree is a flat list in file order, so a node's parent is known only from the depths
    // before it. A depth 4 node tagged [4] starts the certificate section and any other depth 4
    // node ends it.
    if (node.depth == 4) {
      in_certificates = node.tag == "cont [ 4 ]";
    } else if (!in_certificates) {
      continue;
    } else if (node.depth == 6) {
      // One node at depth 6 opens each certificate object; the deeper nodes that follow fill in
      // the last record, so it has to be added first.
      out.emplace_back();
    } else if (node.depth == 8 && node.tag == "OCTET STRING") {
      out.back().id = asn1_contents(file, node);
    } else if (node.depth == 8 && node.tag == "BOOLEAN") {
      // DER encodes TRUE as the single byte FF.
      out.back().authority = asn1_contents(file, node) == "\xff";
    } else if (node.depth == 10 && tree[i - 1].depth == 9) {
      // Only the first child of a depth 9 node comes right after it, and that is the certificate;
      // its later siblings follow other nodes. The index i - 1 is valid because a depth 4 node has
      // already been passed. asn1_element is used here, not asn1_contents, since the comparison
      // needs the tag and length as well.
      out.back().der = asn1_element(file, node);
    }
  }
  return out;
}

std::string key_bits_sha1(X509 *cert) {
  const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(cert);
  unsigned char digest[SHA_DIGEST_LENGTH];
  // Hashes the content of the BIT STRING, without tag, length or the count of unused bits. The
  // bits belong to |cert| and are not freed here.
  SHA1(bits->data, static_cast<size_t>(bits->length), digest);
  return std::string(reinterpret_cast<char *>(digest), sizeof(digest));
}

using RoundTripTest = LibclTest;

TEST_F(RoundTripTest, StoresTheChainInOrderAndReadsTheKeyBack) {
  struct Case {
    const char *name;
    int key_bits;
    int chain_length;
    bool bundle;
  };
  const Case kCases[] = {
      {"one DER certificate", 2048, 1, false},
      {"three-certificate bundle", 2048, 3, true},
      {"one-certificate bundle", 2048, 1, true},
      {"4096-bit key", 4096, 2, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    KeysetInput input;
    input.key = rsa_key(c.key_bits, 0);
    Chain chain = make_chain(c.chain_length, input.key);
    // Without a bundle only the first certificate is passed on, so such a case must have a chain
    // length of 1 for the counts below to agree.
    input.certificates = c.bundle ? der_bundle(chain) : der_certificate(chain.certs[0].get());
    // Each case needs a name of its own, because a keyset cannot be created over an existing file.
    std::string path = dir.file(std::string(c.name) + ".p15");

    ASSERT_EQ(store_test_keyset(api, path, input), CRYPT_OK);
    EXPECT_EQ(read_test_keyset(api, path, input.label, input.password), CRYPT_OK);

    std::vector<StoredCertificate> stored = stored_certificates(path);
    // Stops here on a mismatch, as the loop indexes both lists with one counter.
    ASSERT_EQ(stored.size(), chain.certs.size());
    for (size_t i = 0; i < stored.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(stored[i].der, der_certificate(chain.certs[i].get()));
      EXPECT_EQ(stored[i].id, key_bits_sha1(chain.certs[i].get()));
      // Only the first certificate is not marked as an authority: three certificates give false,
      // true, true.
      EXPECT_EQ(stored[i].authority, i > 0);
    }
  }
}

TEST_F(RoundTripTest, KeysetIsCreatedNewAndEmptyAndWrittenOnlyByClose) {
  KeysetInput input = single_certificate_input();
  write_file(keyset_path(), "already here");
  CRYPT_KEYSET keyset = CRYPT_UNUSED;
  EXPECT_NE(api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyset_path().c_str(),
                            CRYPT_KEYOPT_CREATE),
            CRYPT_OK);
  EXPECT_EQ(read_file(keyset_path()), "already here");
  // The refused open left the old file in place, so it has to go before the path can be used.
  unlink(keyset_path().c_str());

  ASSERT_EQ(api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyset_path().c_str(),
                            CRYPT_KEYOPT_CREATE),
            CRYPT_OK);
  EXPECT_GT(keyset, 0);
  struct stat status;
  ASSERT_EQ(stat(keyset_path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // Opening already creates the file, but empty; the contents come with the close.
  EXPECT_EQ(status.st_size, 0);

  // Closed without its key, the keyset reports failure, writes nothing and
  // is released all the same.
  EXPECT_EQ(api.keyset_close(keyset), libcl::kStatusState);
  EXPECT_EQ(api.keyset_close(keyset), libcl::kStatusBadHandle);
  EXPECT_EQ(read_file(keyset_path()), "");
  EXPECT_NE(read_test_keyset(api, keyset_path(), input.label, input.password), CRYPT_OK);
}

TEST_F(RoundTripTest, WrongPasswordOrLabelIsRefusedWithoutEffect) {
  KeysetInput input = single_certificate_input();
  input.label = "Schl\xc3\xbcssel";
  ASSERT_EQ(store_test_keyset(api, keyset_path(), input), CRYPT_OK);

  // Near misses: cut short, a space too many, another case, and something unrelated. A wrong
  // password gives kStatusWrongKey, while an unknown label below gives kStatusNotFound.
  for (const char *password : {"correct hors", "correct horse ", "Correct horse", "x"}) {
    SCOPED_TRACE(password);
    EXPECT_EQ(read_test_keyset(api, keyset_path(), input.label, password), libcl::kStatusWrongKey);
  }
  // Byte for byte: no case folding, no Unicode normalisation.
  for (const char *label :
       {"Schl\xc3\xbcsse", "schl\xc3\xbcssel", "Schlu\xcc\x88ssel", "Schl\xc3\xbcssel "}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(read_test_keyset(api, keyset_path(), label, input.password), libcl::kStatusNotFound);
  }
  EXPECT_EQ(read_test_keyset(api, keyset_path(), input.label, input.password), CRYPT_OK);
}

TEST_F(RoundTripTest, KeysetTakesOneKeyAndOnlyItsOwnChain) {
  KeysetInput input = single_certificate_input();
  CRYPT_PKCINFO_RSA record = rsa_record(input.key);
  CRYPT_CONTEXT context = CRYPT_UNUSED;
  ASSERT_EQ(api.create_context(&context, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
  ASSERT_EQ(api.set_attribute_string(context, CRYPT_CTXINFO_LABEL, "k", 1), CRYPT_OK);
  ASSERT_EQ(
      api.set_attribute_string(context, CRYPT_CTXINFO_KEY_COMPONENTS, &record, sizeof(record)),
      CRYPT_OK);
  // A valid certificate, but for the second test key, so it cannot belong to the private key
  // stored below.
  std::string other_leaf = der_certificate(make_chain(1, rsa_key(2048, 1)).certs[0].get());
  CRYPT_CERTIFICATE own = CRYPT_UNUSED;
  CRYPT_CERTIFICATE other = CRYPT_UNUSED;
  ASSERT_EQ(api.import_cert(input.certificates.data(), static_cast<int>(input.certificates.size()),
                            CRYPT_UNUSED, &own),
            CRYPT_OK);
  ASSERT_EQ(
      api.import_cert(other_leaf.data(), static_cast<int>(other_leaf.size()), CRYPT_UNUSED, &other),
      CRYPT_OK);
  CRYPT_KEYSET keyset = CRYPT_UNUSED;
  ASSERT_EQ(api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyset_path().c_str(),
                            CRYPT_KEYOPT_CREATE),
            CRYPT_OK);

  EXPECT_EQ(api.add_public_key(keyset, own), libcl::kStatusState);  // no key yet
  // The context already has its key and label, so only the empty password can cause this refusal.
  EXPECT_EQ(api.add_private_key(keyset, context, ""), libcl::kStatusBadArgument);
  EXPECT_EQ(api.add_private_key(keyset, context, nullptr), libcl::kStatusBadArgument);
  ASSERT_EQ(api.add_private_key(keyset, context, "pw"), CRYPT_OK);
  EXPECT_EQ(api.add_private_key(keyset, context, "pw"), libcl::kStatusState);
  // A foreign certificate is refused for its contents and does not use up the keyset's one chain:
  // the right one is still taken next.
  EXPECT_EQ(api.add_public_key(keyset, other), libcl::kStatusBadData);
  ASSERT_EQ(api.add_public_key(keyset, own), CRYPT_OK);
  EXPECT_EQ(api.add_public_key(keyset, own), libcl::kStatusState);
  ASSERT_EQ(api.keyset_close(keyset), CRYPT_OK);

  EXPECT_EQ(read_test_keyset(api, keyset_path(), "k", "pw"), CRYPT_OK);
  std::vector<StoredCertificate> stored = stored_certificates(keyset_path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].der, input.certificates);
}

TEST_F(RoundTripTest, CertificateImportTakesOnlyACertificateOrABundle) {
  Chain chain = make_chain(2, rsa_key(2048, 0));
  std::string cert = der_certificate(chain.certs[0].get());
  std::string bundle = der_bundle(chain);
  Chain empty;
  // The last two strings give their length explicitly because they contain zero bytes, at which a
  // plain literal would be cut. The final one is a SEQUENCE holding INTEGER 0, which is how a
  // private key begins.
  const std::pair<const char *, std::string> kRefused[] = {
      {"empty bundle", der_bundle(empty)},
      {"PEM", pem_certificate(chain.certs[0].get())},
      {"truncated certificate", cert.substr(0, cert.size() - 1)},
      {"certificate and trailing byte", cert + std::string(1, '\0')},
      {"two certificates back to back", cert + cert},
      {"truncated bundle", bundle.substr(0, bundle.size() - 1)},
      {"a bare SEQUENCE", std::string("\x30\x00", 2)},
      {"a DER private key", std::string("\x30\x03\x02\x01\x00", 5)},
  };
  for (const auto &[name, der] : kRefused) {
    SCOPED_TRACE(name);
    CRYPT_CERTIFICATE certificate = CRYPT_UNUSED;
    EXPECT_NE(api.import_cert(der.data(), static_cast<int>(der.size()), CRYPT_UNUSED, &certificate),
              CRYPT_OK);
    // A refused import leaves the caller's handle as it was.
    EXPECT_EQ(certificate, CRYPT_UNUSED);
  }
  CRYPT_CERTIFICATE certificate = CRYPT_UNUSED;
  // From here the data is good or absent and one argument is wrong at a time: the size, the
  // pointer, then the third argument.
  EXPECT_EQ(api.import_cert(cert.data(), 0, CRYPT_UNUSED, &certificate), libcl::kStatusBadArgument);
  EXPECT_EQ(api.import_cert(nullptr, 10, CRYPT_UNUSED, &certificate), libcl::kStatusBadArgument);
  EXPECT_EQ(api.import_cert(cert.data(), static_cast<int>(cert.size()), 5, &certificate),
            libcl::kStatusBadArgument);
}

// The one round trip with the default library and its 600000 rounds.
TEST(DefaultLibraryTest, WritesWith600000RoundsAndReadsOtherCounts) {
  Library library(default_library());
  const Api &api = library.api;
  ScratchDir dir;
  ASSERT_EQ(api.init(), CRYPT_OK);
  KeysetInput input;
  input.key = rsa_key(2048, 0);
  input.certificates = der_certificate(make_chain(1, input.key).certs[0].get());
  std::string path = dir.file("default.p15");
  ASSERT_EQ(store_test_keyset(api, path, input), CRYPT_OK);
  std::vector<Asn1Node> tree = asn1parse(path);
  ASSERT_GT(tree.size(), 27u);
  EXPECT_EQ(tree[27].tag, "INTEGER");
  // 0x0927C0 = 9 * 65536 + 10176 = 600000.
  EXPECT_EQ(tree[27].value, ":0927C0");
  EXPECT_EQ(read_test_keyset(api, path, input.label, input.password), CRYPT_OK);

  // A keyset written with another count is read with the count it states.
  Library profile(test_profile_library(), {{"LIBCL_TEST_ITERATIONS", "1"}});
  // The second library is loaded beside the first and needs its own init and end.
  ASSERT_EQ(profile.api.init(), CRYPT_OK);
  std::string low = dir.file("low.p15");
  ASSERT_EQ(store_test_keyset(profile.api, low, input), CRYPT_OK);
  EXPECT_EQ(profile.api.end(), CRYPT_OK);
  // Read by the default library, which has to take the count of 1 from the file and not its own
  // 600000.
  EXPECT_EQ(read_test_keyset(api, low, input.label, input.password), CRYPT_OK);
  EXPECT_EQ(api.end(), CRYPT_OK);
}

}  // namespace
}  // namespace test
