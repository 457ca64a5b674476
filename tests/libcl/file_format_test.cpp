// SPDX-License-Identifier: Apache-2.0
// The written file checked with tools we did not write: `openssl asn1parse`
// for the layout, `openssl cms` for the protected key.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "libcl_fixture.h"

namespace test {
namespace {

// Stores a keyset for a single-certificate input and checks the resulting file through OpenSSL.
// The fixture writes the file once per test and keeps both its raw bytes and its parsed node list.
// One test walks that list against a table of expected nodes, then looks at flags, identifiers and
// the values that must differ between two files. The other cuts out the CMS envelope, decrypts it
// with the command line tool, rebuilds a PKCS#1 key from the result and compares its printed form
// with that of the input key.
struct ExpectedNode {
  int depth;
  const char *tag;
  const char *value;  // the parsed value, or null when it varies
  long len;           // the contents length, or -1 when it varies
};

// The file of a 2048-bit key with one certificate, up to the certificate.
const ExpectedNode kLayout[] = {
    {0, "SEQUENCE", "", -1},
    {1, "OBJECT", ":1.2.840.113549.1.15.3.1", 10},
    {1, "cont [ 0 ]", "", -1},
    {2, "SEQUENCE", "", -1},
    {3, "INTEGER", ":00", 1},
    {3, "SEQUENCE", "", -1},
    {4, "cont [ 0 ]", "", -1},
    {5, "cont [ 0 ]", "", -1},
    {6, "SEQUENCE", "", -1},
    {7, "SEQUENCE", "", 14},
    {8, "UTF8STRING", ":Test key", 8},
    {8, "BIT STRING", nullptr, 2},
    {7, "SEQUENCE", "", 30},
    {8, "OCTET STRING", nullptr, 20},
    {8, "BIT STRING", nullptr, 2},
    {8, "BIT STRING", nullptr, 2},
    {7, "cont [ 1 ]", "", -1},
    {8, "SEQUENCE", "", -1},
    {9, "cont [ 2 ]", "", -1},
    {10, "INTEGER", ":03", 1},
    {10, "SET", "", -1},
    {11, "cont [ 3 ]", "", -1},
    {12, "INTEGER", ":00", 1},
    {12, "cont [ 0 ]", "", -1},
    {13, "OBJECT", ":PBKDF2", 9},
    {13, "SEQUENCE", "", -1},
    {14, "OCTET STRING", nullptr, 16},
    {14, "INTEGER", ":03E8", 2},
    {14, "SEQUENCE", "", 12},
    {15, "OBJECT", ":hmacWithSHA256", 8},
    {15, "NULL", "", 0},
    {12, "SEQUENCE", "", 44},
    {13, "OBJECT", ":id-alg-PWRI-KEK", 11},
    {13, "SEQUENCE", "", 29},
    {14, "OBJECT", ":aes-256-cbc", 9},
    {14, "OCTET STRING", nullptr, 16},
    {12, "OCTET STRING", nullptr, 48},
    {10, "SEQUENCE", "", -1},
    {11, "OBJECT", ":pkcs7-data", 9},
    {11, "SEQUENCE", "", 29},
    {12, "OBJECT", ":aes-256-cbc", 9},
    {12, "OCTET STRING", nullptr, 16},
    {11, "cont [ 0 ]", nullptr, -1},
    {9, "INTEGER", ":0800", 2},
    {4, "cont [ 4 ]", "", -1},
    {5, "cont [ 0 ]", "", -1},
    {6, "SEQUENCE", "", -1},
    {7, "SEQUENCE", "", 0},
    {7, "SEQUENCE", "", 22},
    {8, "OCTET STRING", nullptr, 20},
    {7, "cont [ 1 ]", "", -1},
    {8, "SEQUENCE", "", -1},
    {9, "cont [ 0 ]", "", -1},
    {10, "SEQUENCE", "", -1},
};

std::string sha1(const std::string &bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char *>(digest), sizeof(digest));
}

RunResult openssl(const std::vector<std::string> &args) {
  RunRequest request;
  request.program = "/usr/bin/openssl";
  request.args = args;
  return run(request);
}

// pkcs1_from_key_object turns the eight [0]..[7] INTEGERs of an
// RSAPrivateKeyObject into a PKCS#1 RSAPrivateKey (version 0, same order).
std::string pkcs1_from_key_object(const std::string &der) {
  // The version INTEGER comes first, and its size is given because the literal ends in a zero
  // byte.
  std::string out("\x02\x01\x00", 3);
  size_t at = 0;
  // Reads a DER length and moves the position past it. A first byte below 0x80 is the length
  // itself; otherwise its low seven bits count the big-endian bytes that follow, so 82 01 01 gives
  // two bytes and a length of 257. Reading past the end throws from at() instead of returning a
  // wrong length.
  auto length = [&](size_t *pos) {
    size_t len = static_cast<unsigned char>(der.at((*pos)++));
    if (len >= 0x80) {
      size_t count = len & 0x7f;
      len = 0;
      while (count-- > 0) {
        len = (len << 8) | static_cast<unsigned char>(der.at((*pos)++));
      }
    }
    return len;
  };
  EXPECT_EQ(der.at(at++), '\x30');
  size_t total = length(&at);
  EXPECT_EQ(at + total, der.size());
  // Each field should carry the context tag 0x80 + i, from 80 to 87. Only the tag is replaced by
  // 02 and the contents are copied as they are, sign byte included. A wrong tag does not stop the
  // loop, but a length that runs past the end does, and the check after the loop then reports it.
  for (int i = 0; i < 8 && at < der.size(); i++) {
    EXPECT_EQ(static_cast<unsigned char>(der[at]), 0x80 + i);
    at++;
    size_t len = length(&at);
    out += der_tlv(0x02, der.substr(at, len));
    at += len;
  }
  EXPECT_EQ(at, der.size());
  return der_tlv(0x30, out);
}

class FileFormatTest : public LibclTest {
 protected:
  void SetUp() override {
    LibclTest::SetUp();
    input = single_certificate_input();
    // The file must exist before it is read and parsed; a failure here also keeps the test body
    // from running.
    ASSERT_EQ(store_test_keyset(api, keyset_path(), input), CRYPT_OK);
    file = read_file(keyset_path());
    tree = asn1parse(keyset_path());
  }

  KeysetInput input;
  // The offsets in the node list point into these bytes, so the two must come from the same file.
  std::string file;
  std::vector<Asn1Node> tree;
};

TEST_F(FileFormatTest, LayoutIsExactlyTheSoftTokenOfTheFormat) {
  // The parse may hold more nodes, since the table stops at the certificate, but fewer would make
  // the indexing below run out of range.
  ASSERT_GE(tree.size(), std::size(kLayout));
  for (size_t i = 0; i < std::size(kLayout); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tree[i].depth, kLayout[i].depth);
    EXPECT_EQ(tree[i].tag, kLayout[i].tag);
    if (kLayout[i].value != nullptr) {
      EXPECT_EQ(tree[i].value, kLayout[i].value);
    }
    if (kLayout[i].len >= 0) {
      EXPECT_EQ(tree[i].len, kLayout[i].len);
    }
  }
  // The envelope's tag [2] is implicit, the key attributes' [1] explicit.
  EXPECT_EQ(file[static_cast<size_t>(tree[kNodeEnvelope].offset)], '\xa2');
  // The outer SEQUENCE spans the whole file, so nothing trails it.
  EXPECT_EQ(tree[0].header_len + tree[0].len, static_cast<long>(file.size()));
  // The first content byte of a BIT STRING counts the unused low bits of the last byte. Here 07 80
  // leaves a single bit, which is set; 02 74 below leaves six, of which bits 1, 2, 3 and 5 are
  // set, counting from the top.
  EXPECT_EQ(asn1_contents(file, tree[kNodeFlags]), std::string("\x07\x80", 2));  // private
  EXPECT_EQ(asn1_contents(file, tree[kNodeUsage]), std::string("\x02\x74", 2));  // usage
  EXPECT_EQ(asn1_contents(file, tree[kNodeAccessFlags]),
            std::string("\x06\xc0", 2));  // access flags

  // The key and its certificate share the iD: SHA-1 of the RSAPublicKey.
  EXPECT_EQ(asn1_element(file, tree[kNodeCertificate]), input.certificates);
  unsigned char *public_key = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, so the bytes are copied into a
  // string and the buffer is then released with OPENSSL_free. The length is checked first because
  // an error returns a negative value, which would turn into a huge size.
  int public_key_len = i2d_PublicKey(input.key, &public_key);
  ASSERT_GT(public_key_len, 0);
  std::string rsa_public_key(reinterpret_cast<char *>(public_key),
                             static_cast<size_t>(public_key_len));
  OPENSSL_free(public_key);
  EXPECT_EQ(asn1_contents(file, tree[kNodeKeyId]), sha1(rsa_public_key));
  EXPECT_EQ(asn1_contents(file, tree[kNodeCertificateId]), sha1(rsa_public_key));

  // Fresh salt, content key and IVs every time.
  std::string second_path = dir.file("second.p15");
  // The same input and password are stored again, so a difference in the nodes below can't come
  // from the key, the label or the certificate.
  ASSERT_EQ(store_test_keyset(api, second_path, input), CRYPT_OK);
  std::string second = read_file(second_path);
  std::vector<Asn1Node> second_tree = asn1parse(second_path);
  for (size_t random :
       {kNodeSalt, kNodeWrapIv, kNodeWrappedKey, kNodeContentIv, kNodeEncryptedContent}) {
    SCOPED_TRACE(random);
    EXPECT_NE(asn1_contents(file, tree[random]), asn1_contents(second, second_tree[random]));
  }
}

TEST_F(FileFormatTest, OpensslCmsRecoversTheEightIntegersOfTheInputKey) {
  write_file(dir.file("wrapped.der"), cms_envelope(file));

  RunResult wrong =
      openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-pwri_password", "wrong", "-in",
               dir.file("wrapped.der"), "-out", dir.file("wrong.der")});
  // The tool exits with 4 when decryption fails, so the envelope was read and it was the password
  // that was refused.
  EXPECT_EQ(wrong.exit_status, 4);

  RunResult decrypted =
      openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-pwri_password", input.password,
               "-in", dir.file("wrapped.der"), "-out", dir.file("plain.der")});
  ASSERT_EQ(decrypted.exit_status, 0) << decrypted.err;
  // The decrypted object uses context tags that the rsa command does not read, hence the
  // conversion to PKCS#1 first.
  write_file(dir.file("pkcs1.der"), pkcs1_from_key_object(read_file(dir.file("plain.der"))));
  write_file(dir.file("input.pem"), pem_key(input.key, KeyEncoding::pkcs1));

  RunResult stored =
      openssl({"rsa", "-inform", "DER", "-in", dir.file("pkcs1.der"), "-text", "-noout"});
  RunResult original = openssl({"rsa", "-in", dir.file("input.pem"), "-text", "-noout"});
  ASSERT_EQ(stored.exit_status, 0) << stored.err;
  ASSERT_EQ(original.exit_status, 0) << original.err;
  // The coefficient is printed for private keys only, so finding it shows that the comparison
  // below covers the private numbers and not just two equal, shorter outputs.
  EXPECT_NE(original.out.find("coefficient:"), std::string::npos);
  EXPECT_EQ(stored.out, original.out);
}

}  // namespace
}  // namespace test
